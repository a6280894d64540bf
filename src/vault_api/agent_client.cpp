/*
 * The client side of the session agent: finds the agent's socket, replaces an agent that does not
 * match this build, starts one where needed and exchanges frames with it. Each request opens its
 * own connection, checks who is at the other end, writes one frame, closes the sending side and
 * reads one reply. Lookups, removals and put_named first probe for an agent and settle for an
 * empty or successful result when there is none; put and register_secret_activity start one.
 * ensure_agent has to run before a request that relies on a compatible agent, because the exchange
 * itself only connects.
 */
#include "vault_api/agent_client.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "platform/files.h"
#include "platform/lock_file.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/unix_socket.h"
#include "vault_api/agent_connection.h"
#include "vault_api/agent_log.h"
#include "vault_api/agent_socket_dir.h"

namespace tarnel::vault {

namespace {

using page_api::SecureVec;

// The variables a new agent is given where the caller has them, besides TARNEL_ ones.
constexpr std::array<std::string_view, 14> kAgentVariables = {"HOME",
                                                              "USER",
                                                              "LOGNAME",
                                                              "LANG",
                                                              "LC_ALL",
                                                              "XDG_RUNTIME_DIR",
                                                              "XDG_CONFIG_HOME",
                                                              "XDG_STATE_HOME",
                                                              "XDG_DATA_HOME",
                                                              "DBUS_SESSION_BUS_ADDRESS",
                                                              "DBUS_SYSTEM_BUS_ADDRESS",
                                                              "ASAN_OPTIONS",
                                                              "LSAN_OPTIONS",
                                                              "UBSAN_OPTIONS"};
// Never handed on: the agent has no use for it, and a background process would keep it.
constexpr std::string_view kVaultPasswordVariable = "TARNEL_VAULT_PASSWORD";

IoError not_started() {
  return {IoErrorKind::TimedOut, "tarnel session agent did not start"};
}

// A deadline zero milliseconds away is the present, read from the same clock as the deadlines, so
// the two can be compared and added to.
uint64_t now_ns() noexcept {
  return platform::deadline_after_ms(0);
}

void pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kAgentRetryMs));
}

// The agent at the other end must be the user's own: a socket bound by anyone else is never
// trusted with a key.
IoOutcome<void> check_agent_credentials(int socket, const std::string& path) {
  auto peer = platform::peer_credentials(socket);
  if (!peer) return std::unexpected(IoError::from_errno(peer.error()));
  if (peer->uid != platform::effective_user_id()) {
    return std::unexpected(IoError{IoErrorKind::PermissionDenied,
                                   "session agent at " + path + " runs as another user"});
  }
  return {};
}

IoError unexpected_response(const AgentResponse& response) {
  return IoError::invalid_data("unexpected agent response: " +
                               std::string(response_label(response)));
}

IoError unexpected_control_response(const AgentControlResponse& response) {
  return IoError::invalid_data("unexpected agent control response: " +
                               std::string(control_response_label(response)));
}

// Starts agents from the running program. One instance serves the whole process, so the mutex
// guards the list of children not yet reaped and last_, the newest of them, which is 0 when there
// is none to ask about.
class ExecutableAgentLauncher final : public AgentLauncher {
 public:
  IoOutcome<void> launch() override {
    // Agents started earlier are collected once they have ended, so that a long-running host
    // keeps no zombie of each; the new one is never waited for.
    std::lock_guard lock(mutex_);
    std::erase_if(started_, [](int32_t pid) { return platform::reap_if_exited(pid); });
    // The resolved path is only passed along as the first argument; what gets started is
    // /proc/self/exe, so failing to resolve it does not stop the launch.
    const std::array<std::string, 2> args = {platform::executable_path().value_or("/proc/self/exe"),
                                             std::string(kAgentCommand)};
    const auto env = agent_spawn_environment(platform::environment_entries());
    // The running program itself, whatever became of the name it was started under.
    auto pid = platform::spawn_background("/proc/self/exe", args, env);
    if (!pid) {
      IoError error = IoError::from_errno(pid.error());
      error.text = "failed to start the tarnel session agent: " + error.text;
      return std::unexpected(std::move(error));
    }
    started_.push_back(*pid);
    last_ = *pid;
    return {};
  }

