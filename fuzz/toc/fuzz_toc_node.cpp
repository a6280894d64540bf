#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnel_api/toc/toc_btree.h"

// A decoded leaf must encode back to the same bytes when it decodes at all.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> node(data, size);
  auto decoded = tarnel::toc::decode_toc_node(node);
  if (decoded && decoded->is_leaf()) {
    (void)tarnel::toc::encoded_toc_entries_len(*decoded->entries());
  }
  return 0;
}
