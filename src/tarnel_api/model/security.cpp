/*
 * Walks a text once to find its first fault and turns that into the error for a variable value;
 * the copying form runs the same check before it allocates. Permission bits are checked
 * separately.
 */
#include "tarnel_api/model/security.h"

#include <cstdio>

#include "tarnel_api/model/limits.h"
#include "tarnel_api/model/utf8.h"

namespace tarnel::model {

TextFault scan_text(std::string_view text) noexcept {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) {
        return TextFault::ControlCharacter;
      }
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8(text, pos);
    if (c.scalar == kInvalidScalar) return TextFault::InvalidUtf8;
    // ASCII was handled above, so this catches U+0080 to U+009F: bytes C2 85 (U+0085) are refused,
    // C2 A0 (U+00A0) passes.
    if (c.scalar <= 0x9F) return TextFault::ControlCharacter;
    pos += c.length;
  }
  return TextFault::None;
}

Status validate_variable_value_ref(std::string_view value) {
  // Checked before the scan so an oversized value costs no walk; exactly 1048576 bytes still pass.
  if (value.size() > kMaxValueBytes) {
    return std::unexpected(Error::security_limit("variable value exceeds " +
                                                 std::to_string(kMaxValueBytes) + " bytes"));
  }
  switch (scan_text(value)) {
    case TextFault::None:
      return {};
    case TextFault::InvalidUtf8:
      return std::unexpected(Error::invalid_input("variable value is not valid utf-8"));
    case TextFault::ControlCharacter:
      break;
  }
  return std::unexpected(
      Error::invalid_input("variable value contains unsupported control characters"));
}

Result<std::string> validate_variable_value(std::string_view value) {
  if (auto ok = validate_variable_value_ref(value); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::string(value);
}

Result<uint32_t> validate_permissions(uint32_t mode) {
  // 0777 has all nine low bits set, so any larger number carries a higher bit: 04755 is 2541,
  // above 511, and is refused.
  if (mode > kMaxPermissions) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%o", mode);
    return std::unexpected(
        Error::invalid_input(std::string("permissions ") + octal + " include unsupported bits"));
  }
  return mode;
}

}  // namespace tarnel::model
