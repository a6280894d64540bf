/*
 * Strips white space from the ends of a text without copying: the trims narrow the view they are
 * given, so the result points into the caller's buffer and must not outlive it. The Unicode trims
 * decode one code point at a time at the end in question and look it up in a table of ranges,
 * while the ASCII trim goes byte by byte. A text of nothing but white space ends as an empty view.
 */
#include "vault_api/white_space.h"

#include <algorithm>
#include <cstdint>

namespace tarnel::vault {
namespace {

// Unicode's PropList.txt, White_Space: ranges of code points, first and last.
constexpr std::pair<char32_t, char32_t> kWhiteSpace[] = {
    {0x0009, 0x000d}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00a0, 0x00a0}, {0x1680, 0x1680},
    {0x2000, 0x200a}, {0x2028, 0x2029}, {0x202f, 0x202f}, {0x205f, 0x205f}, {0x3000, 0x3000},
};

// The code point at the start of valid UTF-8 text and its length in bytes.
std::pair<char32_t, size_t> first_code_point(std::string_view s) noexcept {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const size_t len = b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
  // A sequence cut short becomes U+FFFD, which is not white space, so trimming stops there instead
  // of reading past the end.
  if (s.size() < len) return {0xfffd, 1};
  // Masks off the length marker. For E3 80 80 len is 3 and the mask 0x0f, which leaves 3; two
  // shifts by six bits then give U+3000.
  char32_t c = b0 & (0x7fu >> len);
  for (size_t i = 1; i < len; ++i)
    c = c << 6 | (static_cast<uint8_t>(s[i]) & 0x3fu);
  return {c, len};
}

// The length of the code point that ends valid UTF-8 text.
size_t last_code_point_length(std::string_view s) noexcept {
  size_t len = 1;
  // Steps back over continuation bytes, at most to four bytes and not past the start of the text.
  while (len < 4 && len < s.size() && (static_cast<uint8_t>(s[s.size() - len]) & 0xc0) == 0x80)
    ++len;
  return len;
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  return std::any_of(std::begin(kWhiteSpace), std::end(kWhiteSpace),
                     [c](auto range) { return c >= range.first && c <= range.second; });
}

std::string_view trim_unicode_white_space_start(std::string_view text) noexcept {
  while (!text.empty()) {
    auto [c, len] = first_code_point(text);
    if (!is_unicode_white_space(c)) break;
    text.remove_prefix(len);
  }
  return text;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  text = trim_unicode_white_space_start(text);
  while (!text.empty()) {
    const size_t len = last_code_point_length(text);
    if (!is_unicode_white_space(first_code_point(text.substr(text.size() - len)).first)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string_view trim_ascii_white_space(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_white_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back()))
    text.remove_suffix(1);
  return text;
}

}  // namespace tarnel::vault
