/*
 * Checks UTF-8 and brings text to NFC in layers: to_nfc validates first and hands only non-ASCII
 * text to utf8proc, and is_nfc compares its input with what to_nfc returns.
 */
#include "crypto/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace tarnel::crypto {

bool is_valid_utf8(std::string_view text) noexcept {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto remaining = static_cast<utf8proc_ssize_t>(text.size());
  while (remaining > 0) {
    // ASCII runs are the common case in paths and names.
    if (*p < 0x80) {
      ++p;
      --remaining;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, remaining, &cp);
    // A negative n marks a malformed or truncated sequence; refusing zero as well keeps the loop
    // advancing.
    if (n <= 0 || cp < 0) return false;
    p += n;
    remaining -= n;
  }
  return true;
}

std::optional<std::string> to_nfc(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc allocates the result with malloc, so free must release it; taking ownership here
  // covers every exit below.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// The letter e followed by U+0301 (65 CC 81) composes to C3 A9, so that input gives false.
bool is_nfc(std::string_view text) {
  auto nfc = to_nfc(text);
  return nfc.has_value() && *nfc == text;
}

}  // namespace tarnel::crypto
