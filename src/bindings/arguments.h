#pragma once

// The checks that turn the C interface's pointer-plus-length arguments into bytes and text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarnel::bindings {

// A byte argument: length 0 is the empty value whatever the pointer; a NULL pointer with a
// non-zero length is refused (none). Nothing past the length is read.
std::optional<std::span<const uint8_t>> byte_argument(const uint8_t* ptr, size_t len) noexcept;

// A text argument: a byte argument that is also valid UTF-8. NUL and other characters are
// left to the validators behind the export.
std::optional<std::string_view> text_argument(const uint8_t* ptr, size_t len) noexcept;

}  // namespace tarnel::bindings
