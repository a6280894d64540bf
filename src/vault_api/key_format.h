#pragma once

// The key text formats, and the in-place hex steps of the private key texts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "page_api/secure_vec.h"
#include "tarnel_api/model/error.h"

namespace tarnel::vault {

// How a key is written as text. The values are stable.
enum class KeyFormat : uint8_t {
  Pem = 0,     // armour around a JSON Web Key
  Jwk = 1,     // one JSON Web Key
  Jwks = 2,    // a JSON Web Key Set holding one key
  RawHex = 3,  // the key record as hex
};

// "pem", "tarnel", "tarnel-pem", "jwk", "jwks", "raw", "hex", "raw-hex", compared byte for
// byte; anything else is InvalidInput "unsupported key format: {name}".
[[nodiscard]] Result<KeyFormat> key_format_from_name(std::string_view name);

// Decodes the hex text filling `buffer` (secret bytes, in a secure buffer's mutable access)
// into its first half and zeroes the rest; returns the decoded length. InvalidKeyMaterial
// "hex key has an odd number of digits" or "hex key contains non-hex byte 0x{byte}"; the
// bytes already written then stay for the buffer's owner to wipe.
[[nodiscard]] Result<size_t> hex_decode_in_place(std::span<uint8_t> buffer);

// Takes a secure buffer of bytes and returns it holding their lower-case hex digits,
// converted in place; only secure-memory failures.
[[nodiscard]] Result<page_api::SecureVec> hex_encode_secret(page_api::SecureVec buffer);

}  // namespace tarnel::vault
