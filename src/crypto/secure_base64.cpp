/*
 * Converts between bytes and Base64 text by computing a candidate for each alphabet range and
 * letting the masks from in_range keep the one that applies. Encoding and decoding walk whole
 * groups of three bytes or four characters, then handle a shorter tail apart. base64_encode_secure
 * builds on the plain encoder: it sizes the text first, arranges source and destination side by
 * side in one buffer, and reports failures of either the buffer or the codec.
 */
#include "crypto/secure_base64.h"

#include <cstring>

#include "page_api/wipe.h"

namespace tarnel::crypto {
namespace {

bool padded(Base64Variant v) noexcept {
  return v == Base64Variant::Standard || v == Base64Variant::UrlSafe;
}

bool url_safe(Base64Variant v) noexcept {
  return v == Base64Variant::UrlSafe || v == Base64Variant::UrlSafeNoPadding;
}

// All ones when lo <= x <= hi, else zero; x, lo and hi are below 256, so the subtractions wrap
// past the top bit exactly when x is out of range.
uint32_t in_range(uint32_t x, uint32_t lo, uint32_t hi) noexcept {
  // In range, neither difference sets the top bit, so 0 - 1 gives all ones; out of range, 1 - 1
  // gives zero. For x = 5 in 0..3, hi - x wraps and the mask is zero.
  return ((((x - lo) | (hi - x)) >> 31) & 1u) - 1u;
}

uint32_t equals(uint32_t x, uint32_t y) noexcept {
  return in_range(x, y, y);
}

// The two characters in which the alphabets differ.
struct Extra {
  uint32_t c62;
  uint32_t c63;
};

Extra extra_characters(Base64Variant v) noexcept {
  return url_safe(v) ? Extra{'-', '_'} : Extra{'+', '/'};
}

// x must be below 64. The five ranges are disjoint and cover 0 to 63, so exactly one term survives
// the OR: 27 falls in 26..51 and gives 27 + 'a' - 26, which is 'b'.
uint8_t to_char(uint32_t x, Extra extra) noexcept {
  const uint32_t c = (in_range(x, 0, 25) & (x + 'A')) | (in_range(x, 26, 51) & (x + 'a' - 26)) |
                     (in_range(x, 52, 61) & (x + '0' - 52)) | (equals(x, 62) & extra.c62) |
                     (equals(x, 63) & extra.c63);
  return static_cast<uint8_t>(c);
}

// The 6-bit value of a character, and all ones in `valid` when it is one of the alphabet.
uint32_t from_char(uint32_t c, Extra extra, uint32_t& valid) noexcept {
  const uint32_t upper = in_range(c, 'A', 'Z');
  const uint32_t lower = in_range(c, 'a', 'z');
  const uint32_t digit = in_range(c, '0', '9');
  const uint32_t c62 = equals(c, extra.c62);
  const uint32_t c63 = equals(c, extra.c63);
  valid = upper | lower | digit | c62 | c63;
  // An invalid character also yields 0, the same value as 'A', so callers must look at `valid` to
  // tell them apart.
  return (upper & (c - 'A')) | (lower & (c - 'a' + 26)) | (digit & (c - '0' + 52)) | (c62 & 62) |
         (c63 & 63);
}

}  // namespace

uint64_t base64_encoded_length(uint64_t n, Base64Variant v) noexcept {
  if (padded(v)) return (n + 2) / 3 * 4;
  // A tail of one byte needs two characters and a tail of two needs three: 4 bytes give 4 + 2 = 6,
  // against 8 with padding.
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

bool base64_encode_into(std::span<const uint8_t> in, std::span<uint8_t> out,
                        Base64Variant v) noexcept {
  if (out.size() != base64_encoded_length(in.size(), v)) return false;
  // Ranges that merely touch pass this test, which base64_encode_secure relies on because its
  // source starts right where its output ends.
  if (!in.empty() && !out.empty() && in.data() < out.data() + out.size() &&
      out.data() < in.data() + in.size())
    return false;
  const Extra extra = extra_characters(v);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t w = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = to_char(w >> 18, extra);
    out[o++] = to_char((w >> 12) & 63, extra);
    out[o++] = to_char((w >> 6) & 63, extra);
    out[o++] = to_char(w & 63, extra);
  }
  const size_t rest = in.size() - i;
  if (rest != 0) {
    // The missing low bytes count as zero, so the last character's unused bits are zero.
    const uint32_t w = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0u);
    out[o++] = to_char(w >> 18, extra);
    out[o++] = to_char((w >> 12) & 63, extra);
    if (rest == 2) out[o++] = to_char((w >> 6) & 63, extra);
    if (padded(v)) {
      if (rest == 1) out[o++] = '=';
      out[o++] = '=';
    }
  }
  return true;
}

