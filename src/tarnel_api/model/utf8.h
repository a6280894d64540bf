#pragma once

// UTF-8 decoding of one character at a time, and lossy display of bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarnel::model {

// One decoded character: its scalar value and its length in bytes. An ill-formed sequence
// decodes as kInvalidScalar with the length of its maximal valid prefix (at least 1), so that
// scanners always make progress and replacement follows the Unicode recommendation.
struct Utf8Char {
  char32_t scalar;
  size_t length;
};

inline constexpr char32_t kInvalidScalar = 0xFFFFFFFF;

// Strict decoding of the character at pos (pos < text.size()): no overlong forms, no
// surrogates, nothing past U+10FFFF.
inline Utf8Char decode_utf8(std::string_view text, size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kInvalidScalar, 1};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (pos + k >= text.size()) return {kInvalidScalar, k};
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {kInvalidScalar, k};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, need + 1};
}

inline bool is_ascii(std::string_view text) noexcept {
  // Eight bytes at a time: paths are checked by the million when a namespace is read.
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// The text with every maximal ill-formed sequence replaced by one U+FFFD, for error messages
// that must stay valid UTF-8 even when the input was not.
std::string utf8_lossy(std::string_view text);

}  // namespace tarnel::model
