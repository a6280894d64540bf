#pragma once

// The session agent's side of system sleep: the idle-sleep hold taken for secret work, the
// watcher that runs the agent's sleep handler, and what the C interface reports of both.

#include <memory>
#include <string_view>

#include "platform/sleep.h"
#include "vault_api/io_error.h"

namespace tarnel::vault {

// The name under which the hold for registered secret work is taken.
inline constexpr std::string_view kSecretActivityInhibitReason =
    "Tarnel secret operation in progress";

// Takes the machine's idle-sleep hold through a sleep service.
class SleepInhibitor {
 public:
  explicit SleepInhibitor(platform::SleepService& service) noexcept : service_(&service) {}

  // A hold named reason, kept until the inhibitor is dropped; a reason with a NUL byte is
  // InvalidInput "string contains NUL byte".
  [[nodiscard]] IoOutcome<platform::Inhibitor> acquire_active(std::string_view reason);

 private:
  platform::SleepService* service_;
};

// Starts the sleep watcher with handler: WillSleep before every sleep (which waits for the
// handler to return), PoweredOn after every wake-up. The error says why there is no sleep
// handling (no system bus, no logind, no thread). Dropping the watch stops it.
[[nodiscard]] IoOutcome<std::unique_ptr<platform::SleepWatch>> spawn_handler(
    platform::SleepService& service, platform::SleepHandler handler);

// What the agent's sleep handling can do here; every flag is false without a sleep service.
struct AgentSleepSupport {
  bool sleep_notifications = false;
  bool clears_on_sleep = false;
  bool idle_sleep_prevention = false;

  friend bool operator==(const AgentSleepSupport&, const AgentSleepSupport&) = default;
};

[[nodiscard]] AgentSleepSupport agent_sleep_support(platform::SleepService& service);
// The same for logind on the process's system bus.
[[nodiscard]] AgentSleepSupport agent_sleep_support();

}  // namespace tarnel::vault
