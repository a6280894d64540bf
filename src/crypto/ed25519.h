#pragma once

// Ed25519 keys, signing and strict verification.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace tarnel::crypto {

inline constexpr size_t kEd25519SeedSize = 32, kEd25519PublicKeySize = 32,
                        kEd25519SignatureSize = 64;

[[nodiscard]] CryptoResult<void> ed25519_public_key(std::span<const uint8_t, 32> seed,
                                                    std::span<uint8_t, 32> public_out) noexcept;

[[nodiscard]] CryptoResult<void> ed25519_sign(std::span<const uint8_t, 32> seed,
                                              std::span<const uint8_t> message,
                                              std::span<uint8_t, 64> signature_out) noexcept;

// Strict verification: canonical encodings only, small-order keys and points refused. A
// signature of any length other than 64 bytes does not verify.
bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) noexcept;

}  // namespace tarnel::crypto
