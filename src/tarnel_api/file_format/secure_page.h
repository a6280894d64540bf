#pragma once

// Secure pages: one secret object sealed into a fixed-size page without leaving secure memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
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

// A payload laid out in ordinary memory without its secrets: plain holds every byte but those
// of the pieces (zeros there), and each piece names where in the payload a secure buffer's
// bytes belong. The buffers must outlive the payload.
struct SecurePiece {
  uint64_t offset = 0;
  const page_api::SecureVec* bytes = nullptr;
};
struct GatheredPayload {
  page_api::ZeroizingBuffer plain;
  std::vector<SecurePiece> secrets;  // in offset order, apart from each other
};

// One page of a gathered batch: where it goes, its write sequence, and its only object.
struct GatheredPageRequest {
  uint64_t page_offset = 0;
  uint64_t write_sequence = 0;
  uint8_t kind = 0;
  uint64_t object_id = 0;
  const GatheredPayload* payload = nullptr;
};

// A check of a secret's bytes, run where they lie.
using SecretCheck = Status (*)(std::span<const uint8_t> bytes);

// Seals each payload into a 131072-byte page exactly as encode_single_object_page_secure
// does. The secrets are read where they lie by the cipher itself, all of them and the page key
// inside one read access of the calling thread, so that no plaintext of a secret ever reaches
// ordinary memory and a batch costs a few protection changes. check, when given, runs on every
// secret inside that access; its error fails the batch. Must not run inside a read access.
[[nodiscard]] Result<std::vector<std::vector<uint8_t>>> encode_single_object_pages_gathered(
    const TarnelId& id, const page_api::SecureVec& page_key,
    std::span<const GatheredPageRequest> requests, SecretCheck check = nullptr);

// Seals one object into a 131072-byte page; the plaintext exists only in secure memory.
// page_key is the 32-byte page key in secure memory.
[[nodiscard]] Result<std::vector<uint8_t>> encode_single_object_page_secure(
    const TarnelId& id, uint64_t page_offset, uint64_t write_sequence,
    const page_api::SecureVec& page_key, uint8_t kind, uint64_t object_id,
    const page_api::SecureVec& payload);

// Opens a sealed secure page, as read from the store, into one object with a Secure payload:
// the payload is decrypted straight into secure memory.
[[nodiscard]] Result<DecodedPage> decode_single_object_page_sealed(
    std::span<const uint8_t> page, const TarnelId& id, const page_api::SecureVec& page_key);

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
