#include "vault_api/agent_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>
#include <utility>
#include <variant>

#include "page_api/wipe.h"
#include "platform/files.h"
#include "platform/lock_file.h"
#include "platform/process.h"
#include "platform/unix_socket.h"
#include "vault_api/agent_connection.h"
#include "vault_api/agent_log.h"
#include "vault_api/agent_protocol.h"
#include "vault_api/agent_socket_dir.h"
#include "vault_api/sleep_watcher.h"

namespace tarnel::vault {

namespace {

using page_api::SecureVec;

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;
// How long a starting agent waits for the one before it to let go of the directory: an agent
// that has just decided to exit removes its socket and ends at once.
constexpr uint64_t kAgentLockWaitMs = 1000;
constexpr int kAgentLockRetryMs = 25;
// How long a starting agent gives an existing socket to answer before it counts as stale.
constexpr int kStaleProbeMs = 200;

// now + ttl, held at the clock's end rather than wrapping.
uint64_t expiry(uint64_t now_ns, uint64_t ttl_seconds) noexcept {
  const uint64_t left = std::numeric_limits<uint64_t>::max() - now_ns;
  if (ttl_seconds > left / kNanosecondsPerSecond) return std::numeric_limits<uint64_t>::max();
  return now_ns + ttl_seconds * kNanosecondsPerSecond;
}

// The bytes one entry adds to the larger listing, the TimedList reply.
uint64_t listed_size(const std::string& name, const std::optional<std::string>& path) noexcept {
  return timed_list_entry_size(name, path ? std::string_view(*path) : std::string_view());
}

// Whole milliseconds until expires_at_ns, rounded up: an entry still live never reads 0.
uint64_t ms_left(uint64_t expires_at_ns, uint64_t now_ns) noexcept {
  constexpr uint64_t kNanosecondsPerMs = 1'000'000;
  const uint64_t left = expires_at_ns - now_ns;
  return left / kNanosecondsPerMs + (left % kNanosecondsPerMs != 0 ? 1 : 0);
}

class Agent {
 public:
  Agent(const AgentServices& services, std::shared_ptr<AgentState> state, AgentEvents log,
        std::string socket_path)
      : services_(services),
        state_(std::move(state)),
        log_(std::move(log)),
        socket_path_(std::move(socket_path)),
        own_uid_(static_cast<uint32_t>(::geteuid())),
        own_gid_(static_cast<uint32_t>(::getegid())) {}

  IoOutcome<void> run(int listener);

 private:
  enum class Served : uint8_t { Done, StopAnswered };

  uint64_t now() const noexcept { return services_.clock->monotonic_ns(); }
  void log(std::string_view text) const { log_(text); }
  void prune();
  bool idle_for_long(uint64_t last_activity) const noexcept {
    return now() - last_activity > kAgentIdleExitSeconds * kNanosecondsPerSecond;
  }
  void remove_socket() const noexcept {
    (void)platform::remove_file(platform::kCurrentDirectory, socket_path_.c_str());
  }
  Served serve(int connection);
  Served serve_request(int connection, const AgentFrameHeader& header, uint64_t deadline);
  void serve_control(int connection, const AgentFrameHeader& header, uint64_t deadline,
                     const platform::PeerCredentials& peer);
  // The reply to a request, or why it could not be built. Sets stop_ for a Stop.
  IoOutcome<SecureVec> answer(AgentRequest& request);
  IoOutcome<SecureVec> put(PutRequest& request);

