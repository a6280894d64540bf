#pragma once

// Secure pages: one secret object sealed into a fixed-size page without leaving secure memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "page_api/secure_vec.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

// Secure single-object pages always fill one slot of this size.
inline constexpr uint64_t kSecurePageSize = 131072;
static_assert(kSecurePageSize == kMaxPageSize, "a scan steps over a secure page as a full slot");
inline constexpr uint64_t kMaxSecureSealedBody = kSecurePageSize - kPageHeaderSize;
// Envelope, compressed-body header, stream count and object header before the payload.
inline constexpr size_t kSecurePlaintextPrefix = 57;

// Seals one object into a 131072-byte page; the plaintext exists only in secure memory.
// page_key is the 32-byte page key in secure memory.
[[nodiscard]] Result<std::vector<uint8_t>> encode_single_object_page_secure(
    const TarnelId& id, uint64_t page_offset, uint64_t write_sequence,
    const page_api::SecureVec& page_key, uint8_t kind, uint64_t object_id,
    const page_api::SecureVec& payload);

// Opens a secure page in place (the buffer is consumed) into one object with a Secure payload.
[[nodiscard]] Result<DecodedPage> decode_single_object_page_secure(
    page_api::SecureVec page, const TarnelId& id, const page_api::SecureVec& page_key);

struct ObjectInspection {
  std::string_view kind;  // the kind's label
  uint64_t id = 0;
  uint64_t payload_length = 0;
};

// Whether a sealed page begins as a variable or form tree page does, told by decrypting only
// the first bytes of its body without the seal: a page that does is opened in secure memory
// and no other way, and every other page is spared that. The decode that follows checks the
// seal; a damaged page fails it whichever way it was sent.
bool looks_like_secure_node_page(std::span<const uint8_t> page, const PageHeaderFields& header,
                                 const PageKey& key) noexcept;

// The object of a secure page of kinds 13 to 16, or nothing for anything else.
std::optional<ObjectInspection> decode_secure_variable_page_inspection(
    std::span<const uint8_t> bytes, const TarnelId& id, const page_api::SecureVec& page_key);

}  // namespace tarnel::file_format
