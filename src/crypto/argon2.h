#pragma once

// Argon2id password hashing with the system's fixed parameters.

#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace tarnel::crypto {

// Argon2id, version 0x13. The defaults are the system's fixed parameters: 64 MiB, 3 passes,
// 1 lane (with a 32-byte output chosen by the caller).
struct Argon2Params {
  uint32_t memory_kib = 65536;
  uint32_t passes = 3;
  uint32_t lanes = 1;
};

inline constexpr size_t kArgon2OutputSize = 32;

// Parameters outside libargon2's ranges (salt under 8 bytes, output under 4, too little
// memory for the lanes) give InvalidLength; an allocation failure gives Internal.
[[nodiscard]] CryptoResult<void> argon2id(std::span<const uint8_t> password,
                                          std::span<const uint8_t> salt, std::span<uint8_t> out,
                                          const Argon2Params& params = {},
                                          std::span<const uint8_t> secret = {},
                                          std::span<const uint8_t> associated_data = {}) noexcept;

namespace argon2_detail {
// The same through libsodium (16-byte salts, one lane) or libargon2 only, never the AVX2
// filling: for the tests that hold both to the same vectors.
[[nodiscard]] CryptoResult<void> argon2id_library(
    std::span<const uint8_t> password, std::span<const uint8_t> salt, std::span<uint8_t> out,
    const Argon2Params& params = {}, std::span<const uint8_t> secret = {},
    std::span<const uint8_t> associated_data = {}) noexcept;
}  // namespace argon2_detail

}  // namespace tarnel::crypto
