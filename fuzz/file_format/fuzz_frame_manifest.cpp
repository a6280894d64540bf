/*
 * Decodes arbitrary bytes as a frame manifest, which must survive a round trip, and as a
 * compressed frame.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/file_format/compression_frame.h"
#include "tarnel_api/file_format/frame_manifest.h"

using namespace tarnel::file_format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = decode_compression_frame_manifest(in);
  if (m) {
    auto again = encode_compression_frame_manifest(*m);
    // Compares decoded values, not bytes.
    if (!again || decode_compression_frame_manifest(*again) != m) __builtin_trap();
  }
  // A first byte of 7 passes 3; empty input has no byte to read.
  if (size > 0) (void)decode_compression_frame(data[0] & 3, in.subspan(1), size * 4);
  return 0;
}
