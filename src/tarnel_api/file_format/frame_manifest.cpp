/*
 * Writes and reads the manifest of a shared compression frame: magic, version, the frame fields, a
 * slice count and then the slices, with integers as varints and paths length-prefixed. The encoder
 * enforces only the slice and byte limits. The decoder walks the bytes with one position, checks
 * each value before using it, and returns a manifest only when the slices end exactly at the end
 * of the input. The frame field functions are separate because segments carry the same fields.
 */
#include "tarnel_api/file_format/frame_manifest.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "crypto/unicode.h"
#include "tarnel_api/file_format/compression_frame.h"
#include "tarnel_api/file_format/varint.h"
#include "tarnel_api/model/security.h"

namespace tarnel::file_format {
namespace {

// The largest value that fits the uint8_t codec field. Whether the codec is a known one is not
// decided here.
constexpr uint64_t kMaxCodec = 255;

Error too_many_slices() {
  return Error::security_limit("compression-frame manifest contains too many slices");
}

// a + b when it does not overflow.
bool checked_add(uint64_t a, uint64_t b, uint64_t& out) {
  if (a > std::numeric_limits<uint64_t>::max() - b) return false;
  out = a + b;
  return true;
}

}  // namespace

const CompressionFrameSlice* CompressionFrameManifest::slice_for(const model::TarnelPath& path,
                                                                 uint64_t file_offset,
                                                                 uint64_t frame_offset,
                                                                 uint64_t length) const noexcept {
  for (const CompressionFrameSlice& s : slices) {
    if (s.path == path && s.file_offset == file_offset && s.frame_offset == frame_offset &&
        s.length == length) {
      return &s;
    }
  }
  return nullptr;
}

// The order must stay the same as in read_frame_fields: the fields carry no tags, so a swap would
// be read as other values.
void write_frame_fields(std::vector<uint8_t>& out, const CompressionFrameManifest& frame) {
  put_varint(out, frame.frame_id);
  put_varint(out, frame.codec);
  put_varint(out, frame.plain_length);
  put_varint(out, frame.stored_length);
  out.insert(out.end(), frame.checksum.begin(), frame.checksum.end());
}

Status read_frame_fields(std::span<const uint8_t> bytes, size_t& pos, uint64_t& frame_id,
                         uint8_t& codec, uint64_t& plain_length, uint64_t& stored_length,
                         file_format::Checksum& checksum) {
  auto id = take_varint(bytes, pos);
  if (!id) return std::unexpected(id.error());
  auto c = take_varint(bytes, pos);
  if (!c) return std::unexpected(c.error());
  // Tested before the narrowing below; otherwise 256 would turn into 0, which is the stored codec.
  if (*c > kMaxCodec) return std::unexpected(Error::corrupt_record());
  auto plain = take_varint(bytes, pos);
  if (!plain) return std::unexpected(plain.error());
  auto stored = take_varint(bytes, pos);
  if (!stored) return std::unexpected(stored.error());
  // From here on the plain length is at most 4 MiB and the stored length is no greater than the
  // plain length.
  if (auto ok = validate_compression_frame_lengths(*plain, *stored); !ok) return ok;
  if (bytes.size() - pos < checksum.size()) return std::unexpected(Error::corrupt_record());
  std::memcpy(checksum.data(), bytes.data() + pos, checksum.size());
  pos += checksum.size();
  // The scalar outputs are set only after every check has passed, so a failed read leaves them as
  // they were. pos is different: it may already have moved past the fields that were read.
  frame_id = *id;
  codec = static_cast<uint8_t>(*c);
  plain_length = *plain;
  stored_length = *stored;
  return {};
}

Result<std::vector<uint8_t>> encode_compression_frame_manifest(
    const CompressionFrameManifest& manifest) {
  if (manifest.slices.size() > kMaxManifestSlices) return std::unexpected(too_many_slices());
  // Magic and version make up the five bytes of kMinManifestBytes, where the decoder starts
  // reading fields.
  std::vector<uint8_t> out(kManifestMagic.begin(), kManifestMagic.end());
  out.push_back(kManifestVersion);
  write_frame_fields(out, manifest);
  put_varint(out, manifest.slices.size());
  for (const CompressionFrameSlice& s : manifest.slices) {
    const std::string& path = s.path.text();
    put_varint(out, path.size());
    out.insert(out.end(), path.begin(), path.end());
    put_varint(out, s.permissions);
    put_varint(out, s.file_size);
    put_varint(out, s.file_offset);
    put_varint(out, s.frame_offset);
    put_varint(out, s.length);
    // Stops early: a long manifest is refused without being built whole.
    if (out.size() > kMaxManifestBytes) break;
  }
  // Catches both a loop that stopped early and a last slice that went over the limit. Exactly
  // kMaxManifestBytes is still accepted, as it is in the decoder.
  if (out.size() > kMaxManifestBytes) {
    return std::unexpected(
        Error::security_limit("compression-frame manifest exceeds safety limit"));
  }
  return out;
}

Result<CompressionFrameManifest> decode_compression_frame_manifest(std::span<const uint8_t> bytes) {
  // The size test must stay first: it keeps the magic comparison and bytes[4] inside the input.
  if (bytes.size() < kMinManifestBytes || bytes.size() > kMaxManifestBytes ||
      std::memcmp(bytes.data(), kManifestMagic.data(), kManifestMagic.size()) != 0 ||
      bytes[4] != kManifestVersion) {
    return std::unexpected(Error::corrupt_record());
  }
  CompressionFrameManifest m;
  size_t pos = kMinManifestBytes;
  if (auto ok = read_frame_fields(bytes, pos, m.frame_id, m.codec, m.plain_length, m.stored_length,
                                  m.checksum);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto count = take_varint(bytes, pos);
  if (!count) return std::unexpected(count.error());
  // The count is bounded before reserve, so a short input cannot ask for a huge allocation.
  if (*count > kMaxManifestSlices) return std::unexpected(too_many_slices());
  m.slices.reserve(static_cast<size_t>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    auto path_len = take_varint(bytes, pos);
    if (!path_len) return std::unexpected(path_len.error());
    // Comparing with what remains, rather than adding path_len to pos, avoids an overflow for very
    // large lengths.
    if (*path_len > bytes.size() - pos) return std::unexpected(Error::corrupt_record());
    std::string_view text(reinterpret_cast<const char*>(bytes.data() + pos),
                          static_cast<size_t>(*path_len));
    pos += static_cast<size_t>(*path_len);
    // The view still points into the input; its bytes must pass as UTF-8 and as a stored path
    // before a TarnelPath is made from them.
    if (!crypto::is_valid_utf8(text)) return std::unexpected(Error::corrupt_record());
    if (auto ok = model::validate_stored_path(text); !ok) return std::unexpected(ok.error());
    auto path = model::TarnelPath::from_stored(text, false);
    if (!path) return std::unexpected(path.error());
    auto perms = take_varint(bytes, pos);
    if (!perms) return std::unexpected(perms.error());
    // Larger values are refused here because the cast below would drop their upper bits and could
    // leave an acceptable mode.
    if (*perms > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(Error::corrupt_record());
    }
    auto mode = model::validate_permissions(static_cast<uint32_t>(*perms));
    if (!mode) return std::unexpected(mode.error());
    CompressionFrameSlice s;
    s.path = std::move(*path);
    s.permissions = *mode;
    // These pointers follow the order in which the encoder writes the four values.
    uint64_t* fields[4] = {&s.file_size, &s.file_offset, &s.frame_offset, &s.length};
    for (uint64_t* f : fields) {
      auto v = take_varint(bytes, pos);
      if (!v) return std::unexpected(v.error());
      *f = *v;
    }
    uint64_t frame_end = 0;
    uint64_t file_end = 0;
    // A slice must lie within the frame's plain bytes and, when the file size is given, within the
    // file. With plain_length 1000, a slice at frame_offset 900 may be 100 long, ending at 1000,
    // but not 101. A file_size of 0 means not given, so only the overflow test applies to the file
    // end.
    if (!checked_add(s.frame_offset, s.length, frame_end) || frame_end > m.plain_length ||
        !checked_add(s.file_offset, s.length, file_end) ||
        (s.file_size != 0 && file_end > s.file_size)) {
      return std::unexpected(Error::corrupt_record());
    }
    m.slices.push_back(std::move(s));
  }
  // Bytes after the last slice make the manifest corrupt.
  if (pos != bytes.size()) return std::unexpected(Error::corrupt_record());
  return m;
}

}  // namespace tarnel::file_format