CryptoResult<uint64_t> base64_decode_in_place(std::span<uint8_t> buffer, Base64Variant v) noexcept {
  size_t chars = buffer.size();
  if (padded(v)) {
    if (chars % 4 != 0) return std::unexpected(CryptoError::InvalidEncoding);
    // Padding only completes the last group: one or two "=" after at least two characters.
    for (int k = 0; k < 2 && chars != 0 && buffer[chars - 1] == '='; ++k)
      --chars;
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (chars % 4 == 1) return std::unexpected(CryptoError::InvalidEncoding);
  const Extra extra = extra_characters(v);
  uint32_t all_valid = ~0u;
  size_t o = 0;
  size_t i = 0;
  // Every group is read whole before its bytes are written, and the write position
  // (3 per group) stays behind the read position (4 per group).
  for (; i + 4 <= chars; i += 4) {
    uint32_t w = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint32_t valid = 0;
      w = (w << 6) | from_char(buffer[i + k], extra, valid);
      all_valid &= valid;
    }
    // Validity is gathered over the whole group and tested once, so the exit doesn't show which of
    // the four characters was bad.
    if (all_valid == 0) return std::unexpected(CryptoError::InvalidEncoding);
    buffer[o++] = static_cast<uint8_t>(w >> 16);
    buffer[o++] = static_cast<uint8_t>(w >> 8);
    buffer[o++] = static_cast<uint8_t>(w);
  }
  const size_t rest = chars - i;
  if (rest != 0) {
    uint32_t w = 0;
    for (size_t k = 0; k < rest; ++k) {
      uint32_t valid = 0;
      w = (w << 6) | from_char(buffer[i + k], extra, valid);
      all_valid &= valid;
    }
    if (all_valid == 0) return std::unexpected(CryptoError::InvalidEncoding);
    // Lines the tail up with a full 24-bit group. "QQ" gives 16 and 16, so w is 1040; shifted by
    // 12, its top byte is 65, and the low 4 bits of the second character are dropped.
    w <<= 6 * (4 - rest);
    buffer[o++] = static_cast<uint8_t>(w >> 16);
    if (rest == 3) buffer[o++] = static_cast<uint8_t>(w >> 8);
  }
  return o;
}

std::expected<void, SecureCodecError> base64_encode_secure(page_api::SecureVec& buffer,
                                                           Base64Variant v) {
  const uint64_t n = buffer.len();
  if (n == 0) return {};
  const uint64_t m = base64_encoded_length(n, v);
  if (auto grown = buffer.resize_zeroed(n + m); !grown) return std::unexpected(grown.error());
  auto encoded = buffer.with_mut_bytes([&](std::span<uint8_t> bytes) {
    std::memmove(bytes.data() + m, bytes.data(), n);
    const bool ok = base64_encode_into(bytes.subspan(m, n), bytes.first(m), v);
    // m is larger than n, so the text has overwritten all of the original bytes at the front and
    // the moved copy is the remaining one. It must be wiped before truncate puts it outside the
    // buffer's length.
    page_api::wipe_bytes(bytes.data() + m, n);
    return ok;
  });
  if (!encoded) return std::unexpected(encoded.error());
  if (!*encoded) return std::unexpected(CryptoError::InvalidLength);
  if (auto cut = buffer.truncate(m); !cut) return std::unexpected(cut.error());
  return {};
}

}  // namespace tarnel::crypto
