#pragma once

// The client side of the session agent: whether an agent listens and speaks our protocol,
// starting one (and replacing one that does not), and one request and one reply per
// connection. Nothing is kept between calls: every call finds the agent directory anew, so it
// follows a change of TARNEL_SESSION_AGENT_DIR.
//
// Every wait is bounded: connecting, the reply, an agent that starts or one that stops.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page_api/secure_vec.h"
#include "platform/environment.h"
#include "platform/unique_fd.h"
#include "tarnel_api/model/tarnel_id.h"
#include "vault_api/agent_protocol.h"
#include "vault_api/io_error.h"
#include "vault_api/secret_activity_kind.h"

namespace tarnel::vault {

// The argument that makes the host program serve as the agent.
inline constexpr std::string_view kAgentCommand = "__agent";
// How long a client waits for a new agent's socket, and for an incompatible agent to go.
inline constexpr uint64_t kAgentStartWaitMs = 3000;
inline constexpr uint64_t kAgentStopWaitMs = 3000;
inline constexpr int kAgentRetryMs = 25;
// How long a client waits for a connection, and then for the agent's reply: long enough for
// the agent to finish a few stalled connections queued before this one, each of which it
// gives up on after its own connection wait.
inline constexpr int kAgentConnectWaitMs = 1000;
inline constexpr uint64_t kAgentReplyWaitMs = 3000;

// The environment a new agent gets from entries ("NAME=value"): the user's locations, locale,
// buses, the sanitizers' options and every TARNEL_ variable but the vault password; nothing
// else (no loader variables), each name once.
std::vector<std::string> agent_spawn_environment(std::span<const std::string> entries);

// Starts an agent process.
class AgentLauncher {
 public:
  virtual ~AgentLauncher() = default;
  [[nodiscard]] virtual IoOutcome<void> launch() = 0;
  // Whether the agent of the last launch has ended already: one that ends before its socket
  // answers refused to start (its log says why), so there is nothing to wait for.
  [[nodiscard]] virtual bool last_launch_ended() { return false; }
};

// The running executable (/proc/self/exe) with the single argument __agent, standard streams
// on the null device and the environment of agent_spawn_environment. It is not waited for.
AgentLauncher& executable_agent_launcher() noexcept;

// Ok is success; Error is "agent rejected request: {}", anything else "unexpected agent
// response: {label}" (both InvalidData).
[[nodiscard]] IoOutcome<void> expect_ok(const AgentResponse& response);

class AgentTransport {
 public:
  explicit AgentTransport(const platform::Environment& env = platform::process_environment(),
                          AgentLauncher& launcher = executable_agent_launcher()) noexcept
      : env_(&env), launcher_(&launcher) {}

  // Whether an agent answers on the socket; the directory's checks fail it with their error.
  [[nodiscard]] IoOutcome<bool> existing_agent_is_reachable() const;
  // Whether a reachable agent answers Info with our protocol and version.
  [[nodiscard]] IoOutcome<bool> existing_agent_is_compatible() const;
  // A compatible agent is listening after this: an incompatible one is stopped, and a new one
  // started when none listens (one client at a time, under the directory's start lock).
  [[nodiscard]] IoOutcome<void> ensure_agent() const;
  // A connection to the agent; none listening is TimedOut "tarnel session agent did not start".
  [[nodiscard]] IoOutcome<platform::UniqueFd> connect_started_agent() const;
  // One cache exchange on a fresh connection.
  [[nodiscard]] IoOutcome<AgentResponse> request_started_agent(
      const page_api::SecureVec& frame) const;
  // The same for a request that is its header alone, written from ordinary memory.
  [[nodiscard]] IoOutcome<AgentResponse> request_started_agent(
      const AgentFrameHeader& bodiless_frame) const;
  // One control exchange, after ensure_agent.
  [[nodiscard]] IoOutcome<AgentControlResponse> request_control(
      std::span<const uint8_t> frame) const;

  // Operations that only talk to an agent already running: with none, they succeed with
  // nothing found, stored or listed.
  [[nodiscard]] IoOutcome<std::optional<page_api::SecureVec>> get_named(
      std::string_view name) const;
  [[nodiscard]] IoOutcome<void> put_named(std::string_view name, const page_api::SecureVec& key,
                                          std::optional<std::string_view> path,
                                          std::optional<uint64_t> ttl_seconds) const;
  [[nodiscard]] IoOutcome<void> forget_named(std::string_view name) const;
  [[nodiscard]] IoOutcome<void> forget_all() const;
  [[nodiscard]] IoOutcome<void> stop() const;
  [[nodiscard]] IoOutcome<std::vector<CachedTarnel>> list() const;
  [[nodiscard]] IoOutcome<std::optional<page_api::SecureVec>> get(const model::TarnelId& id) const;
  [[nodiscard]] IoOutcome<void> forget(const model::TarnelId& id) const;
  // Starts an agent when none runs.
  [[nodiscard]] IoOutcome<void> put(const model::TarnelId& id, const page_api::SecureVec& key,
                                    std::optional<std::string_view> path,
                                    std::optional<uint64_t> ttl_seconds) const;

  // Registers this process's secret work of kind (starting an agent when none runs): its token.
  [[nodiscard]] IoOutcome<uint64_t> register_secret_activity(SecretActivityKind kind) const;
  [[nodiscard]] IoOutcome<void> unregister_secret_activity(uint32_t pid, uint64_t token) const;

 private:
  [[nodiscard]] IoOutcome<std::string> socket_path() const;
  [[nodiscard]] IoOutcome<void> start_agent(const std::string& dir) const;
  [[nodiscard]] IoOutcome<void> send_named(const IoOutcome<page_api::SecureVec>& frame) const;
  // The Info exchange of the compatibility test, with an agent known to listen; a transport
  // failure counts as incompatible.
  [[nodiscard]] IoOutcome<bool> answers_info() const;
  template <class Write>
  [[nodiscard]] IoOutcome<AgentResponse> exchange(Write&& write) const;

  const platform::Environment* env_;
  AgentLauncher* launcher_;
};

}  // namespace tarnel::vault
