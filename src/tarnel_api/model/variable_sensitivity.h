#pragma once

// Whether a variable is secret, and its name.

#include <cstdint>
#include <string_view>

namespace tarnel::model {

// Whether a variable's value is plain text or a secret kept in secure memory.
enum class VariableSensitivity : uint8_t { Normal = 0, Secret = 1 };

// "Normal" or "Secret".
constexpr std::string_view sensitivity_name(VariableSensitivity s) noexcept {
  return s == VariableSensitivity::Secret ? "Secret" : "Normal";
}

}  // namespace tarnel::model