  const AgentServices& services_;
  std::shared_ptr<AgentState> state_;
  AgentEvents log_;
  std::string socket_path_;
  uint32_t own_uid_;
  uint32_t own_gid_;
  bool stop_ = false;
};

// An Error reply built in ordinary memory: it carries no secret, and secure memory may be
// what ran out.
void write_refusal(int connection, std::string message, uint64_t deadline) {
  auto encoded = encode_control_response(AgentControlResponse{ErrorResponse{std::move(message)}});
  if (!encoded || !write_frame(connection, *encoded, deadline)) return;
  // The rest of the request is read and dropped: closing with it unread would reset the
  // connection, and the peer would lose the reply. It may hold key bytes, so the buffer is
  // wiped.
  (void)platform::shutdown_sending(connection);
  uint8_t sink[4096];
  for (size_t left = kMaxAgentFrame; left > 0;) {
    auto n = platform::receive_some(connection, sink, deadline);
    if (!n || *n == 0) break;
    left -= std::min(left, *n);
  }
  page_api::wipe_bytes(sink, sizeof sink);
}

// A request that does not decode is the peer's fault and answered as such; anything else
// (secure memory exhausted) is the agent's, and the peer is told what failed.
std::string request_refusal(const IoError& error) {
  if (error.kind == IoErrorKind::InvalidData) return "invalid request";
  return "session agent could not read the request: " + error.text;
}

void Agent::prune() {
  std::lock_guard lock(state_->cache_lock);
  const uint64_t at = now();
  size_t removed = 0;
  for (auto it = state_->cache.begin(); it != state_->cache.end();) {
    if (it->second.expires_at_ns > at) {
      ++it;
      continue;
    }
    it = state_->cache.erase(it);
    ++removed;
  }
  if (removed > 0) log("pruned expired cached tarnels count=" + std::to_string(removed));
}

IoOutcome<void> Agent::run(int listener) {
  uint64_t last_activity = now();
  while (true) {
    prune();
    auto connection = platform::accept_connection(listener);
    if (!connection) {
      if (connection.error() != EAGAIN)
        return std::unexpected(IoError::from_errno(connection.error()));
      size_t cached = 0;
      {
        std::lock_guard lock(state_->cache_lock);
        cached = state_->cache.size();
      }
      size_t active = 0;
      {
        std::lock_guard lock(state_->registry_lock);
        active = state_->registry.active_count();
      }
      if (cached == 0 && active == 0 && idle_for_long(last_activity)) {
        remove_socket();
        log("agent exiting after idle timeout");
        return {};
      }
      // Wakes at once for a connection, else after the poll interval.
      (void)platform::wait_for_connection(listener, kAgentPollMs);
      continue;
    }
    last_activity = now();
    const Served served = serve(connection->get());
    connection->reset();
    if (served == Served::StopAnswered) {
      remove_socket();
      log("agent stopped by request");
      return {};
    }
  }
}

Agent::Served Agent::serve(int connection) {
  auto peer = platform::peer_credentials(connection);
  if (!peer) return Served::Done;
  if (peer->uid != own_uid_ || peer->gid != own_gid_) {
    log("rejected agent request from a different user or group");
    return Served::Done;
  }
  const uint64_t deadline = platform::deadline_after_ms(kAgentConnectionWaitMs);
  SocketByteSource source(connection, deadline);
  auto header = read_frame_header(source);
  if (!header) return Served::Done;
  // Checks the magic and the size before anything of the body is read.
  if (!frame_payload_len(*header)) return Served::Done;
  if (is_control_frame_kind((*header)[4])) {
    serve_control(connection, *header, deadline, *peer);
    return Served::Done;
  }
  return serve_request(connection, *header, deadline);
}

Agent::Served Agent::serve_request(int connection, const AgentFrameHeader& header,
                                   uint64_t deadline) {
  SocketByteSource source(connection, deadline);
  IoOutcome<AgentRequest> request = IoOutcome<AgentRequest>(std::unexpect, IoError{});
  if (frame_payload_len(header) == 0u) {
    // Info, List and the like are their header alone: nothing secret to take into secure
    // memory, whose every opening costs protection changes.
    request = parse_bodiless_request(header);
  } else {
    auto frame = read_secure_frame_body(source, header);
    if (!frame) {
      // A frame cut short or a silent peer gets no reply; a frame the agent had no secure
      // memory for is answered with that failure.
      if (frame.error().kind == IoErrorKind::Other) {
        write_refusal(connection, request_refusal(frame.error()), deadline);
      }
      return Served::Done;
    }
    request = parse_request(*frame);
  }
  if (!request) {
    write_refusal(connection, request_refusal(request.error()), deadline);
    return Served::Done;
  }
  stop_ = false;
  std::optional<IoError> unanswered;
  bool written = false;
  {
    // The reply is written and its copy of a key wiped under the lock, so that no key
    // outlives the clearing before sleep. One frame fits the socket's send buffer, so the
    // write does not wait for the peer to read it.
    std::lock_guard lock(state_->cache_lock);
    auto reply = answer(*request);
    if (reply) {
      written = write_secure_frame(connection, *reply, deadline).has_value();
    } else {
      unanswered = std::move(reply.error());
    }
  }
  if (unanswered) {
    write_refusal(connection, "session agent could not answer: " + unanswered->text, deadline);
    return Served::Done;
  }
  if (!written) return Served::Done;
  return stop_ ? Served::StopAnswered : Served::Done;
}

IoOutcome<SecureVec> Agent::answer(AgentRequest& request) {
  auto& cache = state_->cache;
  const std::span<const uint8_t> none;
  if (auto* get = std::get_if<GetRequest>(&request)) {
    auto it = cache.find(get->name);
    const uint64_t at = now();
    if (it == cache.end() || it->second.expires_at_ns <= at) {
      log("cache miss " + get->name);
      return encode_frame(frame_kind::kMiss, none);
    }
    it->second.expires_at_ns = expiry(at, it->second.ttl_seconds);
    log("cache hit " + get->name);
    return encode_frame_secure(frame_kind::kKey, it->second.key);
  }
  if (auto* put_request = std::get_if<PutRequest>(&request)) return put(*put_request);
  if (auto* forget = std::get_if<ForgetRequest>(&request)) {
    cache.erase(forget->name);
    log("forgot tarnel " + forget->name);
    return encode_frame(frame_kind::kOk, none);
  }
  if (std::holds_alternative<ForgetAllRequest>(request)) {
    const size_t removed = cache.size();
    cache.clear();
    log("forgot all cached tarnels count=" + std::to_string(removed));
    return encode_frame(frame_kind::kOk, none);
  }
  if (std::holds_alternative<StopRequest>(request)) {
    const size_t removed = cache.size();
    cache.clear();
    stop_ = true;
    log("stop requested; cleared " + std::to_string(removed) + " cached tarnels");
    return encode_frame(frame_kind::kOk, none);
  }
  if (std::holds_alternative<ListRequest>(request)) {
    std::vector<CachedTarnel> entries;
    entries.reserve(cache.size());
    for (const auto& [name, entry] : cache)
      entries.push_back({name, entry.path, std::nullopt});
    log("listed cached tarnels count=" + std::to_string(entries.size()));
    return encode_list_response(entries);
  }
  if (std::holds_alternative<ListTimesRequest>(request)) {
    // Expired entries are gone for a Get already, pruned or not: they are not listed.
    const uint64_t at = now();
    std::vector<CachedTarnel> entries;
    entries.reserve(cache.size());
    for (const auto& [name, entry] : cache) {
      if (entry.expires_at_ns > at) {
        entries.push_back({name, entry.path, ms_left(entry.expires_at_ns, at)});
      }
    }
    log("listed cached tarnels count=" + std::to_string(entries.size()));
    return encode_timed_list_response(entries);
  }
  return encode_info_response();
}

IoOutcome<SecureVec> Agent::put(PutRequest& request) {
  auto& cache = state_->cache;
  // A Put that would make a listing outgrow one frame is refused, so that List and ListTimes
  // always answer.
  uint64_t listed = kListCountSize;
  for (const auto& [name, entry] : cache) {
    if (name != request.name) listed += listed_size(name, entry.path);
  }
  listed += listed_size(request.name, request.path);
  if (listed > kMaxAgentPayload) {
    return encode_response(ErrorResponse{"session agent cache is full"});
  }

  std::string text = "cached tarnel " + request.name +
                     " ttl_seconds=" + std::to_string(request.ttl_seconds) +
                     " path=" + request.path.value_or("");
  const uint64_t expires = expiry(now(), request.ttl_seconds);
  // Assigning over an entry drops its old key, which zeroes it.
  cache.insert_or_assign(
      std::move(request.name),
      CacheEntry{std::move(request.key), std::move(request.path), expires, request.ttl_seconds});
  log(text);
  return encode_frame(frame_kind::kOk, std::span<const uint8_t>());
}

void Agent::serve_control(int connection, const AgentFrameHeader& header, uint64_t deadline,
                          const platform::PeerCredentials& peer) {
  SocketByteSource source(connection, deadline);
  auto frame = read_plain_frame_body(source, header);
  if (!frame) return;
  auto request = parse_control_request(*frame);
  AgentControlResponse reply = ErrorResponse{"invalid control request"};
  if (request) {
    if (const auto* registration = std::get_if<RegisterRequest>(&*request)) {
      // A process registers only itself: the pid must be the one the kernel names for the
      // connection.
      if (peer.pid > 0 && static_cast<uint32_t>(peer.pid) == registration->pid) {
        IoOutcome<uint64_t> token;
        {
          std::lock_guard lock(state_->registry_lock);
          token = state_->registry.register_activity(registration->pid, registration->kind);
        }
        if (!token) return;
        reply = RegisteredResponse{*token};
      }
    } else {
      const auto& unregistration = std::get<UnregisterRequest>(*request);
      {
        std::lock_guard lock(state_->registry_lock);
        state_->registry.unregister(unregistration.pid, unregistration.token);
      }
      reply = OkResponse{};
    }
  }
  auto encoded = encode_control_response(reply);
  if (!encoded) return;
  (void)write_frame(connection, *encoded, deadline);
}

// Takes the directory's agent lock, waiting briefly for an agent that is on its way out.
IoOutcome<platform::UniqueFd> lock_agent_directory(const std::string& dir) {
  const std::string path = agent_dir_entry(dir, kAgentLockName);
  auto lock = platform::open_lock_file(path.c_str(), true);
  if (!lock) return std::unexpected(IoError::from_errno(lock.error()));
  const uint64_t deadline = platform::deadline_after_ms(kAgentLockWaitMs);
  while (true) {
    const int err = platform::try_lock_exclusive(lock->get());
    if (err == 0) return std::move(*lock);
    if (err != EWOULDBLOCK) return std::unexpected(IoError::from_errno(err));
    if (platform::deadline_after_ms(0) >= deadline) {
      return std::unexpected(
          IoError{IoErrorKind::AlreadyExists, "a session agent is already serving " + dir});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kAgentLockRetryMs));
  }
}

// Clears the way for the socket: a stale socket is removed, a live one never.
IoOutcome<void> remove_stale_socket(const std::string& path) {
  if (auto usable = check_socket_path(path); !usable) return usable;
  if (!platform::is_socket(path.c_str())) return {};
  // An agent that answers here is alive (one that does not take the directory's lock), and
  // removing its socket would strand it with everything it holds.
  if (platform::connect_unix(path.c_str(), kStaleProbeMs)) {
    return std::unexpected(
        IoError{IoErrorKind::AlreadyExists, "a session agent is already listening at " + path});
  }
  if (const int err = platform::remove_file(platform::kCurrentDirectory, path.c_str()); err != 0) {
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}

}  // namespace

platform::SleepHandler start_sleep_cache_clearer(std::shared_ptr<AgentState> state,
                                                 AgentEvents log) {
  return [state = std::move(state), log = std::move(log)](platform::SleepEvent event) {
    if (event == platform::SleepEvent::PoweredOn) {
      log("resume observed");
      return;
    }
    {
      std::lock_guard lock(state->cache_lock);
      const size_t removed = state->cache.size();
      state->cache.clear();
      log("suspend requested; cleared " + std::to_string(removed) + " cached tarnels");
    }
    std::lock_guard lock(state->registry_lock);
    state->registry.suspend_requested();
  };
}

IoOutcome<void> serve_agent(const AgentServices& services) {
  const platform::Environment& env = *services.env;
  AgentEvents log = services.log;
  if (!log) {
    log = [&env, &services](std::string_view text) { log_agent_event(text, env, *services.clock); };
  }
  log("agent starting");
  // No client hears why an agent it started went away, so the log is told.
  const auto refuse = [&log](IoError error) -> IoOutcome<void> {
    log("agent not started: " + error.text);
    return std::unexpected(std::move(error));
  };

  if (services.own_process) {
    platform::ignore_file_size_limit_signal();
    if (const int err = platform::keep_memory_private(); err != 0) {
      IoError error = IoError::from_errno(err);
      error.text = "cannot keep the session agent's memory private: " + error.text;
      return refuse(std::move(error));
    }
  }
  auto dir = socket_dir(env);
  if (!dir) return refuse(std::move(dir.error()));
  auto socket_path = agent_socket_path(*dir);
  if (!socket_path) return refuse(std::move(socket_path.error()));
  if (auto prepared = prepare_socket_dir(*dir); !prepared) return refuse(prepared.error());
  auto directory_lock = lock_agent_directory(*dir);
  if (!directory_lock) return refuse(std::move(directory_lock.error()));
  if (auto cleared = remove_stale_socket(*socket_path); !cleared) return refuse(cleared.error());
  auto listener = platform::listen_unix(socket_path->c_str());
  if (!listener) return refuse(IoError::from_errno(listener.error()));

  const AgentConfig config =
      services.config ? *services.config
                      : AgentConfig::load(env, [&](std::string_view note) { log(note); });
  log(std::string("agent config prevent_sleep=") + (config.prevent_sleep ? "true" : "false") +
      " terminate_on_suspend=" + (config.terminate_on_suspend ? "true" : "false"));

  std::unique_ptr<platform::SleepService> own_sleep;
  platform::SleepService* sleep = services.sleep;
  if (sleep == nullptr) {
    own_sleep = platform::logind_sleep_service(env);
    sleep = own_sleep.get();
  }
  auto state = std::make_shared<AgentState>(
      config.prevent_sleep, config.terminate_on_suspend, *sleep,
      RegistryServices{services.processes, services.clock, random_token, log});

  std::unique_ptr<platform::SleepWatch> watch;
  if (auto watching = spawn_handler(*sleep, start_sleep_cache_clearer(state, log)); !watching) {
    log("sleep watcher unavailable: " + watching.error().text);
  } else {
    watch = std::move(*watching);
    log("sleep watcher started");
  }

  Agent agent(services, state, log, *socket_path);
  auto served = agent.run(listener->get());
  // The watcher goes first, so that no sleep handler runs once serve_agent has returned.
  watch.reset();
  return served;
}

}  // namespace tarnel::vault
