#pragma once

// Base64 encoding and decoding in the standard and URL-safe alphabets.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto_error.h"

namespace tarnel::crypto {

// Standard (+/) and URL-safe (-_) alphabets, with or without '=' padding.
enum class Base64Variant { Standard, StandardNoPadding, UrlSafe, UrlSafeNoPadding };

std::string base64_encode(std::span<const uint8_t> data, Base64Variant v);

// Strict: no whitespace, no characters of the other alphabet, padding exactly as the variant
// has it, and no set bits in the unused tail of the last character (InvalidEncoding).
[[nodiscard]] CryptoResult<std::vector<uint8_t>> base64_decode(std::string_view text,
                                                               Base64Variant v);

}  // namespace tarnel::crypto
