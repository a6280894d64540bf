/*
 * Reads the kernel's real-time and monotonic clocks through one shared object that holds no state.
 */
#include "platform/clock.h"

#include <time.h>

namespace tarnel::platform {

namespace {

class SystemClock final : public Clock {
 public:
  uint64_t unix_ms() const noexcept override {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    // Whole milliseconds, the rest cut off: 5 s and 1,999,999 ns give 5001.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }

  uint64_t monotonic_ns() const noexcept override {
    timespec ts{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + static_cast<uint64_t>(ts.tv_nsec);
  }
};

}  // namespace

const Clock& system_clock() noexcept {
  static const SystemClock clock;
  return clock;
}

}  // namespace tarnel::platform
