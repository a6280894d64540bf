#include "tarnel_api/file_format/secure_page.h"

#include <array>
#include <cstring>
#include <limits>

#include "crypto/aead.h"
#include "crypto/little_endian.h"
#include "page_api/wipe.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/object_stream.h"
#include "tarnel_api/file_format/page_body.h"
#include "tarnel_api/file_format/page_buffer.h"
#include "tarnel_api/file_format/page_seal.h"

namespace tarnel::file_format {
namespace {

constexpr size_t kEnvelopeAndBodyHeader = kEnvelopeHeaderSize + kCompressedBodyHeaderSize;
constexpr size_t kStreamHeader = kStreamCountSize + kObjectHeaderSize;

std::array<uint8_t, kSecurePlaintextPrefix> plaintext_prefix(uint8_t kind, uint64_t object_id,
                                                             uint64_t payload_len) {
  std::array<uint8_t, kSecurePlaintextPrefix> p{};
  uint64_t stream_len = kStreamHeader + payload_len;
  write_envelope_header(p.data(), true, stream_len);
  crypto::store_u64(p.data() + 16, stream_len);
  p[24] = kBodyMethodStored;
  crypto::store_u64(p.data() + 25, stream_len);
  crypto::store_u32(p.data() + 33, 1);
  p[37] = kind;
  p[38] = kObjectVersion;
  crypto::store_u64(p.data() + 41, object_id);
  crypto::store_u64(p.data() + 49, payload_len);
  return p;
}

struct SecureObjectLayout {
  uint8_t kind = 0;
  uint64_t id = 0;
  uint64_t payload_len = 0;
};

// Checks the fixed plaintext layout; reads only lengths, kind and id.
Result<SecureObjectLayout> check_plaintext(std::span<const uint8_t> pt) {
  if (pt.size() < kEnvelopeAndBodyHeader || pt[0] != kEnvelopeVersion || pt[1] != 1 ||
      pt[24] != kBodyMethodStored) {
    return std::unexpected(Error::corrupt_record());
  }
  uint64_t l = crypto::load_u64(pt.data() + 4);
  if (crypto::load_u64(pt.data() + 16) != l || crypto::load_u64(pt.data() + 25) != l ||
      l > pt.size() - kEnvelopeAndBodyHeader) {
    return std::unexpected(Error::corrupt_record());
  }
  auto stream = pt.subspan(kEnvelopeAndBodyHeader, static_cast<size_t>(l));
  if (stream.size() < kStreamHeader || crypto::load_u32(stream.data()) != 1 ||
      !is_object_kind(stream[4]) || stream[5] != kObjectVersion || stream[6] != 0 ||
      stream[7] != 0) {
    return std::unexpected(Error::corrupt_record());
  }
  SecureObjectLayout layout;
  layout.kind = stream[4];
  layout.id = crypto::load_u64(stream.data() + 8);
  layout.payload_len = crypto::load_u64(stream.data() + 16);
  if (layout.payload_len != l - kStreamHeader) return std::unexpected(Error::corrupt_record());
  return layout;
}

}  // namespace

Result<std::vector<uint8_t>> encode_single_object_page_secure(const TarnelId& id,
                                                              uint64_t page_offset,
                                                              uint64_t write_sequence,
                                                              const page_api::SecureVec& page_key,
                                                              uint8_t kind, uint64_t object_id,
                                                              const page_api::SecureVec& payload) {
  if (is_key_directory_kind(kind)) return std::unexpected(Error::corrupt_record());
  uint64_t payload_len = payload.len();
  if (payload_len > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(Error::security_limit("page body is too large"));
  }
  uint64_t plaintext_len = kSecurePlaintextPrefix + payload_len;
  uint64_t body_len = plaintext_len + file_format::kTagSize;
  if (body_len > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(Error::security_limit("page body is too large"));
  }
  // Refused before sealing: the sealed body could not fit the slot.
  if (body_len > kMaxSecureSealedBody) {
    return std::unexpected(Error::security_limit("page body exceeds physical page size"));
  }
  page_api::SecureVec plain;
  if (auto r = plain.ensure_capacity(body_len); !r) return std::unexpected(Error(r.error()));
  auto prefix = plaintext_prefix(kind, object_id, payload_len);
  if (auto r = plain.try_extend_from_slice(prefix); !r) return std::unexpected(Error(r.error()));
  if (auto r = plain.try_extend_from_secure(payload); !r) {
    return std::unexpected(Error(r.error()));
  }
  auto aad = page_aad(id, page_offset, write_sequence, 0, static_cast<uint32_t>(body_len));
  auto nonce = file_format::seal_with_content_key_secure(plain, page_key, aad);
  if (!nonce) return std::unexpected(nonce.error());
  std::vector<uint8_t> page(kSecurePageSize, 0);
  write_page_header(page.data(), {ProtectionMode::Sealed, page_offset, write_sequence, *nonce,
                                  static_cast<uint32_t>(body_len)});
  auto copied = page_buffer::with_bytes(plain, [&](std::span<const uint8_t> sealed) {
    std::memcpy(page.data() + kPageHeaderSize, sealed.data(), sealed.size());
  });
  if (!copied) return std::unexpected(copied.error());
  return page;
}

Result<DecodedPage> decode_single_object_page_secure(page_api::SecureVec page, const TarnelId& id,
                                                     const page_api::SecureVec& page_key) {
  if (page.len() < kPageHeaderSize) return std::unexpected(Error::truncated());
  // The header is not secret: it is checked from a copy.
  std::array<uint8_t, kPageHeaderSize> raw{};
  auto read = page_buffer::with_bytes(page, [&](std::span<const uint8_t> bytes) {
    std::memcpy(raw.data(), bytes.data(), raw.size());
  });
  if (!read) return std::unexpected(read.error());
  auto header = parse_page_header(raw, page.len());
  if (!header) return std::unexpected(header.error());
  if (header->mode != ProtectionMode::Sealed) return std::unexpected(Error::corrupt_record());
  if (auto moved = page_buffer::move_to_front(page, kPageHeaderSize, header->body_length); !moved) {
    return std::unexpected(moved.error());
  }
  auto aad = page_aad(id, header->page_offset, header->write_sequence, 0, header->body_length);
  if (auto opened = file_format::open_with_content_key_secure(page, page_key, header->nonce, aad);
      !opened) {
    return std::unexpected(opened.error());
  }
  auto layout = page_buffer::with_bytes(page, check_plaintext);
  if (!layout) return std::unexpected(layout.error());
  if (!*layout) return std::unexpected(layout->error());
  auto payload = page_buffer::try_clone_range(page, kSecurePlaintextPrefix, (*layout)->payload_len);
  if (!payload) return std::unexpected(payload.error());
  DecodedPage decoded;
  decoded.page_offset = header->page_offset;
  decoded.write_sequence = header->write_sequence;
  decoded.objects.push_back(
      PageObject{PagePayload(std::move(*payload)), (*layout)->id, (*layout)->kind});
  return decoded;
}

bool looks_like_secure_node_page(std::span<const uint8_t> page, const PageHeaderFields& header,
                                 const PageKey& key) noexcept {
  constexpr size_t kShape = 41;  // through the object's kind, version and flags
  if (header.mode != ProtectionMode::Sealed || page.size() < kPageHeaderSize + kShape ||
      header.body_length < kShape + kTagSize) {
    return false;
  }
  std::array<uint8_t, kShape> pt{};
  const bool peeked =
      crypto::aead_peek(key.span(), header.nonce, page.subspan(kPageHeaderSize, kShape), pt)
          .has_value();
  const uint64_t l = crypto::load_u64(pt.data() + 4);
  const bool shaped = peeked && pt[0] == kEnvelopeVersion && pt[1] == 1 &&
                      pt[24] == kBodyMethodStored && crypto::load_u64(pt.data() + 16) == l &&
                      crypto::load_u64(pt.data() + 25) == l &&
                      crypto::load_u32(pt.data() + 33) == 1 && is_secure_node_kind(pt[37]) &&
                      pt[38] == kObjectVersion;
  page_api::wipe_bytes(pt.data(), pt.size());
  return shaped;
}

std::optional<ObjectInspection> decode_secure_variable_page_inspection(
    std::span<const uint8_t> bytes, const TarnelId& id, const page_api::SecureVec& page_key) {
  auto copy = page_api::SecureVec::try_from_slice(bytes);
  if (!copy) return std::nullopt;
  auto decoded = decode_single_object_page_secure(std::move(*copy), id, page_key);
  if (!decoded) return std::nullopt;
  const PageObject& o = decoded->objects.front();
  if (!is_secure_node_kind(o.kind)) return std::nullopt;
  return ObjectInspection{object_kind_label(o.kind), o.id, o.payload.len()};
}

}  // namespace tarnel::file_format
