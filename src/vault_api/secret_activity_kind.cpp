/*
 * Turns secret activity kinds into names and wire codes and back, by way of one table in which a
 * name's position plus one is its code.
 */
#include "vault_api/secret_activity_kind.h"

#include <array>

namespace tarnel::vault {

namespace {

// In the order of the enum's values, so a new kind goes at the same place in both.
constexpr std::array<std::string_view, 6> kNames = {"open", "close",    "variables",
                                                    "form", "recovery", "vault"};

}  // namespace

std::string_view secret_activity_name(SecretActivityKind kind) noexcept {
  // Open, code 1, reads entry 0. The index is not checked: kind must be a declared enumerator.
  return kNames[static_cast<size_t>(kind) - 1];
}

std::optional<SecretActivityKind> secret_activity_from_wire(uint8_t code) noexcept {
  // Codes 0 and 7 stop here, before the cast.
  if (code < 1 || code > kNames.size()) return std::nullopt;
  return static_cast<SecretActivityKind>(code);
}

std::optional<SecretActivityKind> secret_activity_from_name(std::string_view name) noexcept {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<SecretActivityKind>(i + 1);
  }
  return std::nullopt;
}

}  // namespace tarnel::vault
