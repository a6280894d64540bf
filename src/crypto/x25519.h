#pragma once

// X25519 key agreement.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace tarnel::crypto {

inline constexpr size_t kX25519KeySize = 32;

[[nodiscard]] CryptoResult<void> x25519_public_key(std::span<const uint8_t, 32> secret,
                                                   std::span<uint8_t, 32> public_out) noexcept;

// Refuses an all-zero shared secret (low-order point) with InvalidKey.
[[nodiscard]] CryptoResult<void> x25519(std::span<const uint8_t, 32> secret,
                                        std::span<const uint8_t, 32> peer_public,
                                        std::span<uint8_t, 32> shared_out) noexcept;

}  // namespace tarnel::crypto
