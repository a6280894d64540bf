/*
 * Keeps variables, a home directory and two clock readings in plain members: setters change them,
 * and the const overrides return whatever was set last.
 */
#pragma once

// Stand-ins for the platform's environment and clocks, so that a test sets what a component
// sees without touching the process's own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/environment.h"

namespace tarnel::testing {

class FakeEnvironment final : public platform::Environment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> variables)
      : variables_(variables) {}

  void set(const std::string& name, std::string value) { variables_[name] = std::move(value); }
  void unset(const std::string& name) { variables_.erase(name); }
  // Independent of the variables: setting HOME through set leaves user_home() as it was.
  void set_user_home(std::optional<std::string> home) { user_home_ = std::move(home); }

  std::optional<std::string> get(const char* name) const override {
    // The lookup builds a std::string from name, so name must not be null. A variable set to an
    // empty text is still found; only an absent one gives nullopt.
    auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> user_home() const override { return user_home_; }

 private:
  std::map<std::string, std::string> variables_;
  std::optional<std::string> user_home_;
};

class FakeClock final : public platform::Clock {
 public:
  uint64_t unix_ms() const noexcept override { return unix_ms_; }
  uint64_t monotonic_ns() const noexcept override { return monotonic_ns_; }
  void set_unix_ms(uint64_t ms) noexcept { unix_ms_ = ms; }
  // Adds, where set_unix_ms replaces: two calls with 5 from 0 give 10, and unix_ms() stays put.
  void advance_ns(uint64_t ns) noexcept { monotonic_ns_ += ns; }

 private:
  uint64_t unix_ms_ = 0;
  uint64_t monotonic_ns_ = 0;
};

}  // namespace tarnel::testing
