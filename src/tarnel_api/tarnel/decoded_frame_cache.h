#pragma once

// Decoded compression frames a handle keeps for later reads of the same frame.

#include <cstdint>
#include <vector>

#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/keys/zeroizing_buffer.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// One decoded compression frame kept for repeated reads; its buffer is wiped when dropped.
// The frame facts are those of the chunk that filled the entry: a later chunk of the same id
// must agree with all of them to be served from here.
struct CachedCompressionFrame {
  uint64_t frame_id = 0;
  std::vector<file_format::CompressionFrameSlice> slices;
  keys::ZeroizingBuffer bytes;
  uint64_t plain_length = 0;
  uint64_t stored_length = 0;
  toc::FrameChecksum checksum{};
  uint8_t codec = 0;
};

}  // namespace tarnel::engine
