#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/payload.h"
#include "tarnel_api/keys/page_seal.h"
#include "tarnel_api/keys/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

inline constexpr size_t kPageHeaderSize = 96;
inline constexpr std::array<uint8_t, 8> kPageMagic = {'T', 'N', 'X', '1', 'P', 'A', 'G', 0};
inline constexpr std::array<uint8_t, 8> kPageAadMagic = {'T', 'N', 'X', '1', 'P', 'A', 'G', 'E'};
inline constexpr uint16_t kPageVersion = 1;
inline constexpr size_t kPageAadSize = 48;
inline constexpr uint64_t kPageSizeUnit = 1024;
inline constexpr uint64_t kMaxPageSize = 131072;
// Pages that carry file data may be this large.
inline constexpr uint64_t kMaxLargePageSize = 8388608;
// Worst case beyond the stream: page header, envelope, compressed-body header, checksum.
inline constexpr uint64_t kPageOverhead = 161;

enum class ProtectionMode : uint16_t { Sealed = 0, Public = 1 };

using PageAad = std::array<uint8_t, kPageAadSize>;

// A decoded page; its objects always have Plain payloads.
struct DecodedPage {
  std::vector<PageObject> objects;
  uint64_t page_offset = 0;
  uint64_t write_sequence = 0;
};

// The fields of a page header that passed its structural and checksum checks.
struct PageHeaderFields {
  ProtectionMode mode = ProtectionMode::Sealed;
  uint64_t page_offset = 0;
  uint64_t write_sequence = 0;
  keys::Nonce nonce{};
  uint32_t body_length = 0;
};

PageAad page_aad(const TarnelId& id, uint64_t page_offset, uint64_t write_sequence, uint16_t mode,
                 uint32_t body_length) noexcept;

// Checks a page header and that the body lies within page (Truncated when it does not).
Result<PageHeaderFields> read_page_header(std::span<const uint8_t> page);
// The same checks on a copy of the first 96 bytes of a page of page_len bytes.
Result<PageHeaderFields> parse_page_header(std::span<const uint8_t> header, uint64_t page_len);
void write_page_header(uint8_t* out, ProtectionMode mode, uint64_t page_offset,
                       uint64_t write_sequence, const keys::Nonce& nonce,
                       uint32_t body_length) noexcept;

// A page plaintext built once: a staged page keeps it so that sizing and sealing compress the
// objects only once.
struct EncodedPageBody {
  keys::ZeroizingBuffer plaintext;
  bool is_public = false;
};
Result<EncodedPageBody> encode_page_plaintext(std::span<const PageObject> objects);
// The exact page size a plaintext needs, at most 131072.
Result<uint64_t> page_size_for_encoded_body(const EncodedPageBody& body);
Result<std::vector<uint8_t>> seal_page_body(uint64_t page_size, const TarnelId& id,
                                            uint64_t page_offset, uint64_t write_sequence,
                                            std::span<const uint8_t> content_key,
                                            const EncodedPageBody& body);
// seal_page_body into a reused buffer (resized to page_size).
Status seal_page_body_into(std::vector<uint8_t>& page, uint64_t page_size, const TarnelId& id,
                           uint64_t page_offset, uint64_t write_sequence,
                           std::span<const uint8_t> content_key, const EncodedPageBody& body);

Result<std::vector<uint8_t>> encode_page(uint64_t page_size, const TarnelId& id,
                                         uint64_t page_offset, uint64_t write_sequence,
                                         std::span<const uint8_t> content_key,
                                         std::span<const PageObject> objects);
// encode_page into a reused buffer (resized to page_size).
Status encode_page_into(std::vector<uint8_t>& out, uint64_t page_size, const TarnelId& id,
                        uint64_t page_offset, uint64_t write_sequence,
                        std::span<const uint8_t> content_key, std::span<const PageObject> objects);
Result<DecodedPage> decode_page(std::span<const uint8_t> page, const TarnelId& id,
                                std::span<const uint8_t> content_key);
// The same with the page key already derived from the content key (keys::derive_content_key),
// for a caller that must not hold the content key's secure access while it decrypts.
Result<DecodedPage> decode_page_with_page_key(
    std::span<const uint8_t> page, const TarnelId& id,
    std::span<const uint8_t, keys::kPageKeySize> page_key);

// The engine's read check: a page whose header names another offset than the one it was
// read at is CorruptRecord (a page copied or moved within the file). Scanners skip it.
Status check_page_offset(const DecodedPage& page, uint64_t read_at);

uint64_t page_size_for_objects(std::span<const PageObject> objects) noexcept;
Result<uint64_t> page_size_for_encoded_objects(std::span<const PageObject> objects);
bool uncompressed_objects_fit(uint64_t max_page_size, uint64_t stream_length) noexcept;
Result<uint64_t> page_size_for_stored_len(uint64_t stored_len, uint64_t max_page_size);
Result<uint64_t> physical_page_size_from_page_slice(std::span<const uint8_t> bytes);
Result<uint32_t> read_u32_le(std::span<const uint8_t> bytes);

}  // namespace tarnel::file_format
