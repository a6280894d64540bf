#pragma once

// Trimming of key texts: Unicode White_Space for the lenient public import, the five ASCII
// characters for the private import, which reads bytes in secure memory.

#include <span>
#include <string_view>

namespace tarnel::vault {

// The 25 code points of Unicode's White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// Space, tab, line feed, form feed and carriage return.
constexpr bool is_ascii_white_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The text without Unicode White_Space at either end; the text must be UTF-8.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;
std::string_view trim_unicode_white_space_start(std::string_view text) noexcept;
std::string_view trim_ascii_white_space(std::string_view text) noexcept;

}  // namespace tarnel::vault
