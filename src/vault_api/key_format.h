#pragma once

// The key text formats.

#include <cstdint>

namespace tarnel::vault {

enum class KeyFormat : uint8_t { Pem = 0, Jwk = 1, Jwks = 2, RawHex = 3 };

}  // namespace tarnel::vault
