#pragma once

// What a process registered with the agent is doing with secrets.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnel::vault {

// The values are the wire codes of the Register message.
enum class SecretActivityKind : uint8_t {
  Open = 1,
  Close = 2,
  Variables = 3,
  Form = 4,
  Recovery = 5,
  Vault = 6,
};

// The kind's name, as log lines write it and the C interface accepts it: "open" ... "vault".
std::string_view secret_activity_name(SecretActivityKind kind) noexcept;
// The kind of a wire code; none outside 1 to 6.
std::optional<SecretActivityKind> secret_activity_from_wire(uint8_t code) noexcept;
// The kind of a name; none for any other text.
std::optional<SecretActivityKind> secret_activity_from_name(std::string_view name) noexcept;

}  // namespace tarnel::vault
