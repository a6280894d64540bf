// Decodes arbitrary bytes as a contents-tree node. An accepted node must survive a round trip:
// encoding what was decoded gives bytes that decode to the same node, and a leaf's encoding is
// exactly as long as the writer's length estimate says. (The input itself need not come back
// byte for byte: a reader accepts forms the writer never produces, such as a shorter shared
// prefix than the longest one.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarnel_api/toc/toc_btree.h"
#include "tarnel_api/toc/toc_codec.h"

namespace toc = tarnel::toc;

namespace {

void check_leaf(const std::vector<toc::TocEntry>& entries) {
  const auto body = toc::encode_toc_entries(entries);
  if (body.size() != toc::encoded_toc_entries_len(entries)) std::abort();
  auto again = toc::decode_toc_entries(std::span<const uint8_t>(body.data(), body.size()));
  if (!again || *again != entries) std::abort();
}

void check_internal(const std::vector<toc::TocChild>& children) {
  auto node = toc::encode_toc_internal(children);
  // The reader accepts nodes larger than the writer may write; only those may fail here.
  if (!node) return;
  auto again = toc::decode_toc_node(std::span<const uint8_t>(node->data(), node->size()));
  if (!again || again->is_leaf() || *again->children() != children) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = toc::decode_toc_node(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  if (decoded->is_leaf()) {
    check_leaf(*decoded->entries());
  } else {
    check_internal(*decoded->children());
  }
  return 0;
}