  // True once for each launch that ended. Reaping frees the pid for reuse by the system, so it is
  // taken out of started_ and last_ at once; a later reap could otherwise hit an unrelated child.
  bool last_launch_ended() override {
    std::lock_guard lock(mutex_);
    if (last_ <= 0 || !platform::reap_if_exited(last_)) return false;
    std::erase(started_, last_);
    last_ = 0;
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<int32_t> started_;
  int32_t last_ = 0;
};

}  // namespace

// Filters "NAME=value" entries down to what an agent may inherit. For HOME=/a, PATH=/bin, HOME=/b
// and TARNEL_VAULT_PASSWORD=x the result is HOME=/a alone: PATH is not listed, the second HOME is
// a repeat and the password is excluded in spite of its prefix. The set holds views into the
// entries, which outlive it.
std::vector<std::string> agent_spawn_environment(std::span<const std::string> entries) {
  std::vector<std::string> env;
  std::set<std::string_view> seen;
  for (const auto& entry : entries) {
    const size_t eq = entry.find('=');
    // Skips entries with no '=' or with nothing before it, as they have no name to compare.
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name(entry.data(), eq);
    const bool wanted =
        (name.starts_with("TARNEL_") && name != kVaultPasswordVariable) ||
        std::find(kAgentVariables.begin(), kAgentVariables.end(), name) != kAgentVariables.end();
    // The first entry of a name is the one getenv finds.
    if (wanted && seen.insert(name).second) env.push_back(entry);
  }
  return env;
}

// Built on first use and shared by its callers, so that children started through one transport are
// reaped by launches from another.
AgentLauncher& executable_agent_launcher() noexcept {
  static ExecutableAgentLauncher launcher;
  return launcher;
}

// For requests whose only good answer is Ok. An error response passes the agent's message on,
// while a response of another kind is reported as unexpected.
IoOutcome<void> expect_ok(const AgentResponse& response) {
  if (std::holds_alternative<OkResponse>(response)) return {};
  if (const auto* error = std::get_if<ErrorResponse>(&response)) {
    return std::unexpected(IoError::invalid_data("agent rejected request: " + error->message));
  }
  return std::unexpected(unexpected_response(response));
}

IoOutcome<std::string> AgentTransport::socket_path() const {
  auto dir = socket_dir(*env_);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return agent_socket_path(*dir);
}

// Separates "no agent" from "an agent that must not be used". No directory, no socket or a refused
// connection gives false, which callers treat as nothing to do. A directory that fails validation
// or a peer of another user is an error, so that it is never mistaken for absence. The connection
// is only a probe and closes on return without a request.
IoOutcome<bool> AgentTransport::existing_agent_is_reachable() const {
  auto dir = socket_dir(*env_);
  if (!dir) return false;
  // Comes before the validation so that a directory that does not exist counts as no agent and not
  // as a bad directory.
  if (!platform::entry_info(platform::kCurrentDirectory, dir->c_str(), true)) return false;
  if (auto valid = validate_socket_dir(*dir); !valid) return std::unexpected(valid.error());
  auto path = agent_socket_path(*dir);
  if (!path) return std::unexpected(std::move(path.error()));
  auto connection = platform::connect_unix(path->c_str(), kAgentConnectWaitMs);
  if (!connection) return false;
  if (auto trusted = check_agent_credentials(connection->get(), *path); !trusted) {
    return std::unexpected(std::move(trusted.error()));
  }
  return true;
}

IoOutcome<bool> AgentTransport::existing_agent_is_compatible() const {
  auto reachable = existing_agent_is_reachable();
  // Passes on both the error and the plain false; only a reachable agent is asked for its Info.
  if (!reachable || !*reachable) return reachable;
  return answers_info();
}

