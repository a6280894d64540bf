#pragma once

// The file header at the start of every container, and its codec.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"

namespace tarnel::file_format {

using model::TarnelId;
inline constexpr size_t kTarnelIdSize = TarnelId::kSize;

inline constexpr size_t kFileHeaderSize = 96;
inline constexpr std::array<uint8_t, 8> kHeaderMagic = {'T', 'N', 'X', '1', 'H', 'D', 'R', 0};
inline constexpr uint16_t kHeaderVersion = 1;

// The header (little-endian): magic, version, a reserved zero u16, header length, commit root
// offset, page write sequence, key directory offset, tarnel id, commit auth offset, then the
// strong checksum of the 64 bytes before it. Only read_header and write_header touch them.
inline constexpr size_t kHeaderVersionField = 8;
inline constexpr size_t kHeaderReservedField = 10;
inline constexpr size_t kHeaderLengthField = 12;
inline constexpr size_t kHeaderCommitRootField = 16;
inline constexpr size_t kHeaderSequenceField = 24;
inline constexpr size_t kHeaderKeyDirectoryField = 32;
inline constexpr size_t kHeaderTarnelIdField = 40;
inline constexpr size_t kHeaderCommitAuthField = 56;
inline constexpr size_t kHeaderChecksumField = 64;

// The decoded file header; a decoded header always has version 1.
struct Header {
  TarnelId id;
  uint64_t commit_root_offset = 0;
  uint64_t page_write_sequence = 0;
  uint64_t key_directory_offset = 0;
  uint64_t commit_auth_offset = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

// Decodes the first 96 bytes; later bytes are ignored.
[[nodiscard]] Result<Header> read_header(std::span<const uint8_t> bytes);
// Writes a complete header over the first 96 bytes of buffer, zero-extending it to 96 bytes
// when shorter; bytes after 96 are untouched.
void write_header(std::vector<uint8_t>& buffer, const Header& header);
// The version field of a header with intact magic and checksum, whatever its value.
[[nodiscard]] Result<uint16_t> probe_tarnel_format_version(std::span<const uint8_t> bytes);

}  // namespace tarnel::file_format
