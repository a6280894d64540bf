#pragma once

// HKDF-SHA256 key derivation.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace tarnel::crypto {

// HKDF-SHA256 (extract then expand). out.size() is at most 255 * 32, else InvalidLength;
// an empty salt means the hash-length zero salt.
[[nodiscard]] CryptoResult<void> hkdf_sha256(std::span<const uint8_t> ikm,
                                             std::span<const uint8_t> salt,
                                             std::span<const uint8_t> info,
                                             std::span<uint8_t> out) noexcept;

}  // namespace tarnel::crypto
