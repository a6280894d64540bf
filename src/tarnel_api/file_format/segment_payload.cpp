/*
 * Builds and parses the payload of one segment of a compressed frame: magic, version, the frame's
 * fields, an optional embedded manifest, the segment's offset and length, then its bytes. Both
 * encoders go through one head writer, so a head made alone and followed by its data matches a
 * payload built whole. The decoder walks the same order with a single cursor and checks each
 * length before it slices by it. The manifest repeats the frame's fields, and a payload whose two
 * copies differ is refused as corrupt.
 */
#include "tarnel_api/file_format/segment_payload.h"

#include <string.h>

#include <cstring>
#include <limits>

#include "page_api/wipe.h"
#include "tarnel_api/file_format/compression_frame.h"
#include "tarnel_api/file_format/varint.h"

namespace tarnel::file_format {
namespace {

// The method is narrowed to uint8_t when the manifest is decompressed. A larger varint is refused
// before that, since 256 would otherwise turn into 0.
constexpr uint64_t kMaxMethod = 255;

// Wipes a vector of plaintext metadata (manifest paths) before it is released.
struct WipeOnExit {
  // Held by reference, so the vector must be declared before its guard: the guard is then
  // destroyed first, while the memory still exists.
  std::vector<uint8_t>& bytes;
  ~WipeOnExit() {
    if (bytes.capacity() != 0) page_api::wipe_bytes(bytes.data(), bytes.capacity());
  }
};

// Appends the head of a segment holding data_len stored bytes to out, reserving room for
// extra more bytes after it.
Status append_segment_head(page_api::ZeroizingBuffer& out, const CompressionFrameManifest& frame,
                           uint64_t segment_offset, uint64_t data_len, size_t extra) {
  std::vector<uint8_t> fields = {kSegmentMagic[0], kSegmentMagic[1], kSegmentMagic[2],
                                 kSegmentMagic[3], kSegmentVersion};
  WipeOnExit wipe_fields{fields};
  write_frame_fields(fields, frame);
  EncodedFrame manifest;
  uint64_t manifest_plain_len = 0;
  // Segments at other offsets write a plain length and a method of 0, and the decoder takes a
  // plain length of 0 to mean that there is no manifest.
  if (segment_offset == 0) {
    auto encoded = encode_compression_frame_manifest(frame);
    if (!encoded) return std::unexpected(encoded.error());
    WipeOnExit wipe_manifest{*encoded};
    manifest_plain_len = encoded->size();
    manifest = encode_compression_frame_with_level(*encoded, kManifestLevel);
  }
  put_varint(fields, manifest_plain_len);
  put_varint(fields, segment_offset == 0 ? manifest.codec : 0);
  put_varint(fields, manifest.stored.size());
  // One reservation covers the head, the two varints still to come at their longest, and the
  // caller's extra bytes, so later appends fit without growing the buffer.
  out.reserve(out.size() + fields.size() + manifest.stored.size() + 2 * kMaxVarintLen + extra);
  out.append(fields);
  out.append(manifest.stored);
  put_varint(out, segment_offset);
  put_varint(out, data_len);
  return {};
}

}  // namespace

Result<page_api::ZeroizingBuffer> encode_compression_frame_segment_payload(
    const CompressionFrameManifest& frame, uint64_t segment_offset, std::span<const uint8_t> data) {
  page_api::ZeroizingBuffer out;
  if (auto r = append_segment_head(out, frame, segment_offset, data.size(), data.size()); !r) {
    return std::unexpected(r.error());
  }
  out.append(data);
  return out;
}

Result<page_api::ZeroizingBuffer> encode_compression_frame_first_segment_head(
    const CompressionFrameManifest& frame, uint64_t data_len) {
  page_api::ZeroizingBuffer out;
  // The length is recorded though no data follows yet. The caller must put exactly data_len bytes
  // behind the head, or the decoder's length check fails.
  if (auto r = append_segment_head(out, frame, 0, data_len, 0); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

uint64_t first_segment_head_bound(std::span<const CompressionFrameSlice> slices) noexcept {
  // Magic and version, then the frame's four numbers and its checksum: once in the segment's
  // fields and once in the manifest, which also counts its slices.
  constexpr uint64_t kFrameFields = 4 * kMaxVarintLen + kChecksumSize;
  uint64_t manifest = 5 + kFrameFields + kMaxVarintLen;
  for (const CompressionFrameSlice& s : slices) {
    // A 10-byte path with five numbers below 128 adds 1 + 10 + 5 = 16 bytes.
    const uint64_t path = s.path.text().size();
    manifest += varint_len(path) + path + varint_len(s.permissions) + varint_len(s.file_size) +
                varint_len(s.file_offset) + varint_len(s.frame_offset) + varint_len(s.length);
  }
  // A manifest is stored compressed only when that makes it smaller; then come the manifest's
  // three numbers and the segment's offset and length.
  return 5 + kFrameFields + 5 * kMaxVarintLen + manifest;
}

Result<DecodedFileChunkView> decode_compression_frame_segment_payload_view(
    std::span<const uint8_t> payload) {
  // The size test comes first because the compare and the read of byte 4 rely on it.
  if (payload.size() < 5 ||
      std::memcmp(payload.data(), kSegmentMagic.data(), kSegmentMagic.size()) != 0 ||
      payload[4] != kSegmentVersion) {
    return std::unexpected(Error::corrupt_record());
  }
  DecodedFileChunkView view;
  size_t pos = 5;
  if (auto ok = read_frame_fields(payload, pos, view.frame_id, view.codec, view.plain_length,
                                  view.stored_length, view.checksum);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto manifest_plain = take_varint(payload, pos);
  if (!manifest_plain) return std::unexpected(manifest_plain.error());
  auto method = take_varint(payload, pos);
  if (!method) return std::unexpected(method.error());
  if (*method > kMaxMethod) return std::unexpected(Error::corrupt_record());
  auto manifest_stored = take_varint(payload, pos);
  if (!manifest_stored) return std::unexpected(manifest_stored.error());
  // The cursor never passes the end, so the subtraction cannot wrap, and comparing with what is
  // left avoids a sum that could overflow.
  if (*manifest_stored > payload.size() - pos) return std::unexpected(Error::corrupt_record());
  auto manifest_bytes = payload.subspan(pos, static_cast<size_t>(*manifest_stored));
  pos += manifest_bytes.size();
  if (*manifest_plain != 0) {
    auto plain =
        decode_compression_frame(static_cast<uint8_t>(*method), manifest_bytes, *manifest_plain);
    if (!plain) return std::unexpected(plain.error());
    auto manifest = decode_compression_frame_manifest(plain->span());
    if (!manifest) return std::unexpected(manifest.error());
    if (manifest->frame_id != view.frame_id || manifest->codec != view.codec ||
        manifest->plain_length != view.plain_length ||
        manifest->stored_length != view.stored_length || manifest->checksum != view.checksum) {
      return std::unexpected(Error::corrupt_record());
    }
    view.manifest = std::move(*manifest);
  } else if (*manifest_stored != 0) {
    return std::unexpected(Error::corrupt_record());
  }
  auto offset = take_varint(payload, pos);
  if (!offset) return std::unexpected(offset.error());
  auto length = take_varint(payload, pos);
  if (!length) return std::unexpected(length.error());
  // The length must equal what is left, so trailing bytes are refused. The middle test keeps the
  // sum from wrapping: offset 2^64 - 1 with length 2 would add up to 1 and could pass the last
  // test.
  if (*length != payload.size() - pos || *offset > std::numeric_limits<uint64_t>::max() - *length ||
      *offset + *length > view.stored_length) {
    return std::unexpected(Error::corrupt_record());
  }
  view.segment_offset = *offset;
  view.data = payload.subspan(pos);
  return view;
}

}  // namespace tarnel::file_format
