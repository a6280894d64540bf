#pragma once

// The process environment and the user database, behind an interface so that tests can give a
// component its own variables without touching the process's.

#include <optional>
#include <string>

namespace tarnel::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value, any bytes, when it is set.
  [[nodiscard]] virtual std::optional<std::string> get(const char* name) const = 0;
  // The effective user's home directory as the user database has it, for when HOME is unset.
  [[nodiscard]] virtual std::optional<std::string> user_home() const = 0;
};

// The running process's environment; it must not be changed while other threads read it.
const Environment& process_environment() noexcept;

}  // namespace tarnel::platform
