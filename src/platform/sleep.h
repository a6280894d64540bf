#pragma once

// System sleep as the session agent sees it: a notice before the machine sleeps (with the sleep
// held back until the agent has cleared its keys) and after it wakes, and a lock that keeps the
// machine from going to sleep on its own while secret work runs. On Linux this is
// systemd-logind on the system bus; tests put a fake in its place.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/unique_fd.h"

namespace tarnel::platform {

// A failure to reach or use the sleep service: the kernel's error number for it and a text
// saying what failed (with the bus's own explanation where it gave one).
struct SleepError {
  int err = 0;
  std::string text;
};

template <class T>
using SleepResult = std::expected<T, SleepError>;

enum class SleepEvent : uint8_t { WillSleep, PoweredOn };

// Called on the watcher's own thread, one event at a time.
using SleepHandler = std::function<void(SleepEvent)>;

// A hold on the machine's sleep, given up when released or dropped (logind ends it when the
// last copy of its descriptor is closed).
class Inhibitor {
 public:
  Inhibitor() = default;
  explicit Inhibitor(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  bool held() const noexcept { return static_cast<bool>(fd_); }
  void release() noexcept { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// A running watch of system sleep; dropping it stops its thread and gives up its hold.
class SleepWatch {
 public:
  virtual ~SleepWatch() = default;
};

class SleepService {
 public:
  virtual ~SleepService() = default;

  // Whether the service answers at all.
  [[nodiscard]] virtual bool available() = 0;
  // Keeps the machine from idle sleep until the inhibitor is dropped. A reason with a NUL byte
  // is EINVAL "string contains NUL byte".
  [[nodiscard]] virtual SleepResult<Inhibitor> inhibit_idle(std::string_view reason) = 0;
  // Starts a thread that calls handler with WillSleep before every sleep (the sleep waits, up
  // to the service's limit, until the handler has returned) and with PoweredOn after every
  // wake-up. Fails when the service cannot be reached or will not hold the sleep back. A
  // handler that throws is not called again; sleep is still let go.
  [[nodiscard]] virtual SleepResult<std::unique_ptr<SleepWatch>> watch_sleep(
      SleepHandler handler) = 0;
};

// systemd-logind on the system bus at DBUS_SYSTEM_BUS_ADDRESS, else at the standard socket.
// Each call connects anew, so the service works from any thread.
std::unique_ptr<SleepService> logind_sleep_service(const Environment& env = process_environment());

}  // namespace tarnel::platform
