#pragma once

// The key directory that holds a container's key slots, and its codec.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarnel_api/file_format/image_reader.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/keys/key_slot.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"

namespace tarnel::file_format {

inline constexpr std::array<uint8_t, 8> kKeyDirectoryMagic = {'T', 'N', 'X', '1', 'K', 'E', 'Y', 0};
inline constexpr uint16_t kKeyDirectoryVersion = 1;
inline constexpr uint32_t kKeyDirectoryHeaderSize = 64;
inline constexpr uint64_t kMaxKeyDirectorySize = 1048576;
// The slot table may fill what the header leaves of the 1 MiB.
inline constexpr uint64_t kMaxKeyDirectoryTable = kMaxKeyDirectorySize - kKeyDirectoryHeaderSize;
inline constexpr uint8_t kPasswordSlotKind = 1;
inline constexpr uint8_t kContactSlotKind = 2;

struct DecodedKeyDirectory {
  std::vector<keys::KeySlot> slots;
  uint64_t page_offset = 0;
  model::TarnelId tarnel_id;
  uint64_t generation = 0;
  uint32_t mirror = 0;

  friend bool operator==(const DecodedKeyDirectory&, const DecodedKeyDirectory&) = default;
};

[[nodiscard]] Result<std::vector<uint8_t>> encode_key_directory(
    std::span<const keys::KeySlot> slots, const model::TarnelId& tarnel_id, uint64_t generation,
    uint32_t mirror);
[[nodiscard]] Result<DecodedKeyDirectory> decode_key_directory_payload(
    std::span<const uint8_t> bytes, uint64_t page_offset,
    const std::optional<model::TarnelId>& expected_id);
// Decodes the first key-directory object of a decoded page.
[[nodiscard]] Result<DecodedKeyDirectory> decode_key_directory_decoded_page(
    const DecodedPage& page, uint64_t page_offset,
    const std::optional<model::TarnelId>& expected_id);
// Reads the public page at page_offset of an in-memory file image.
[[nodiscard]] Result<DecodedKeyDirectory> read_key_directory(
    std::span<const uint8_t> file, uint64_t page_offset,
    const std::optional<model::TarnelId>& expected_id);
// Every readable directory of a file image in file order; never fails.
std::vector<DecodedKeyDirectory> scan_key_directories(
    std::span<const uint8_t> file, const std::optional<model::TarnelId>& expected_id);
// The same over an image read piece by piece; only a failed read is an error.
[[nodiscard]] Result<std::vector<DecodedKeyDirectory>> scan_key_directories(
    ImageReader& image, const std::optional<model::TarnelId>& expected_id);
// The highest generation; then the lowest mirror; then the highest offset; then the later one.
std::optional<DecodedKeyDirectory> best_key_directory(std::vector<DecodedKeyDirectory> list);

}  // namespace tarnel::file_format
