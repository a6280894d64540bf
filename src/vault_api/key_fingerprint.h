#pragma once

// Key fingerprints: the 16 bytes that identify a contact public key to people, and their
// texts: hex pairs (all 128 bits), a 96-bit Crockford base32 code in five groups of four
// symbols, and the code's spoken reading.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/model/error.h"

namespace tarnel::vault {

inline constexpr size_t kFingerprintSize = 16;
inline constexpr size_t kCrockfordBytes = 12;  // the 96 bits of the code
inline constexpr size_t kCrockfordSymbols = 20;
using Fingerprint = std::array<uint8_t, kFingerprintSize>;
using CrockfordBits = std::array<uint8_t, kCrockfordBytes>;

// Fixed forever: hashed in front of the key record, so that no other digest of the system over
// the same record equals a fingerprint.
inline constexpr std::string_view kKeyFingerprintLabel = "tarnel-v1-key-fingerprint/";
static_assert(kKeyFingerprintLabel.size() == 26);

// The first 16 bytes of SHA-256 over the label and the data (no length field).
Fingerprint fingerprint_bytes(std::span<const uint8_t> data) noexcept;
// The fingerprint of the key's public record.
Fingerprint public_key_fingerprint(const keys::ContactPublicKey& key);

// Each byte as two lower-case digits, pairs joined by one space: 3n - 1 characters.
std::string format_fingerprint_hex_pairs(std::span<const uint8_t> bytes);
// Space, tab, line feed, form feed, carriage return, "-" and ":" are dropped wherever they
// stand; the rest must be exactly 16 bytes of hex digits of either case.
[[nodiscard]] Result<Fingerprint> decode_fingerprint_hex(std::string_view text);

// The first 12 bytes (at least 12 are needed) as 20 symbols "xxxx-xxxx-xxxx-xxxx-xxxx"; the
// last symbol carries one bit and four zero bits, so it is always 0 or g.
[[nodiscard]] Result<std::string> format_fingerprint_crockford_96(std::span<const uint8_t> bytes);
// Reads a code leniently: either case, O for 0, I and L for 1, and space, tab, line feed,
// form feed, carriage return, "-" and "_" passed over.
[[nodiscard]] Result<CrockfordBits> decode_fingerprint_crockford_96(std::string_view text);
// The words of a code's symbols, " " within a group and " - " between groups; characters
// without a word (upper case, i, l, o, u, anything else) are dropped.
std::string format_fingerprint_crockford_96_reading(std::string_view code);

}  // namespace tarnel::vault
