/*
 * Derives page keys from content keys by hashing, and encrypts or decrypts page bytes with them
 * under an authenticated cipher. Sealing draws a random nonce, runs the cipher and hands the nonce
 * back; it is not stored with the ciphertext, so the caller has to keep it. Opening needs that
 * nonce again, along with the same key, the same associated data and the 16-byte tag. The
 * functions keep no state between calls.
 */
#include "tarnel_api/file_format/page_seal.h"

#include <cstring>

#include "crypto/aead.h"
#include "crypto/random.h"
#include "page_api/wipe.h"

namespace tarnel::file_format {
namespace {

// Shifting fixes the byte order whatever the host's: 0x0102 is written as 02 01 followed by six
// zero bytes.
void put_u64_le(uint8_t* out, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::span<const uint8_t> label_bytes(std::string_view label) noexcept {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

// Runs before the cipher in each sealing function, so a failed draw returns an I/O error while the
// caller's data is still unencrypted.
Result<Nonce> fresh_nonce() {
  Nonce nonce{};
  if (auto drawn = crypto::fill_random(nonce); !drawn) {
    return std::unexpected(Error::io(std::string(crypto::message(drawn.error()))));
  }
  return nonce;
}

Error encryption_failed() {
  return Error::security_limit("encryption failed");
}

}  // namespace

Checksum strong_checksum(std::span<const uint8_t> data) noexcept {
  crypto::Sha256 hash;
  uint8_t len[8];
  put_u64_le(len, data.size());
  hash.update(label_bytes(kStrongChecksumLabel));
  hash.update(len);
  hash.update(data);
  return hash.finish();
}

// The label has to differ from that of strong_checksum: with a shared label the public checksum of
// a content key would be its page key.
void derive_content_key(std::span<const uint8_t> content_key,
                        std::span<uint8_t, kPageKeySize> page_key_out) noexcept {
  crypto::Sha256 hash;
  uint8_t len[8];
  put_u64_le(len, content_key.size());
  hash.update(label_bytes(kPageKeyLabel));
  hash.update(len);
  hash.update(content_key);
  auto digest = hash.finish();
  std::memcpy(page_key_out.data(), digest.data(), kPageKeySize);
  // The digest is the page key itself, so the local copy is wiped once it has been copied out.
  page_api::wipe_bytes(digest.data(), digest.size());
}

// The derived key sits in key only until it is copied into secure memory; the destructor wipes it
// on the error returns as well.
Result<page_api::SecureVec> derive_page_key_secure(const page_api::SecureVec& content_key) {
  PageKey key;
  auto read = content_key.with_bytes(
      [&](std::span<const uint8_t> bytes) { derive_content_key(bytes, key.span()); });
  if (!read) return std::unexpected(Error(read.error()));
  auto secure = page_api::SecureVec::try_from_slice(key.span());
  if (!secure) return std::unexpected(Error(secure.error()));
  return std::move(*secure);
}

Status load_page_key(const page_api::SecureVec& page_key, PageKey& out) {
  // Checked before the copy, which reads exactly kPageKeySize bytes and would run past the end of
  // a shorter key.
  if (page_key.len() != kPageKeySize) return std::unexpected(Error::invalid_key());
  auto read = page_key.with_bytes([&](std::span<const uint8_t> bytes) {
    std::memcpy(out.span().data(), bytes.data(), kPageKeySize);
  });
  if (!read) return std::unexpected(Error(read.error()));
  return {};
}

// The nonce is drawn here rather than passed in, so a caller cannot reuse one by mistake. A nonce
// repeated under the same key would break the secrecy of both messages.
Result<Nonce> seal_in_place(std::span<const uint8_t, kPageKeySize> page_key,
                            std::span<const uint8_t> aad, std::span<uint8_t> data,
                            std::span<uint8_t, kTagSize> tag_out) {
  auto nonce = fresh_nonce();
  if (!nonce) return nonce;
  if (!crypto::aead_seal_in_place(page_key, *nonce, aad, data, tag_out)) {
    return std::unexpected(encryption_failed());
  }
  return nonce;
}

Result<Nonce> seal_gather(std::span<const uint8_t, kPageKeySize> page_key,
                          std::span<const uint8_t> aad, std::span<uint8_t> data,
                          std::span<const crypto::AeadGatherPiece> pieces,
                          std::span<uint8_t, kTagSize> tag_out) {
  auto nonce = fresh_nonce();
  if (!nonce) return nonce;
  if (!crypto::aead_seal_gather(page_key, *nonce, aad, data, pieces, tag_out)) {
    return std::unexpected(encryption_failed());
  }
  return nonce;
}

Status open_in_place(std::span<const uint8_t, kPageKeySize> page_key,
                     std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
                     std::span<uint8_t> data, std::span<const uint8_t, kTagSize> tag) {
  // A wrong key, altered associated data and damaged bytes all end in the same error, since a
  // failed tag does not tell which it was.
  if (!crypto::aead_open_in_place(page_key, nonce, aad, data, tag)) {
    return std::unexpected(Error::invalid_key());
  }
  return {};
}

Status open_into(std::span<const uint8_t, kPageKeySize> page_key,
                 std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> ciphertext, std::span<const uint8_t, kTagSize> tag,
                 std::span<uint8_t> plaintext_out) {
  auto opened = crypto::aead_open(page_key, nonce, aad, ciphertext, tag, plaintext_out);
  if (!opened) {
    // Sizes that do not match are malformed input, as a nonce of the wrong size is.
    if (opened.error() == crypto::CryptoError::InvalidLength) {
      return std::unexpected(Error::corrupt_record());
    }
    return std::unexpected(Error::invalid_key());
  }
  return {};
}

Result<SealedBytes> seal_with_random_nonce(std::span<const uint8_t> plaintext,
                                           std::span<const uint8_t> content_key,
                                           std::span<const uint8_t> aad) {
  PageKey key;
  derive_content_key(content_key, key.span());
  SealedBytes out;
  // Ciphertext is as long as its plaintext, so 100 bytes of plaintext give 116 bytes, with the tag
  // at offset 100.
  out.sealed.resize(plaintext.size() + kTagSize);
  // memcpy must not be given a null pointer, even for zero bytes, and an empty span may hold one.
  if (!plaintext.empty()) std::memcpy(out.sealed.data(), plaintext.data(), plaintext.size());
  std::span<uint8_t> data(out.sealed.data(), plaintext.size());
  std::span<uint8_t, kTagSize> tag(out.sealed.data() + plaintext.size(), kTagSize);
  auto nonce = seal_in_place(key.span(), aad, data, tag);
  if (!nonce) {
    // After a failure the vector may still hold the plaintext copy, and freeing a vector does not
    // clear it.
    page_api::wipe_bytes(out.sealed.data(), out.sealed.size());
    return std::unexpected(nonce.error());
  }
  out.nonce = *nonce;
  return out;
}

Result<page_api::ZeroizingBuffer> open_with_nonce(std::span<const uint8_t> sealed,
                                                  std::span<const uint8_t> content_key,
                                                  std::span<const uint8_t> nonce,
                                                  std::span<const uint8_t> aad) {
  if (nonce.size() != kNonceSize) return std::unexpected(Error::corrupt_record());
  // Has to come before the subtraction below, which would wrap for fewer than 16 bytes. Exactly 16
  // bytes is the sealed form of an empty plaintext.
  if (sealed.size() < kTagSize) return std::unexpected(Error::invalid_key());
  PageKey key;
  derive_content_key(content_key, key.span());
  size_t len = sealed.size() - kTagSize;
  // Decrypted straight from sealed: no copy of the ciphertext, no fill of the buffer first.
  auto out = page_api::ZeroizingBuffer::uninitialized(len);
  std::span<const uint8_t, kTagSize> tag(sealed.data() + len, kTagSize);
  auto opened =
      open_into(key.span(), std::span<const uint8_t, kNonceSize>(nonce.data(), kNonceSize), aad,
                sealed.first(len), tag, out.span());
  if (!opened) return std::unexpected(opened.error());
  return out;
}

Result<Nonce> seal_with_content_key_secure(page_api::SecureVec& buffer,
                                           std::span<const uint8_t, kPageKeySize> page_key,
                                           std::span<const uint8_t> aad) {
  auto nonce = fresh_nonce();
  if (!nonce) return nonce;
  std::array<uint8_t, kTagSize> tag{};
  bool sealed = true;
  // An empty buffer is sealed without a write access and still gets a tag over aad, so it grows
  // from 0 to 16 bytes.
  if (buffer.empty()) {
    sealed = crypto::aead_seal_in_place(page_key, *nonce, aad, {}, tag).has_value();
  } else {
    auto mutated = buffer.with_mut_bytes([&](std::span<uint8_t> bytes) {
      sealed = crypto::aead_seal_in_place(page_key, *nonce, aad, bytes, tag).has_value();
    });
    if (!mutated) return std::unexpected(Error(mutated.error()));
  }
  if (!sealed) return std::unexpected(encryption_failed());
  // Appended after the write access has ended, because growing the buffer inside it would change
  // the storage that bytes refers to.
  if (auto grown = buffer.try_extend_from_slice(tag); !grown) {
    return std::unexpected(Error(grown.error()));
  }
  return nonce;
}

Result<Nonce> seal_with_content_key_secure(page_api::SecureVec& buffer,
                                           const page_api::SecureVec& page_key,
                                           std::span<const uint8_t> aad) {
  PageKey key;
  if (auto loaded = load_page_key(page_key, key); !loaded) return std::unexpected(loaded.error());
  // as_const selects the const span(), whose type is that of the raw-key overload, so the call
  // goes there and not back into this function.
  return seal_with_content_key_secure(buffer, std::as_const(key).span(), aad);
}

Status open_with_content_key_secure(page_api::SecureVec& buffer,
                                    std::span<const uint8_t, kPageKeySize> page_key,
                                    std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  if (nonce.size() != kNonceSize || buffer.len() < kTagSize) {
    return std::unexpected(Error::corrupt_record());
  }
  std::span<const uint8_t, kNonceSize> fixed_nonce(nonce.data(), kNonceSize);
  bool opened = false;
  auto mutated = buffer.with_mut_bytes([&](std::span<uint8_t> bytes) {
    size_t len = bytes.size() - kTagSize;
    // The tag is copied out before the cipher rewrites the bytes in front of it. A buffer of 116
    // bytes splits into 100 of ciphertext and 16 of tag.
    std::array<uint8_t, kTagSize> tag{};
    std::memcpy(tag.data(), bytes.data() + len, kTagSize);
    opened =
        crypto::aead_open_in_place(page_key, fixed_nonce, aad, bytes.first(len), tag).has_value();
  });
  if (!mutated) return std::unexpected(Error(mutated.error()));
  if (!opened) return std::unexpected(Error::invalid_key());
  if (auto cut = buffer.truncate(buffer.len() - kTagSize); !cut) {
    return std::unexpected(Error(cut.error()));
  }
  return {};
}

Status open_with_content_key_secure(page_api::SecureVec& buffer,
                                    const page_api::SecureVec& page_key,
                                    std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  // The raw-key overload makes the same checks; made here first, they report a malformed record as
  // such even when page_key has the wrong length.
  if (nonce.size() != kNonceSize || buffer.len() < kTagSize) {
    return std::unexpected(Error::corrupt_record());
  }
  PageKey key;
  if (auto loaded = load_page_key(page_key, key); !loaded) return std::unexpected(loaded.error());
  return open_with_content_key_secure(buffer, std::as_const(key).span(), nonce, aad);
}

}  // namespace tarnel::file_format
