#pragma once

// The manifest that names the slices of a shared compression frame, and its codec.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"

namespace tarnel::file_format {

inline constexpr std::array<uint8_t, 4> kManifestMagic = {'T', 'N', 'F', 'M'};
inline constexpr uint8_t kManifestVersion = 1;
inline constexpr size_t kMaxManifestSlices = 4096;
inline constexpr size_t kMaxManifestBytes = 1048576;
inline constexpr size_t kMinManifestBytes = 5;

// One piece of one file inside a frame.
struct CompressionFrameSlice {
  model::TarnelPath path = model::TarnelPath::root();
  uint32_t permissions = 0;
  uint64_t file_size = 0;  // 0 when the writer does not give it
  uint64_t file_offset = 0;
  uint64_t frame_offset = 0;  // in the frame's plain bytes
  uint64_t length = 0;
  friend bool operator==(const CompressionFrameSlice&, const CompressionFrameSlice&) = default;
};

// Which slices of which files a frame holds, carried in its first segment.
struct CompressionFrameManifest {
  uint64_t frame_id = 0;
  uint8_t codec = 0;
  uint64_t plain_length = 0;
  uint64_t stored_length = 0;
  file_format::Checksum checksum{};
  std::vector<CompressionFrameSlice> slices;

  // The first slice equal in all four values, in slice order.
  const CompressionFrameSlice* slice_for(const model::TarnelPath& path, uint64_t file_offset,
                                         uint64_t frame_offset, uint64_t length) const noexcept;
  friend bool operator==(const CompressionFrameManifest&,
                         const CompressionFrameManifest&) = default;
};

[[nodiscard]] Result<std::vector<uint8_t>> encode_compression_frame_manifest(
    const CompressionFrameManifest& manifest);
[[nodiscard]] Result<CompressionFrameManifest> decode_compression_frame_manifest(
    std::span<const uint8_t> bytes);

// The frame fields shared by manifests and segments: id, codec, plain and stored length and
// the 32-byte checksum; pos advances past them.
[[nodiscard]] Status read_frame_fields(std::span<const uint8_t> bytes, size_t& pos,
                                       uint64_t& frame_id, uint8_t& codec, uint64_t& plain_length,
                                       uint64_t& stored_length, file_format::Checksum& checksum);
void write_frame_fields(std::vector<uint8_t>& out, const CompressionFrameManifest& frame);

}  // namespace tarnel::file_format