// A failed exchange is reported as false and not as an error, so ensure_agent treats an agent that
// gives no readable answer like one of another version and replaces it. Protocol number and
// version must both match.
IoOutcome<bool> AgentTransport::answers_info() const {
  auto reply = request_started_agent(encode_bodiless_request(frame_kind::kInfo));
  if (!reply) return false;
  const auto* info = std::get_if<InfoResponse>(&*reply);
  return info != nullptr && info->protocol == kAgentProtocolNumber &&
         info->version == kAgentVersion;
}

// Leaves a compatible agent listening, or fails. With nobody on the socket it goes straight to
// start_agent; a matching agent ends it early; any other is told to stop and waited out first,
// since the new one needs the same socket path.
IoOutcome<void> AgentTransport::ensure_agent() const {
  auto dir = socket_dir(*env_);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto prepared = prepare_socket_dir(*dir); !prepared) return prepared;
  auto path = agent_socket_path(*dir);
  if (!path) return std::unexpected(std::move(path.error()));

  if (auto probe = platform::connect_unix(path->c_str(), kAgentConnectWaitMs)) {
    // The probe is the reachability check of the compatibility test: an agent that answers
    // it, in a directory checked just now, is asked for its Info at once.
    auto trusted = check_agent_credentials(probe->get(), *path);
    // The probe has served its purpose once the peer is known. It is closed before answers_info
    // opens a connection of its own, so the agent is not left with an idle client.
    probe->reset();
    if (!trusted) return std::unexpected(std::move(trusted.error()));
    auto compatible = answers_info();
    if (!compatible) return std::unexpected(std::move(compatible.error()));
    if (*compatible) return {};
    // The reply to Stop is ignored, as an incompatible agent may answer in a form this build
    // cannot read. Whether it stopped is judged by its socket in the loop below.
    if (auto stop_frame = encode_frame(frame_kind::kStop, std::span<const uint8_t>())) {
      (void)request_started_agent(*stop_frame);
    }
    // The wait is in milliseconds and the clock in nanoseconds: a wait of 2 ms would add
    // 2,000,000.
    const uint64_t deadline = now_ns() + kAgentStopWaitMs * 1'000'000;
    while (true) {
      if (now_ns() >= deadline) {
        return std::unexpected(
            IoError{IoErrorKind::TimedOut, "incompatible tarnel session agent did not stop"});
      }
      auto reachable = existing_agent_is_reachable();
      // An error ends the wait at once, for instance when another user's process now answers on
      // the socket.
      if (!reachable) return std::unexpected(std::move(reachable.error()));
      if (!*reachable) break;
      pause();
    }
  }
  return start_agent(*dir);
}

