/*
 * Checks that a decoded segment payload view stays inside the input, then reads the input as
 * consecutive varints.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/file_format/segment_payload.h"
#include "tarnel_api/file_format/varint.h"

using namespace tarnel::file_format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto view = decode_compression_frame_segment_payload_view(in);
  if (view && (view->data.data() < data || view->data.data() + view->data.size() > data + size)) {
    __builtin_trap();
  }
  size_t pos = 0;
  // Ends only because each accepted varint must advance pos.
  while (pos < size) {
    if (!take_varint(in, pos)) break;
  }
  return 0;
}
