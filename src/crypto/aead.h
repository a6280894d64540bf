#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace tarnel::crypto {

// ChaCha20-Poly1305 in its IETF form: 32-byte key, 12-byte nonce, 16-byte detached tag.
inline constexpr size_t kAeadKeySize = 32, kAeadNonceSize = 12, kAeadTagSize = 16;

// Encrypts data in place and writes the tag over aad and ciphertext.
CryptoResult<void> aead_seal_in_place(std::span<const uint8_t, kAeadKeySize> key,
                                      std::span<const uint8_t, kAeadNonceSize> nonce,
                                      std::span<const uint8_t> aad, std::span<uint8_t> data,
                                      std::span<uint8_t, kAeadTagSize> tag_out) noexcept;

// Verifies the tag before any plaintext is written; on failure data is unchanged
// (AuthenticationFailed).
CryptoResult<void> aead_open_in_place(std::span<const uint8_t, kAeadKeySize> key,
                                      std::span<const uint8_t, kAeadNonceSize> nonce,
                                      std::span<const uint8_t> aad, std::span<uint8_t> data,
                                      std::span<const uint8_t, kAeadTagSize> tag) noexcept;

// The same guarantees out of place: the tag is verified over ciphertext first, and only then
// is ciphertext decrypted into plaintext_out, which must be as long (InvalidLength) and may be
// the same memory but must not overlap it otherwise. Nothing is written unless the tag
// verifies.
CryptoResult<void> aead_open(std::span<const uint8_t, kAeadKeySize> key,
                             std::span<const uint8_t, kAeadNonceSize> nonce,
                             std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
                             std::span<const uint8_t, kAeadTagSize> tag,
                             std::span<uint8_t> plaintext_out) noexcept;

}  // namespace tarnel::crypto