// Polls until some agent accepts a connection, launching at most one itself. Each pass checks the
// deadline, tries the socket, looks whether the launched child has died and, if none was launched
// yet, tries for the start lock. A client that does not get the lock just keeps polling, and may
// still take over if the holder gives up before an agent listens.
IoOutcome<void> AgentTransport::start_agent(const std::string& dir) const {
  const std::string lock_path = agent_dir_entry(dir, kAgentStartLockName);
  // Opened once and kept for the whole function: the lock has to last until the agent is
  // listening, or a second client could launch another in between.
  auto lock = platform::open_lock_file(lock_path.c_str(), true);
  if (!lock) return std::unexpected(IoError::from_errno(lock.error()));
  bool launched = false;
  const uint64_t deadline = now_ns() + kAgentStartWaitMs * 1'000'000;
  while (true) {
    if (now_ns() >= deadline) return std::unexpected(not_started());
    // The socket is looked up anew each time, as the directory may have changed meanwhile.
    auto path = socket_path();
    if (!path) return std::unexpected(std::move(path.error()));
    // Any accepted connection counts as started here. Who is listening is checked by
    // connect_started_agent, before a frame is sent.
    if (platform::connect_unix(path->c_str(), kAgentConnectWaitMs)) return {};
    // Tells a dead child from a slow one, so that a failed start is reported right away and not
    // after the full wait.
    if (launched && launcher_->last_launch_ended()) {
      // It may have given way to another agent that listens by now.
      if (platform::connect_unix(path->c_str(), kAgentConnectWaitMs)) return {};
      // The log path is only a hint for the user; if it cannot be found the message goes out
      // without it.
      const std::string log = agent_log_path(*env_).value_or("");
      return std::unexpected(IoError{
          IoErrorKind::Other, "tarnel session agent did not start" +
                                  (log.empty() ? std::string() : "; see its log at " + log)});
    }
    // One client at a time starts an agent; the others wait for its socket. The lock goes
    // with the descriptor when this returns.
    if (!launched && platform::try_lock_exclusive(lock->get()) == 0) {
      // Tried again under the lock, because another client may have started an agent and released
      // the lock since the attempt above.
      if (platform::connect_unix(path->c_str(), kAgentConnectWaitMs)) return {};
      // An agent would refuse this socket path at once; waiting for it would only hide why.
      if (auto usable = check_socket_path(*path); !usable) return usable;
      if (auto started = launcher_->launch(); !started) return started;
      // Keeps later passes from launching a second agent and turns on the check for a dead child.
      // The next pass starts without a pause.
      launched = true;
      continue;
    }
    pause();
  }
}

// Connects without starting anything; the callers see to that. The peer's user is checked before
// the descriptor is handed out, so no frame, and no key within one, is written to a process of
// another user.
IoOutcome<platform::UniqueFd> AgentTransport::connect_started_agent() const {
  auto path = socket_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto connection = platform::connect_unix(path->c_str(), kAgentConnectWaitMs);
  if (!connection) {
    // No socket file, or one with no listener behind it, both mean that no agent runs; other
    // errors keep their own errno.
    if (connection.error() == ENOENT || connection.error() == ECONNREFUSED) {
      return std::unexpected(not_started());
    }
    return std::unexpected(IoError::from_errno(connection.error()));
  }
  if (auto trusted = check_agent_credentials(connection->get(), *path); !trusted) {
    return std::unexpected(std::move(trusted.error()));
  }
  return std::move(*connection);
}

// The two overloads differ only in how the frame is written: this one sends a frame held in secure
// memory, the other a bare header.
IoOutcome<AgentResponse> AgentTransport::request_started_agent(const SecureVec& frame) const {
  return exchange([&](int connection, uint64_t deadline) {
    return write_secure_frame(connection, frame, deadline);
  });
}

IoOutcome<AgentResponse> AgentTransport::request_started_agent(
    const AgentFrameHeader& bodiless_frame) const {
  return exchange([&](int connection, uint64_t deadline) {
    return write_frame(connection, bodiless_frame, deadline);
  });
}

