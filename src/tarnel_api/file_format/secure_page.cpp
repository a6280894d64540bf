/*
 * Builds and opens sealed pages that hold a single object, keeping the object's secret bytes out
 * of ordinary memory while they are unencrypted. Encoding lays out the public bytes in plain
 * buffers first, then seals the pages within one read access in which the cipher reads the key and
 * the secrets from secure memory. Decoding verifies the tag, opens a fixed prefix onto the stack
 * and the payload into secure memory, and then checks the prefix. Both directions depend on the
 * same prefix offsets and the same associated data, so a change to one side has to be made on the
 * other.
 */
#include "tarnel_api/file_format/secure_page.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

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

// The object stream starts behind these two headers, at offset 33 of the layout below.
constexpr size_t kEnvelopeAndBodyHeader = kEnvelopeHeaderSize + kCompressedBodyHeaderSize;
// The part of the stream in front of the payload: 24 bytes, from offset 33 to 57.
constexpr size_t kStreamHeader = kStreamCountSize + kObjectHeaderSize;

// With the body stored uncompressed, the stream length is the same in all three places it is
// written. A payload of 100 bytes gives 124 in each, and check_plaintext rejects a page where they
// differ. Bytes not set here, such as the flags at 39 and 40, stay zero.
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

// Checks the fixed plaintext layout from its first bytes (head, at least the prefix) and its
// whole length; reads only lengths, kind and id.
Result<SecureObjectLayout> check_plaintext(std::span<const uint8_t> head, uint64_t total_len) {
  // Every valid layout holds the whole prefix.
  if (total_len < kSecurePlaintextPrefix || head.size() < kSecurePlaintextPrefix ||
      head[0] != kEnvelopeVersion || head[1] != 1 || head[24] != kBodyMethodStored) {
    return std::unexpected(Error::corrupt_record());
  }
  // l is the stream length. It may be smaller than the space behind the headers, which leaves
  // trailing bytes for the caller to cut, but not larger. The subtraction cannot wrap, since
  // total_len covers at least the whole prefix.
  uint64_t l = crypto::load_u64(head.data() + 4);
  if (crypto::load_u64(head.data() + 16) != l || crypto::load_u64(head.data() + 25) != l ||
      l > total_len - kEnvelopeAndBodyHeader) {
    return std::unexpected(Error::corrupt_record());
  }
  auto stream = head.subspan(kEnvelopeAndBodyHeader);
  if (l < kStreamHeader || crypto::load_u32(stream.data()) != 1 || !is_object_kind(stream[4]) ||
      stream[5] != kObjectVersion || stream[6] != 0 || stream[7] != 0) {
    return std::unexpected(Error::corrupt_record());
  }
  SecureObjectLayout layout;
  layout.kind = stream[4];
  layout.id = crypto::load_u64(stream.data() + 8);
  layout.payload_len = crypto::load_u64(stream.data() + 16);
  if (layout.payload_len != l - kStreamHeader) return std::unexpected(Error::corrupt_record());
  return layout;
}

// The checks of encode_single_object_page_secure on a payload's length; the body length.
Result<uint32_t> secure_body_len(uint8_t kind, uint64_t payload_len) {
  if (is_key_directory_kind(kind)) return std::unexpected(Error::corrupt_record());
  // Tested before the sum below, which would wrap to a small number for a length near the top of
  // the 64-bit range.
  if (payload_len > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(Error::security_limit("page body is too large"));
  }
  // A payload of 100 bytes makes a body of 57 + 100 + 16 = 173 bytes.
  const uint64_t body_len = kSecurePlaintextPrefix + payload_len + file_format::kTagSize;
  // Refused before sealing: the sealed body could not fit the slot.
  if (body_len > kMaxSecureSealedBody) {
    return std::unexpected(Error::security_limit("page body exceeds physical page size"));
  }
  return static_cast<uint32_t>(body_len);
}

}  // namespace

