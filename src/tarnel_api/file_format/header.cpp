/*
 * Reads and writes the 96-byte file header, whose last 32 bytes are a checksum of the 64 before
 * them. read_header accepts only the current version, while probe_tarnel_format_version reports
 * whichever version an intact header carries. Both test the length first, because the helpers read
 * at fixed offsets without checking.
 */
#include "tarnel_api/file_format/header.h"

#include <algorithm>
#include <cstring>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/page_seal.h"

namespace tarnel::file_format {
namespace {

// The checksum covers bytes 0 to 63, everything in front of its own field.
constexpr size_t kChecksummedLen = kHeaderChecksumField;

bool magic_ok(std::span<const uint8_t> b) {
  return std::equal(kHeaderMagic.begin(), kHeaderMagic.end(), b.begin());
}

bool checksum_ok(std::span<const uint8_t> b) {
  auto sum = file_format::strong_checksum(b.first(kChecksummedLen));
  return std::memcmp(sum.data(), b.data() + kChecksummedLen, sum.size()) == 0;
}

}  // namespace

Result<Header> read_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFileHeaderSize) return std::unexpected(Error::truncated());
  const uint8_t* p = bytes.data();
  if (!magic_ok(bytes) || crypto::load_u16(p + kHeaderReservedField) != 0 ||
      crypto::load_u32(p + kHeaderLengthField) != kFileHeaderSize) {
    return std::unexpected(Error::corrupt_header());
  }
  // The version is judged only after the checksum, so a damaged version field is reported as
  // corruption and not as an unsupported format.
  if (!checksum_ok(bytes)) return std::unexpected(Error::corrupt_header());
  uint16_t version = crypto::load_u16(p + kHeaderVersionField);
  if (version != kHeaderVersion) {
    return std::unexpected(
        Error::unsupported_format_version(model::ArtifactKind::Tarnel, version, kHeaderVersion));
  }
  Header h;
  TarnelId::Bytes id{};
  std::memcpy(id.data(), p + kHeaderTarnelIdField, kTarnelIdSize);
  h.id = TarnelId(id);
  h.commit_root_offset = crypto::load_u64(p + kHeaderCommitRootField);
  h.page_write_sequence = crypto::load_u64(p + kHeaderSequenceField);
  h.key_directory_offset = crypto::load_u64(p + kHeaderKeyDirectoryField);
  h.commit_auth_offset = crypto::load_u64(p + kHeaderCommitAuthField);
  return h;
}

void write_header(std::vector<uint8_t>& buffer, const Header& header) {
  if (buffer.size() < kFileHeaderSize) buffer.resize(kFileHeaderSize, 0);
  uint8_t* p = buffer.data();
  // Clears bytes 10 to 95, which leaves the reserved field zero as read_header demands. Bytes 0 to
  // 9 are overwritten by the magic and version that follow.
  std::memset(p + kHeaderReservedField, 0, kFileHeaderSize - kHeaderReservedField);
  std::memcpy(p, kHeaderMagic.data(), kHeaderMagic.size());
  crypto::store_u16(p + kHeaderVersionField, kHeaderVersion);
  crypto::store_u32(p + kHeaderLengthField, kFileHeaderSize);
  crypto::store_u64(p + kHeaderCommitRootField, header.commit_root_offset);
  crypto::store_u64(p + kHeaderSequenceField, header.page_write_sequence);
  crypto::store_u64(p + kHeaderKeyDirectoryField, header.key_directory_offset);
  std::memcpy(p + kHeaderTarnelIdField, header.id.bytes().data(), kTarnelIdSize);
  crypto::store_u64(p + kHeaderCommitAuthField, header.commit_auth_offset);
  // Must remain the last step: a field stored after this would no longer match the checksum.
  auto sum = file_format::strong_checksum({p, kChecksummedLen});
  std::memcpy(p + kHeaderChecksumField, sum.data(), sum.size());
}

// Does not look at the reserved or length fields, so a header of another version can be identified
// as long as its magic and checksum keep the same places.
Result<uint16_t> probe_tarnel_format_version(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFileHeaderSize) return std::unexpected(Error::truncated());
  if (!magic_ok(bytes) || !checksum_ok(bytes)) return std::unexpected(Error::corrupt_header());
  return crypto::load_u16(bytes.data() + kHeaderVersionField);
}

}  // namespace tarnel::file_format
