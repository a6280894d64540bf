#pragma once

// The checks of text the system stores: UTF-8, control characters and the limits of values.

#include <cstdint>
#include <string>
#include <string_view>

#include "tarnel_api/model/error.h"

namespace tarnel::model {

// What a scan of a stored text found first.
enum class TextFault : uint8_t {
  None,
  InvalidUtf8,
  // NUL, U+0001-U+0008, U+000B, U+000C, U+000E-U+001F or U+007F-U+009F (tab, line feed and
  // carriage return are accepted).
  ControlCharacter,
};

TextFault scan_text(std::string_view text) noexcept;

// A variable's value: at most 1 MiB, valid UTF-8, no unsupported control characters.
[[nodiscard]] Status validate_variable_value_ref(std::string_view value);
// The same check, returning an owned copy.
[[nodiscard]] Result<std::string> validate_variable_value(std::string_view value);

// Permission bits of an entry: 0 to 0777; set-id and sticky bits are never accepted.
[[nodiscard]] Result<uint32_t> validate_permissions(uint32_t mode);

}  // namespace tarnel::model
