#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::model {

// One decoded character: its scalar value and its length in bytes. An invalid or truncated
// sequence decodes as one byte with kInvalidScalar, so that scanners always make progress.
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
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return {kInvalidScalar, 1};
  }
  if (text.size() - pos <= need) return {kInvalidScalar, 1};
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {kInvalidScalar, 1};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalidScalar, 1};
  return {cp, need + 1};
}

inline bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The text with every invalid sequence replaced by U+FFFD, for error messages that must stay
// valid UTF-8 even when the input was not.
std::string utf8_lossy(std::string_view text);

}  // namespace tarnel::model
