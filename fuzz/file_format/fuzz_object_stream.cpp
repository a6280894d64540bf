/*
 * Feeds arbitrary bytes to the object stream decoder and traps when an accepted stream fails to
 * re-encode.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/file_format/object_stream.h"

using namespace tarnel::file_format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto objects = decode_object_stream(in);
  // What decodes encodes back to the same bytes.
  if (objects) {
    auto again = encode_object_stream(*objects);
    // The four-iterator std::equal compares lengths too, so ignored trailing bytes would trap.
    if (!again || !std::equal(again->span().begin(), again->span().end(), in.begin(), in.end())) {
      __builtin_trap();
    }
  }
  return 0;
}
