#pragma once

// The clocks, behind an interface so that tests can set the time.

#include <cstdint>

namespace tarnel::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since the Unix epoch; 0 while the clock reads earlier.
  [[nodiscard]] virtual uint64_t unix_ms() const noexcept = 0;
  // Nanoseconds of a clock that never goes back and stands still while the machine sleeps.
  [[nodiscard]] virtual uint64_t monotonic_ns() const noexcept = 0;
};

// The kernel's clocks.
const Clock& system_clock() noexcept;

}  // namespace tarnel::platform
