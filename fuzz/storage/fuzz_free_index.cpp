// Decodes arbitrary bytes as free-index leaves and internal nodes; an accepted node must
// re-encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarnel_api/storage/free_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  namespace fi = tarnel::storage::free_index;
  if (auto leaf = fi::decode_free_index_leaf(bytes)) {
    if (fi::encode_free_index_leaf(*leaf) != std::vector<uint8_t>(bytes.begin(), bytes.end())) {
      std::abort();
    }
  }
  if (auto node = fi::decode_free_index_internal(bytes)) {
    if (fi::encode_free_index_internal(*node) != std::vector<uint8_t>(bytes.begin(), bytes.end())) {
      std::abort();
    }
  }
  return 0;
}
