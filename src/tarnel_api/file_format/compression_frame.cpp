/*
 * Turns plain bytes into a compression frame and back, either stored as they are or compressed
 * with Zstandard. Both decoders pass through check_frame, which compares the codec, the lengths
 * and the Zstandard header with the expected plain length before a payload is copied or
 * decompressed. The encoder compresses at most once and falls back to the stored form, so its
 * output is not longer than its input, apart from the room asked for in front.
 */
#include "tarnel_api/file_format/compression_frame.h"

#include <cstring>

#include "crypto/little_endian.h"
#include "crypto/zstd_codec.h"
#include "tarnel_api/file_format/page_body.h"

namespace tarnel::file_format {
namespace {

// Compared after a little-endian load, so the bytes in the frame are 28 B5 2F FD.
constexpr uint32_t kZstdMagic = 0xFD2FB528;
// Four magic bytes and the descriptor byte that tells how long the rest of the header is.
constexpr size_t kZstdMinHeader = 5;

Error frame_limit() {
  return Error::security_limit("compression-frame exceeds safety limit");
}

// Checks the Zstandard frame header at the start of stored against the expected length.
Status check_zstd_header(std::span<const uint8_t> stored, uint64_t expected) {
  if (stored.size() < kZstdMinHeader || crypto::load_u32(stored.data()) != kZstdMagic) {
    return std::unexpected(Error::corrupt_record());
  }
  uint8_t fhd = stored[4];
  unsigned fcs_flag = fhd >> 6;
  bool single_segment = (fhd & 0x20) != 0;
  unsigned dict_flag = fhd & 0x03;
  static constexpr size_t kDictSizes[4] = {0, 1, 2, 4};
  static constexpr size_t kFcsSizes[4] = {0, 2, 4, 8};
  // Flag 0 means a one-byte size in a single-segment frame and no size field otherwise; the other
  // flags pick 2, 4 or 8 bytes.
  size_t fcs_size = fcs_flag == 0 ? (single_segment ? 1 : 0) : kFcsSizes[fcs_flag];
  // A frame that is not single-segment has a window byte before the dictionary id. For the
  // descriptor 0x60 the size flag is 1, single_segment is true and there is no dictionary id, so a
  // two-byte size starts at offset 5.
  size_t at = kZstdMinHeader + (single_segment ? 0 : 1) + kDictSizes[dict_flag];
  if (at + fcs_size > stored.size()) return std::unexpected(Error::corrupt_record());
  // The frame does not declare its size, so there is nothing to compare here;
  // zstd_decompress_exact has to settle the length.
  if (fcs_size == 0) return {};
  const uint8_t* f = stored.data() + at;
  uint64_t content_size = 0;
  switch (fcs_size) {
    case 1:
      content_size = f[0];
      break;
    case 2:
      // The two-byte form is stored less 256: a field value of 256 means 512 plain bytes.
      content_size = uint64_t{crypto::load_u16(f)} + 256;
      break;
    case 4:
      content_size = crypto::load_u32(f);
      break;
    default:
      content_size = crypto::load_u64(f);
      break;
  }
  if (content_size != expected) return std::unexpected(Error::corrupt_record());
  return {};
}

// The limit is tested first, so an oversized expected length is a security limit error whatever
// the codec. A stored form longer than the plain data is refused for both codecs, since the
// encoder does not produce one.
Status check_frame(uint8_t codec, std::span<const uint8_t> stored, uint64_t expected) {
  if (expected > kMaxFramePlainLength) return std::unexpected(frame_limit());
  if (stored.size() > expected) return std::unexpected(Error::corrupt_record());
  if (codec == kFrameCodecStored) {
    if (stored.size() != expected) return std::unexpected(Error::corrupt_record());
    return {};
  }
  if (codec == kFrameCodecZstd) return check_zstd_header(stored, expected);
  return std::unexpected(Error::corrupt_record());
}

}  // namespace

EncodedFrame encode_compression_frame_with_level(std::span<const uint8_t> data, int32_t level,
                                                 size_t room) {
  EncodedFrame frame;
  frame.offset = room;
  int zstd_level = crypto::zstd_level_for(level);
  if (zstd_level > 0 && !looks_incompressible(data)) {
    // Not filled first: zstd writes the frame and the rest is never read, only wiped.
    auto out =
        page_api::ZeroizingBuffer::uninitialized(room + crypto::zstd_compress_bound(data.size()));
    auto n = crypto::zstd_compress_into(data, zstd_level, out.span().subspan(room));
    // Compression must save at least one byte: 100 bytes that compress to 100 are kept in the
    // stored form, with codec left at its default.
    if (n && *n < data.size()) {
      out.resize(room + *n);
      frame.codec = kFrameCodecZstd;
      frame.stored = std::move(out);
      return frame;
    }
  }
  if (room == 0) {
    frame.stored = page_api::ZeroizingBuffer(data);
  } else {
    frame.stored = page_api::ZeroizingBuffer::uninitialized(room + data.size());
    if (!data.empty()) std::memcpy(frame.stored.data() + room, data.data(), data.size());
  }
  return frame;
}

// The size of out serves as the expected plain length, so the caller must size it exactly; a
// larger buffer makes the frame corrupt.
Status decode_compression_frame_into(uint8_t codec, std::span<const uint8_t> stored,
                                     std::span<uint8_t> out) {
  if (auto ok = check_frame(codec, stored, out.size()); !ok) return ok;
  if (codec == kFrameCodecStored) {
    if (!stored.empty()) std::memcpy(out.data(), stored.data(), stored.size());
    return {};
  }
  if (!crypto::zstd_decompress_exact(stored, out)) return std::unexpected(Error::corrupt_record());
  return {};
}

Result<page_api::ZeroizingBuffer> decode_compression_frame(uint8_t codec,
                                                           std::span<const uint8_t> stored,
                                                           uint64_t expected_plain_length) {
  // Checked before the buffer is sized from the declared length.
  if (auto ok = check_frame(codec, stored, expected_plain_length); !ok) {
    return std::unexpected(ok.error());
  }
  // Not filled first: a decode that succeeds writes every byte.
  auto out = page_api::ZeroizingBuffer::uninitialized(static_cast<size_t>(expected_plain_length));
  if (auto ok = decode_compression_frame_into(codec, stored, out.span()); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

// For callers that have only the declared lengths so far, such as read_frame_fields. Equal lengths
// pass, as in the stored form.
Status validate_compression_frame_lengths(uint64_t plain_length, uint64_t stored_length) {
  if (plain_length > kMaxFramePlainLength) return std::unexpected(frame_limit());
  if (stored_length > plain_length) return std::unexpected(Error::corrupt_record());
  return {};
}

}  // namespace tarnel::file_format
