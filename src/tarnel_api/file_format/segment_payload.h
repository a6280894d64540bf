#pragma once

// The payload of a file-data segment and its codec.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

inline constexpr std::array<uint8_t, 4> kSegmentMagic = {'T', 'N', 'C', 'S'};
inline constexpr uint8_t kSegmentVersion = 1;
// Manifests travel as frames of their own at the fastest level.
inline constexpr int32_t kManifestLevel = 1;

// A decoded segment; data is a view into the payload it was decoded from.
struct DecodedFileChunkView {
  std::optional<CompressionFrameManifest> manifest;
  std::span<const uint8_t> data;
  uint64_t frame_id = 0;
  uint64_t plain_length = 0;
  uint64_t stored_length = 0;
  file_format::Checksum checksum{};
  uint64_t segment_offset = 0;
  uint8_t codec = 0;
};

// The "TNCS" payload of one segment; the segment at offset 0 carries the manifest.
[[nodiscard]] Result<page_api::ZeroizingBuffer> encode_compression_frame_segment_payload(
    const CompressionFrameManifest& frame, uint64_t segment_offset, std::span<const uint8_t> data);
// The head of the segment at frame offset 0 (everything before its data), for a segment that
// holds data_len stored bytes: those bytes appended to it give the segment's payload. A writer
// that compressed into a buffer with room in front puts the head there instead of copying the
// stored bytes behind it.
[[nodiscard]] Result<page_api::ZeroizingBuffer> encode_compression_frame_first_segment_head(
    const CompressionFrameManifest& frame, uint64_t data_len);
// The most bytes that head can take for a frame of these slices, whatever its ids and lengths.
uint64_t first_segment_head_bound(std::span<const CompressionFrameSlice> slices) noexcept;
[[nodiscard]] Result<DecodedFileChunkView> decode_compression_frame_segment_payload_view(
    std::span<const uint8_t> payload);

}  // namespace tarnel::file_format