// Returns the pages in the order of the requests, or an error and no pages when one request fails.
Result<std::vector<std::vector<uint8_t>>> encode_single_object_pages_gathered(
    const TarnelId& id, const page_api::SecureVec& page_key,
    std::span<const GatheredPageRequest> requests, SecretCheck check) {
  if (page_key.len() != kPageKeySize) return std::unexpected(Error::invalid_key());
  // Everything but the secrets is laid out before the access, which holds the heap lock.
  std::vector<std::vector<uint8_t>> pages;
  std::vector<uint32_t> body_lens;
  std::vector<page_api::SecureAllocation> windows;
  pages.reserve(requests.size());
  body_lens.reserve(requests.size());
  windows.push_back(*page_key.allocation());
  size_t piece_count = 0;
  for (const GatheredPageRequest& r : requests) {
    const GatheredPayload& payload = *r.payload;
    const uint64_t payload_len = payload.plain.size();
    auto body_len = secure_body_len(r.kind, payload_len);
    if (!body_len) return std::unexpected(body_len.error());
    // at is the end of the previous piece, so pieces have to be ascending and must not overlap. In
    // a payload of 100, a piece at 10 of length 20 moves at to 30; a next piece at 25 is refused,
    // one at 30 is taken.
    uint64_t at = 0;
    for (const SecurePiece& piece : payload.secrets) {
      const uint64_t len = piece.bytes->len();
      if (piece.offset < at || piece.offset > payload_len || len > payload_len - piece.offset) {
        return std::unexpected(Error::corrupt_record());
      }
      at = piece.offset + len;
      if (len != 0) windows.push_back(*piece.bytes->allocation());
    }
    piece_count = std::max(piece_count, payload.secrets.size());
    // Zero-filled to the full slot, so the bytes behind a short body are defined and carry nothing
    // left over from earlier memory.
    std::vector<uint8_t> page(kSecurePageSize, 0);
    auto prefix = plaintext_prefix(r.kind, r.object_id, payload_len);
    std::memcpy(page.data() + kPageHeaderSize, prefix.data(), prefix.size());
    if (payload_len != 0) {
      std::memcpy(page.data() + kPageHeaderSize + kSecurePlaintextPrefix, payload.plain.data(),
                  static_cast<size_t>(payload_len));
    }
    pages.push_back(std::move(page));
    body_lens.push_back(*body_len);
  }
  std::vector<crypto::AeadGatherPiece> pieces;
  pieces.reserve(piece_count);

  auto sealed = page_api::read_access([&](page_api::SecureReadAccess& access) -> Status {
    if (auto opened = access.open_windows(windows); !opened) {
      return std::unexpected(Error(opened.error()));
    }
    // Returns the view itself instead of a copy. Like the views of the pieces it is valid only
    // within this access, so neither may leave the lambda.
    auto key = page_key.with_bytes_in(access, [](std::span<const uint8_t> b) { return b; });
    if (!key) return std::unexpected(Error(key.error()));
    const std::span<const uint8_t, kPageKeySize> fixed_key(key->data(), kPageKeySize);
    for (size_t i = 0; i < requests.size(); ++i) {
      const GatheredPageRequest& r = requests[i];
      // clear keeps the capacity reserved for the largest request, so filling the list does not
      // allocate while the access holds the heap lock.
      pieces.clear();
      for (const SecurePiece& piece : r.payload->secrets) {
        auto view =
            piece.bytes->with_bytes_in(access, [](std::span<const uint8_t> b) { return b; });
        if (!view) return std::unexpected(Error(view.error()));
        if (check != nullptr) {
          if (auto ok = check(*view); !ok) return ok;
        }
        // Piece offsets count from the payload, the cipher's from the start of the plaintext:
        // offset 10 becomes 67.
        pieces.push_back(crypto::AeadGatherPiece{
            static_cast<size_t>(kSecurePlaintextPrefix + piece.offset), *view, true});
      }
      const uint32_t body_len = body_lens[i];
      uint8_t* body = pages[i].data() + kPageHeaderSize;
      const size_t plaintext_len = body_len - file_format::kTagSize;
      // The tag covers these values too, so a page whose header is given another offset, sequence
      // or length fails to open. body_len includes the tag, as it does in the header.
      auto aad = page_aad(id, r.page_offset, r.write_sequence, 0, body_len);
      auto nonce = seal_gather(fixed_key, aad, std::span<uint8_t>(body, plaintext_len), pieces,
                               std::span<uint8_t, kTagSize>(body + plaintext_len, kTagSize));
      if (!nonce) return std::unexpected(nonce.error());
      // Written last because the header carries the nonce that sealing has just drawn.
      write_page_header(pages[i].data(), {ProtectionMode::Sealed, r.page_offset, r.write_sequence,
                                          *nonce, body_len});
    }
    return {};
  });
  if (!sealed) return std::unexpected(sealed.error());
  return pages;
}

Result<std::vector<uint8_t>> encode_single_object_page_secure(const TarnelId& id,
                                                              uint64_t page_offset,
                                                              uint64_t write_sequence,
                                                              const page_api::SecureVec& page_key,
                                                              uint8_t kind, uint64_t object_id,
                                                              const page_api::SecureVec& payload) {
  // The whole payload is one secret piece: the cipher reads it where it lies.
  auto body_len = secure_body_len(kind, payload.len());
  if (!body_len) return std::unexpected(body_len.error());
  GatheredPayload gathered;
  // The zeros only set the payload length; the single piece covers them all with the secret.
  gathered.plain.resize(static_cast<size_t>(payload.len()));
  gathered.secrets.push_back(SecurePiece{0, &payload});
  const GatheredPageRequest request{page_offset, write_sequence, kind, object_id, &gathered};
  auto pages = encode_single_object_pages_gathered(
      id, page_key, std::span<const GatheredPageRequest>(&request, 1));
  if (!pages) return std::unexpected(pages.error());
  return std::move(pages->front());
}

