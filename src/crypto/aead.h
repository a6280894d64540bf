#pragma once

// ChaCha20-Poly1305 sealing and opening, in place or gathered from pieces.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace tarnel::crypto {

// ChaCha20-Poly1305 in its IETF form: 32-byte key, 12-byte nonce, 16-byte detached tag.
inline constexpr size_t kAeadKeySize = 32, kAeadNonceSize = 12, kAeadTagSize = 16;

// Encrypts data in place and writes the tag over aad and ciphertext.
[[nodiscard]] CryptoResult<void> aead_seal_in_place(
    std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kAeadNonceSize> nonce,
    std::span<const uint8_t> aad, std::span<uint8_t> data,
    std::span<uint8_t, kAeadTagSize> tag_out) noexcept;

// Plaintext that lies elsewhere: its ciphertext goes to data[offset, offset + bytes.size()).
// A secret piece is read only by the cipher: none of its plaintext is copied into data first.
struct AeadGatherPiece {
  size_t offset = 0;
  std::span<const uint8_t> bytes;
  bool secret = false;
};

// Like aead_seal_in_place, with the plaintext of each piece read from where it lies instead
// of from data (which saves copying it in first); the rest of data holds plaintext. Pieces
// are in offset order, inside data, apart from each other, and must not overlap data.
[[nodiscard]] CryptoResult<void> aead_seal_gather(
    std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kAeadNonceSize> nonce,
    std::span<const uint8_t> aad, std::span<uint8_t> data, std::span<const AeadGatherPiece> pieces,
    std::span<uint8_t, kAeadTagSize> tag_out) noexcept;

// Verifies the tag before any plaintext is written; on failure data is unchanged
// (AuthenticationFailed).
[[nodiscard]] CryptoResult<void> aead_open_in_place(
    std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kAeadNonceSize> nonce,
    std::span<const uint8_t> aad, std::span<uint8_t> data,
    std::span<const uint8_t, kAeadTagSize> tag) noexcept;

// The same guarantees out of place: the tag is verified over ciphertext first, and only then
// is ciphertext decrypted into plaintext_out, which must be as long (InvalidLength) and may be
// the same memory but must not overlap it otherwise. Nothing is written unless the tag
// verifies.
[[nodiscard]] CryptoResult<void> aead_open(std::span<const uint8_t, kAeadKeySize> key,
                                           std::span<const uint8_t, kAeadNonceSize> nonce,
                                           std::span<const uint8_t> aad,
                                           std::span<const uint8_t> ciphertext,
                                           std::span<const uint8_t, kAeadTagSize> tag,
                                           std::span<uint8_t> plaintext_out) noexcept;

// aead_open with the plaintext's first head_out.size() bytes going to head_out and the rest to
// rest_out (each the same memory as its part of ciphertext, or apart from it): a header that
// is not secret can be read in ordinary memory and the secret body written straight into
// secure memory.
[[nodiscard]] CryptoResult<void> aead_open_split(std::span<const uint8_t, kAeadKeySize> key,
                                                 std::span<const uint8_t, kAeadNonceSize> nonce,
                                                 std::span<const uint8_t> aad,
                                                 std::span<const uint8_t> ciphertext,
                                                 std::span<const uint8_t, kAeadTagSize> tag,
                                                 std::span<uint8_t> head_out,
                                                 std::span<uint8_t> rest_out) noexcept;

// The first bytes of a ciphertext decrypted without looking at the tag: for reading the shape
// of a sealed message to choose how to open it, never as plaintext to trust or keep. Opening
// it afterwards checks the tag over all of it.
[[nodiscard]] CryptoResult<void> aead_peek(std::span<const uint8_t, kAeadKeySize> key,
                                           std::span<const uint8_t, kAeadNonceSize> nonce,
                                           std::span<const uint8_t> ciphertext,
                                           std::span<uint8_t> plaintext_out) noexcept;

}  // namespace tarnel::crypto
