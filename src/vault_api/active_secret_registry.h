#pragma once

// The processes that have told the session agent they are doing secret work. While any are
// registered the machine is kept from idle sleep; when it goes to sleep anyway they are
// terminated (if the agent is so configured). Each process is held by a pidfd taken when it
// registers, so a signal never reaches a later process that was given its id, and an entry
// whose process has ended is dropped the next time the registry is asked about its size.
//
// The registry has no lock of its own: the agent calls it under its registry lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>

#include "platform/clock.h"
#include "platform/pidfd.h"
#include "platform/sleep.h"
#include "platform/unique_fd.h"
#include "vault_api/io_error.h"
#include "vault_api/secret_activity_kind.h"
#include "vault_api/sleep_watcher.h"

namespace tarnel::vault {

// Draws a registration token (any u64; the registry redraws 0 and tokens in use).
using TokenSource = std::function<IoOutcome<uint64_t>()>;
// Receives the registry's log lines.
using AgentEvents = std::function<void(std::string_view)>;

// 8 bytes of the system entropy source in the machine's byte order.
[[nodiscard]] IoOutcome<uint64_t> random_token();

// What the registry reaches outside itself; the defaults are the real ones.
struct RegistryServices {
  platform::ProcessSignals* processes = &platform::kernel_process_signals();
  const platform::Clock* clock = &platform::system_clock();
  TokenSource tokens = random_token;
  AgentEvents log;  // empty: the agent's log
};

class ActiveSecretRegistry {
 public:
  // The idle-sleep hold is taken from sleep, which must outlive the registry.
  ActiveSecretRegistry(bool prevent_sleep, bool terminate_on_suspend, platform::SleepService& sleep,
                       RegistryServices services = {});
  ActiveSecretRegistry(const ActiveSecretRegistry&) = delete;
  ActiveSecretRegistry& operator=(const ActiveSecretRegistry&) = delete;

  // Registers the running process pid (the caller has checked it is the connection's peer)
  // and returns its token, never 0. Fails when the process cannot be held (it has already
  // ended) or no token can be drawn; nothing is registered then.
  [[nodiscard]] IoOutcome<uint64_t> register_activity(uint32_t pid, SecretActivityKind kind);
  // Removes the entry of token when it belongs to pid; a mismatch is only logged.
  void unregister(uint32_t pid, uint64_t token);
  // The machine is about to sleep: terminates the registered processes, or keeps them, as
  // configured; gives up the idle-sleep hold either way.
  void suspend_requested();
  // The number of registered activities, after dropping those whose process has ended.
  [[nodiscard]] size_t active_count();
  // Whether the idle-sleep hold is taken.
  [[nodiscard]] bool inhibitor_held() const noexcept { return inhibitor_.held(); }

 private:
  struct Activity {
    uint32_t pid = 0;
    SecretActivityKind kind = SecretActivityKind::Open;
    uint64_t started_ns = 0;
    platform::UniqueFd process;
  };

  void drop_exited();
  void release_if_empty();
  uint64_t age_ms(const Activity& activity) const noexcept;
  void log(std::string_view text) const;

  bool prevent_sleep_;
  bool terminate_on_suspend_;
  RegistryServices services_;
  SleepInhibitor sleep_inhibitor_;
  platform::Inhibitor inhibitor_;
  std::map<uint64_t, Activity> activities_;
};

}  // namespace tarnel::vault
