#pragma once

// Compression frames of file content: their codecs, limits and codec functions.

#include <cstdint>
#include <span>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

inline constexpr uint8_t kFrameCodecStored = 0;
inline constexpr uint8_t kFrameCodecZstd = 1;
// 4 MiB: the most a frame holds before compression.
inline constexpr uint64_t kMaxFramePlainLength = 4194304;

struct EncodedFrame {
  uint8_t codec = kFrameCodecStored;
  // The stored form from offset on; the bytes before it are room the caller asked for, not
  // written here.
  page_api::ZeroizingBuffer stored;
  size_t offset = 0;
  std::span<const uint8_t> stored_bytes() const noexcept { return stored.span().subspan(offset); }
};

// Compresses data once at a level (<= 0 stores); keeps the stored form when compression
// does not shrink the data or the data looks incompressible. With room, the stored form starts
// that many bytes into its buffer, so that a header can go in front of it without a copy.
EncodedFrame encode_compression_frame_with_level(std::span<const uint8_t> data, int32_t level,
                                                 size_t room = 0);
// Exactly expected_plain_length plain bytes, or an error.
[[nodiscard]] Result<page_api::ZeroizingBuffer> decode_compression_frame(
    uint8_t codec, std::span<const uint8_t> stored, uint64_t expected_plain_length);
// Into a caller's buffer of exactly the expected plain length.
[[nodiscard]] Status decode_compression_frame_into(uint8_t codec, std::span<const uint8_t> stored,
                                                   std::span<uint8_t> out);
[[nodiscard]] Status validate_compression_frame_lengths(uint64_t plain_length,
                                                        uint64_t stored_length);

}  // namespace tarnel::file_format
