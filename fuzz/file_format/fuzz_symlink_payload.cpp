/*
 * Decodes arbitrary bytes as a symlink payload and re-encodes what is accepted.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/file_format/symlink_payload.h"

using namespace tarnel::file_format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto link = decode_symlink_payload(in);
  if (link) {
    auto again = encode_symlink_payload(link->link, link->target);
    // Lengths count too: a 10-byte input that re-encodes to 9 bytes traps.
    if (!std::equal(again.span().begin(), again.span().end(), in.begin(), in.end())) {
      __builtin_trap();
    }
  }
  return 0;
}
