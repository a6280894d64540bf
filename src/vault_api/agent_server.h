#pragma once

// The session agent's serving loop. One thread serves one connection at a time: it answers the
// cache requests from a timed cache in secure memory and the secret-activity messages from the
// registry, and exits when asked to stop or after ten idle minutes with nothing cached and
// nothing registered. Before the machine sleeps, the sleep handler empties the cache and tells
// the registry.
//
// Locks: the cache lock is held only while a request is answered and its one-frame reply
// handed to the socket, never while a request is read from a peer, so that the sleep handler
// clears the cache at once whatever the clients queued before it do. The registry lock is
// taken alone.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "page_api/secure_vec.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/pidfd.h"
#include "platform/sleep.h"
#include "vault_api/active_secret_registry.h"
#include "vault_api/agent_config.h"
#include "vault_api/io_error.h"

namespace tarnel::vault {

// An agent with nothing cached and nothing registered exits after more than this without a
// connection.
inline constexpr uint64_t kAgentIdleExitSeconds = 600;
// How often an idle agent prunes its cache and looks at the idle limit.
inline constexpr int kAgentPollMs = 100;
// The longest the agent waits on one connection for its request and to write the reply, so
// that a silent peer holds up the clients queued behind it only so long.
inline constexpr uint64_t kAgentConnectionWaitMs = 500;

struct CacheEntry {
  page_api::SecureVec key;
  std::optional<std::string> path;
  uint64_t expires_at_ns = 0;  // live while the monotonic clock reads earlier
  uint64_t ttl_seconds = 0;
};

// Ordered by name, byte-wise.
using AgentCache = std::map<std::string, CacheEntry>;

// What the serving thread and the sleep handler share.
struct AgentState {
  AgentState(bool prevent_sleep, bool terminate_on_suspend, platform::SleepService& sleep,
             RegistryServices services)
      : registry(prevent_sleep, terminate_on_suspend, sleep, std::move(services)) {}

  std::mutex cache_lock;
  AgentCache cache;
  std::mutex registry_lock;
  ActiveSecretRegistry registry;
};

// What the agent reaches outside itself; the defaults are the real ones.
struct AgentServices {
  const platform::Environment* env = &platform::process_environment();
  const platform::Clock* clock = &platform::system_clock();
  // Null: systemd-logind on the system bus.
  platform::SleepService* sleep = nullptr;
  platform::ProcessSignals* processes = &platform::kernel_process_signals();
  // None: AgentConfig::load over env.
  std::optional<AgentConfig> config;
  AgentEvents log;  // empty: the agent's log
  // The agent is a process of its own (the host program's __agent): its memory is made
  // private (no core dump, no reading by other processes of the user) before anything is
  // cached. Tests that serve on a thread leave their own process alone.
  bool own_process = false;
};

// Runs the agent on the agent directory of services.env until Stop, idle exit or a fatal
// error. Refuses to start when another agent serves the directory; every refusal is logged.
[[nodiscard]] IoOutcome<void> serve_agent(const AgentServices& services = {});

// The handler the agent gives the sleep watcher: before sleep, empties the cache (keys zeroed)
// and then tells the registry, never holding both locks.
platform::SleepHandler start_sleep_cache_clearer(std::shared_ptr<AgentState> state,
                                                 AgentEvents log);

}  // namespace tarnel::vault
