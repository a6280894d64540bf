#pragma once

// Random bytes from the system entropy source.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace tarnel::crypto {

// Fills out from the system entropy source (getentropy, in requests of at most 256 bytes).
[[nodiscard]] CryptoResult<void> fill_random(std::span<uint8_t> out) noexcept;

}  // namespace tarnel::crypto
