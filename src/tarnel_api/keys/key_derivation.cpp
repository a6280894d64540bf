/*
 * Turns a password and salt into a 32-byte Argon2id key and seals or opens a content key with it.
 * Wrapping starts from the password or from a key derived earlier, and both routes end in
 * password_wrap_with_key; unwrapping derives the key again from a password in secure memory. The
 * sealed form is the ciphertext followed by its tag. It carries no salt, so the caller has to keep
 * the salt and pass the same one to unwrap.
 */
#include "tarnel_api/keys/key_derivation.h"

#include <string.h>

#include <array>

#include "crypto/aead.h"
#include "crypto/argon2.h"
#include "page_api/wipe.h"

namespace tarnel::keys {

namespace {

// With a constant nonce, one password key must not seal two different content keys, since ChaCha20
// would then repeat its keystream. A new salt for each wrap gives a new key and keeps this rule.
constexpr std::array<uint8_t, crypto::kAeadNonceSize> kZeroNonce{};

// The wrapping key spans of a derived password key.
std::span<const uint8_t, kPasswordKeySize> key_span(const page_api::ZeroizingBuffer& key) {
  // The fixed extent is not checked against the buffer, so it must hold 32 bytes;
  // password_wrap_with_key tests this for keys handed in by its callers.
  return std::span<const uint8_t, kPasswordKeySize>(key.data(), kPasswordKeySize);
}

}  // namespace

Result<page_api::ZeroizingBuffer> derive_key_from_password_bytes(std::span<const uint8_t> password,
                                                                 std::span<const uint8_t> salt) {
  if (salt.size() < kMinSaltSize) {
    return std::unexpected(Error::invalid_input("Argon2id salt must be at least 16 bytes"));
  }
  page_api::ZeroizingBuffer key(kPasswordKeySize);
  if (!crypto::argon2id(password, salt, key.span())) return std::unexpected(Error::invalid_key());
  return key;
}

Result<page_api::ZeroizingBuffer> derive_key_from_password(const page_api::SecureString& password,
                                                           std::span<const uint8_t> salt) {
  // Tested before the read access opens, so a short salt takes neither the lock nor any hashing.
  if (salt.size() < kMinSaltSize) {
    return std::unexpected(Error::invalid_input("Argon2id salt must be at least 16 bytes"));
  }
  // The read access, and with it the heap lock, spans only the prehash of the password: the
  // filling of 64 MiB needs nothing of it, and other threads' secrets need not wait for it.
  auto begun = password.bytes().with_bytes([&](std::span<const uint8_t> bytes) {
    return crypto::argon2id_begin(bytes, salt, kPasswordKeySize);
  });
  // Two outcomes are nested here: the outer one fails when the password's memory cannot be read,
  // the inner one when Argon2id could not begin.
  if (!begun) return std::unexpected(Error(begun.error()));
  if (!*begun) return std::unexpected(Error::invalid_key());
  page_api::ZeroizingBuffer key(kPasswordKeySize);
  if (!crypto::argon2id_finish(**begun, key.span())) return std::unexpected(Error::invalid_key());
  return key;
}

Result<std::vector<uint8_t>> password_wrap(std::span<const uint8_t> password,
                                           std::span<const uint8_t> salt,
                                           std::span<const uint8_t> content_key) {
  auto key = derive_key_from_password_bytes(password, salt);
  if (!key) return std::unexpected(key.error());
  return password_wrap_with_key(*key, content_key);
}

Result<std::vector<uint8_t>> password_wrap_with_key(const page_api::ZeroizingBuffer& password_key,
                                                    std::span<const uint8_t> content_key) {
  if (password_key.size() != kPasswordKeySize) return std::unexpected(Error::invalid_key());
  const auto& key = password_key;
  // For a 32-byte content key this is 48 bytes: 0 to 31 are encrypted where they lie and 32 to 47
  // receive the tag.
  std::vector<uint8_t> out(content_key.size() + kAeadOverhead);
  std::memcpy(out.data(), content_key.data(), content_key.size());
  auto body = std::span<uint8_t>(out.data(), content_key.size());
  auto tag = std::span<uint8_t, crypto::kAeadTagSize>(out.data() + content_key.size(),
                                                      crypto::kAeadTagSize);
  if (!crypto::aead_seal_in_place(key_span(key), kZeroNonce, {}, body, tag)) {
    // After a failed seal the vector may still hold the plain content key, and a vector does not
    // wipe itself when freed.
    page_api::wipe_bytes(out.data(), out.size());
    return std::unexpected(Error::invalid_key());
  }
  return out;
}

Result<page_api::SecureVec> password_unwrap(const page_api::SecureString& password,
                                            std::span<const uint8_t> salt,
                                            std::span<const uint8_t> wrapped) {
  auto key = derive_key_from_password(password, salt);
  if (!key) return std::unexpected(key.error());
  // A shorter input would make the unsigned subtraction below wrap around to a huge length.
  // Exactly 16 bytes passes and means an empty body with just a tag.
  if (wrapped.size() < kAeadOverhead) return std::unexpected(Error::invalid_key());
  size_t body_len = wrapped.size() - kAeadOverhead;
  // Opening works in place, so it runs on a copy that wipes itself, and the caller's wrapped bytes
  // stay unchanged.
  page_api::ZeroizingBuffer plain(wrapped.first(body_len));
  auto tag = std::span<const uint8_t, crypto::kAeadTagSize>(wrapped.data() + body_len,
                                                            crypto::kAeadTagSize);
  if (!crypto::aead_open_in_place(key_span(*key), kZeroNonce, {}, plain.span(), tag)) {
    return std::unexpected(Error::invalid_key());
  }
  auto secure = page_api::SecureVec::try_from_slice(plain.span());
  if (!secure) return std::unexpected(Error(secure.error()));
  return std::move(*secure);
}

}  // namespace tarnel::keys