// One request and its reply over a fresh connection. A single deadline covers writing and reading
// together, so a slow write leaves less time for the reply; the wait for the connection is not
// part of it. Being a template defined here, it can only be used from this file.
template <class Write>
IoOutcome<AgentResponse> AgentTransport::exchange(Write&& write) const {
  auto connection = connect_started_agent();
  if (!connection) return std::unexpected(std::move(connection.error()));
  const uint64_t deadline = platform::deadline_after_ms(kAgentReplyWaitMs);
  if (auto written = write(connection->get(), deadline); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Half-closes the socket: the agent sees the end of the request, while the reply can still come
  // back the other way.
  if (const int err = platform::shutdown_sending(connection->get()); err != 0) {
    return std::unexpected(IoError::from_errno(err));
  }
  SocketByteSource source(connection->get(), deadline);
  auto header = read_frame_header(source);
  if (!header) return std::unexpected(std::move(header.error()));
  auto len = frame_payload_len(*header);
  if (!len) return std::unexpected(std::move(len.error()));
  // Ok, Miss and the like are their header alone: nothing to take into secure memory.
  if (*len == 0) return parse_bodiless_response(*header);
  // The header is already consumed, so it is passed along for the body to be read and joined to
  // it.
  auto reply = read_secure_frame_body(source, *header);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return parse_response(std::move(*reply));
}

// The counterpart of exchange for secret activities. It makes sure of an agent itself, and it
// reads the reply into ordinary memory, since the replies handled here are tokens,
// acknowledgements and errors, not keys.
IoOutcome<AgentControlResponse> AgentTransport::request_control(
    std::span<const uint8_t> frame) const {
  if (auto ensured = ensure_agent(); !ensured) return std::unexpected(std::move(ensured.error()));
  auto connection = connect_started_agent();
  if (!connection) return std::unexpected(std::move(connection.error()));
  const uint64_t deadline = platform::deadline_after_ms(kAgentReplyWaitMs);
  if (auto written = write_frame(connection->get(), frame, deadline); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (const int err = platform::shutdown_sending(connection->get()); err != 0) {
    return std::unexpected(IoError::from_errno(err));
  }
  SocketByteSource source(connection->get(), deadline);
  auto reply = read_plain_frame(source);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return parse_control_response(*reply);
}

// No agent and an agent without the key both give an empty optional, so a lookup does not start an
// agent just to be told of a miss. Errors are kept for failures on the way.
IoOutcome<std::optional<SecureVec>> AgentTransport::get_named(std::string_view name) const {
  auto reachable = existing_agent_is_reachable();
  if (!reachable) return std::unexpected(std::move(reachable.error()));
  if (!*reachable) return std::optional<SecureVec>();
  // Encoded before ensure_agent, so that a name that cannot be encoded fails without a running
  // agent being replaced.
  auto frame = encode_request(GetRequest{std::string(name)});
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (auto ensured = ensure_agent(); !ensured) return std::unexpected(std::move(ensured.error()));
  auto reply = request_started_agent(*frame);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (std::holds_alternative<MissResponse>(*reply)) return std::optional<SecureVec>();
  if (auto* key = std::get_if<KeyResponse>(&*reply)) {
    return std::optional<SecureVec>(std::move(key->key));
  }
  return std::unexpected(unexpected_response(*reply));
}

// Takes the encoder's result as it is, so callers can nest the two calls; an encoding failure is
// returned before the agent is touched. As ensure_agent starts an agent where none runs, callers
// that do not want one check for reachability first.
IoOutcome<void> AgentTransport::send_named(const IoOutcome<SecureVec>& frame) const {
  if (!frame) return std::unexpected(frame.error());
  if (auto ensured = ensure_agent(); !ensured) return ensured;
  auto reply = request_started_agent(*frame);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return expect_ok(*reply);
}

// Offers the key to an agent that already runs. Success does not mean the key is held: with no
// agent it returns at once and nothing is stored.
IoOutcome<void> AgentTransport::put_named(std::string_view name, const SecureVec& key,
                                          std::optional<std::string_view> path,
                                          std::optional<uint64_t> ttl_seconds) const {
  auto reachable = existing_agent_is_reachable();
  if (!reachable) return std::unexpected(std::move(reachable.error()));
  if (!*reachable) return {};
  return send_named(encode_put_identifier(name, key, path, ttl_seconds));
}

IoOutcome<void> AgentTransport::forget_named(std::string_view name) const {
  auto reachable = existing_agent_is_reachable();
  if (!reachable) return std::unexpected(std::move(reachable.error()));
  if (!*reachable) return {};
  return send_named(encode_request(ForgetRequest{std::string(name)}));
}

IoOutcome<void> AgentTransport::forget_all() const {
  auto reachable = existing_agent_is_reachable();
  if (!reachable) return std::unexpected(std::move(reachable.error()));
  if (!*reachable) return {};
  return send_named(encode_frame(frame_kind::kForgetAll, std::span<const uint8_t>()));
}

IoOutcome<void> AgentTransport::stop() const {
  auto reachable = existing_agent_is_reachable();
  if (!reachable) return std::unexpected(std::move(reachable.error()));
  // With no agent running the goal is already reached, so this is a success.
  if (!*reachable) return {};
  return send_named(encode_frame(frame_kind::kStop, std::span<const uint8_t>()));
}

// Asks for the entries with their remaining times first and falls back to the plain list. With no
// agent the list is empty and none is started.
IoOutcome<std::vector<CachedTarnel>> AgentTransport::list() const {
  auto reachable = existing_agent_is_reachable();
  if (!reachable) return std::unexpected(std::move(reachable.error()));
  if (!*reachable) return std::vector<CachedTarnel>();
  if (auto ensured = ensure_agent(); !ensured) return std::unexpected(std::move(ensured.error()));
  const auto ask = [this](uint8_t kind) {
    return request_started_agent(encode_bodiless_request(kind));
  };
  auto timed = ask(frame_kind::kListTimes);
  if (!timed) return std::unexpected(std::move(timed.error()));
  if (auto* listed = std::get_if<TimedListResponse>(&*timed)) return std::move(listed->entries);
  // An agent started by an earlier build speaks the same protocol but has no ListTimes: it is
  // asked again with List, and its entries come without a time left.
  const auto* refused = std::get_if<ErrorResponse>(&*timed);
  // The fallback depends on this exact text, the only sign that the request kind is unknown. An
  // error with another message is reported and not retried.
  if (refused == nullptr || refused->message != "invalid request") {
    return std::unexpected(unexpected_response(*timed));
  }
  auto reply = ask(frame_kind::kList);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto* listed = std::get_if<ListResponse>(&*reply)) return std::move(listed->entries);
  return std::unexpected(unexpected_response(*reply));
}

// The id's text form is the name the key is kept under, so get, put and forget must all build it
// the same way or they miss each other's entries.
IoOutcome<std::optional<SecureVec>> AgentTransport::get(const model::TarnelId& id) const {
  return get_named(id.to_string());
}

IoOutcome<void> AgentTransport::forget(const model::TarnelId& id) const {
  return forget_named(id.to_string());
}

// Unlike put_named this does not probe first: send_named starts an agent if there is none, so
// success means that an agent accepted the key.
IoOutcome<void> AgentTransport::put(const model::TarnelId& id, const SecureVec& key,
                                    std::optional<std::string_view> path,
                                    std::optional<uint64_t> ttl_seconds) const {
  return send_named(encode_put_identifier(id.to_string(), key, path, ttl_seconds));
}

// Registers the calling process itself, starting an agent if needed. The caller has to keep the
// token, as unregister_secret_activity needs it together with the pid.
IoOutcome<uint64_t> AgentTransport::register_secret_activity(SecretActivityKind kind) const {
  auto frame = encode_register_secret_activity(static_cast<uint32_t>(platform::process_id()), kind);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto reply = request_control(*frame);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (const auto* registered = std::get_if<RegisteredResponse>(&*reply)) return registered->token;
  return std::unexpected(unexpected_control_response(*reply));
}

IoOutcome<void> AgentTransport::unregister_secret_activity(uint32_t pid, uint64_t token) const {
  // An agent that is gone holds no registration, so there is nothing to undo and none is started
  // for it.
  auto reachable = existing_agent_is_reachable();
  if (!reachable) return std::unexpected(std::move(reachable.error()));
  if (!*reachable) return {};
  auto frame = encode_unregister_secret_activity(pid, token);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto reply = request_control(*frame);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (std::holds_alternative<OkResponse>(*reply)) return {};
  if (const auto* error = std::get_if<ErrorResponse>(&*reply)) {
    return std::unexpected(
        IoError::invalid_data("agent rejected control request: " + error->message));
  }
  return std::unexpected(unexpected_control_response(*reply));
}

}  // namespace tarnel::vault
