#pragma once

// Hex text: lower-case digits out, either case in, two digits per byte with the high four bits
// first, no separators and no prefix. The allocating pair works on ordinary memory; the
// in-place members convert secret bytes inside their own (secure) buffer, so that no copy of
// them ever reaches ordinary memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto_error.h"
#include "page_api/error.h"
#include "page_api/secure_vec.h"

namespace tarnel::crypto::hex {

// The text of decode_hex's one error; callers turn it into their own messages.
inline constexpr std::string_view kInvalidHexText = "invalid hex";

// 2n lower-case digits; the empty text for no bytes.
std::string encode_hex(std::span<const uint8_t> bytes);

// InvalidEncoding for an odd length or any byte that is not a hex digit of either case (white
// space, a sign, a "0x" prefix); no partial result.
[[nodiscard]] CryptoResult<std::vector<uint8_t>> decode_hex(std::string_view text);

// The value of one hex digit of either case, or -1.
int hex_digit_value(uint8_t c) noexcept;

// Why an in-place step stopped.
struct HexFault {
  enum class Kind : uint8_t { OddLength, NotHexDigit, SecureMemory };
  Kind kind;
  uint8_t byte = 0;             // NotHexDigit: the first byte that is no hex digit
  page_api::Error memory = {};  // SecureMemory: the secure-memory failure
};

// Decodes the n hex digits filling `buffer` into its first n/2 bytes and zeroes the rest;
// returns n/2. An odd n fails before any digit is read. On a bad digit the bytes already
// written stay: the buffer's owner wipes it when it releases it.
[[nodiscard]] std::expected<size_t, HexFault> decode_hex_in_place(
    std::span<uint8_t> buffer) noexcept;

// The same over a whole secure buffer, in one mutable access, which is then shortened to the
// decoded length. Must not run inside a read access of this thread.
[[nodiscard]] std::expected<void, HexFault> decode_hex_secure(page_api::SecureVec& buffer);

// Turns the n bytes of a secure buffer into their 2n lower-case digits in place: it grows
// once, to exactly twice its length, and the digits are written from the end so that no byte
// is overwritten before it is read.
[[nodiscard]] page_api::PageResult<void> encode_hex_in_place(page_api::SecureVec& buffer);

}  // namespace tarnel::crypto::hex