Result<DecodedPage> decode_single_object_page_sealed(std::span<const uint8_t> page,
                                                     const TarnelId& id,
                                                     const page_api::SecureVec& page_key) {
  if (page.size() < kPageHeaderSize) return std::unexpected(Error::truncated());
  auto header = parse_page_header(page.first(kPageHeaderSize), page.size());
  if (!header) return std::unexpected(header.error());
  if (header->mode != ProtectionMode::Sealed) return std::unexpected(Error::corrupt_record());
  // Without this a body shorter than the tag would wrap the size of the ciphertext below.
  if (header->body_length < kTagSize) return std::unexpected(Error::corrupt_record());
  const auto body = page.subspan(kPageHeaderSize, header->body_length);
  const auto ciphertext = body.first(body.size() - kTagSize);
  const std::span<const uint8_t, kTagSize> tag(body.data() + ciphertext.size(), kTagSize);
  auto aad = page_aad(id, header->page_offset, header->write_sequence, 0, header->body_length);
  PageKey key;
  if (auto loaded = load_page_key(page_key, key); !loaded) return std::unexpected(loaded.error());

  // The prefix is not secret and is opened onto the stack; the payload is opened straight into
  // its own secure buffer. Nothing is written unless the tag verifies.
  std::array<uint8_t, kSecurePlaintextPrefix> head{};
  // A ciphertext of 40 bytes fills only part of head and leaves none for rest; check_plaintext
  // then refuses it, even with a valid tag.
  const size_t head_len = std::min(ciphertext.size(), head.size());
  bool opened = false;
  auto rest =
      page_api::SecureVec::try_filled(ciphertext.size() - head_len, [&](std::span<uint8_t> out) {
        opened = crypto::aead_open_split(std::as_const(key).span(), header->nonce, aad, ciphertext,
                                         tag, std::span(head).first(head_len), out)
                     .has_value();
      });
  if (!rest) return std::unexpected(Error(rest.error()));
  // rest reports trouble with secure memory, opened a tag that does not verify; the prefix is
  // judged only after both.
  if (!opened) return std::unexpected(Error::invalid_key());
  auto layout = check_plaintext(std::span(head).first(head_len), ciphertext.size());
  page_api::wipe_bytes(head.data(), head.size());
  if (!layout) return std::unexpected(layout.error());
  // The payload fills the rest but for bytes a foreign writer may have left after it.
  if (layout->payload_len < rest->len()) {
    // payload_len cannot exceed the rest, because check_plaintext bounded the stream. With 160
    // bytes of ciphertext the rest is 103, and a payload of 100 loses the last 3.
    if (auto cut = page_buffer::truncate(*rest, layout->payload_len); !cut) {
      return std::unexpected(cut.error());
    }
  }
  DecodedPage decoded;
  decoded.page_offset = header->page_offset;
  decoded.write_sequence = header->write_sequence;
  decoded.objects.push_back(PageObject{PagePayload(std::move(*rest)), layout->id, layout->kind});
  return decoded;
}

Result<DecodedPage> decode_single_object_page_secure(page_api::SecureVec page, const TarnelId& id,
                                                     const page_api::SecureVec& page_key) {
  // A sealed page is not secret: it is opened from an ordinary copy.
  auto sealed = page_buffer::with_bytes(page, [](std::span<const uint8_t> bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  });
  if (!sealed) return std::unexpected(sealed.error());
  return decode_single_object_page_sealed(*sealed, id, page_key);
}

// Decrypts the first 41 bytes without verifying the tag, so true is a hint that sends the page to
// secure decoding, not proof of what it is. A wrong key gives noise that is very unlikely to match
// so many fixed fields.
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
  auto decoded = decode_single_object_page_sealed(bytes, id, page_key);
  if (!decoded) return std::nullopt;
  const PageObject& o = decoded->objects.front();
  // Checked again here because looks_like_secure_node_page reads the kind without verifying the
  // tag.
  if (!is_secure_node_kind(o.kind)) return std::nullopt;
  // Only the label, id and length are handed out; the payload is released with decoded and does
  // not leave secure memory.
  return ObjectInspection{object_kind_label(o.kind), o.id, o.payload.len()};
}

}  // namespace tarnel::file_format
