#pragma once

// Base64 of secret bytes, converted in place inside the caller's buffer so that no secret byte
// is ever copied to ordinary memory. The character mapping is arithmetic, without a table
// indexed by the secret.

#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "crypto/base64.h"
#include "crypto/crypto_error.h"
#include "page_api/error.h"
#include "page_api/secure_vec.h"

namespace tarnel::crypto {

// The text length of n bytes: 4 * ceil(n / 3) with padding, ceil(4n / 3) without.
uint64_t base64_encoded_length(uint64_t n, Base64Variant v) noexcept;

// Writes the text of `in` to `out`, which must be exactly base64_encoded_length long and must
// not overlap `in`; false, with nothing written, otherwise.
[[nodiscard]] bool base64_encode_into(std::span<const uint8_t> in, std::span<uint8_t> out,
                                      Base64Variant v) noexcept;

// Decodes the text held in `buffer` into bytes at its front and returns their count; writing
// never overtakes reading. With padding the length must be a multiple of four and "=" may
// stand only in the last one or two places; without, "=" is refused and so is a length of
// 4k + 1. Characters of the other alphabet and white space are refused (InvalidEncoding).
// Unlike base64_decode, the bits left over in the last character are not checked. On failure
// the buffer holds partly decoded bytes; its owner wipes it.
[[nodiscard]] CryptoResult<uint64_t> base64_decode_in_place(std::span<uint8_t> buffer,
                                                            Base64Variant v) noexcept;

// A step on secure bytes fails in secure memory or in the codec.
using SecureCodecError = std::variant<page_api::Error, CryptoError>;

// Turns the bytes of `buffer` into their text in the same buffer: the buffer grows by the
// text's length, the bytes move behind the room, are encoded to the front, and the room they
// leave is zeroed and cut off.
[[nodiscard]] std::expected<void, SecureCodecError> base64_encode_secure(
    page_api::SecureVec& buffer, Base64Variant v);

}  // namespace tarnel::crypto
