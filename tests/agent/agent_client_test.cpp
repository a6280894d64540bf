// The client transport against agents started from this test binary (its main serves as the
// agent for __agent), and against scripted stand-ins where an agent must misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_support.h"
#include "platform/spawn.h"
#include "platform/unix_socket.h"
#include "support/logind_mock.h"
#include "vault_api/agent_client.h"
#include "vault_api/agent_socket_dir.h"
#include "vault_api/agent_test_support.h"

namespace tarnel::vault {
namespace {

using page_api::SecureVec;
using tarnel::testing::eventually;
using testing::id_of;
using testing::live_agents;
using testing::NoLauncher;
using testing::proc_text;
using testing::read_text;
using testing::ScratchDirectory;
using testing::secret;
using testing::text_of;

// Copies a frame out of secure memory into an ordinary vector, so that a script can return it as
// its reply.
std::vector<uint8_t> plain(const SecureVec& frame) {
  std::vector<uint8_t> bytes;
  (void)frame.with_bytes([&](std::span<const uint8_t> b) { bytes.assign(b.begin(), b.end()); });
  return bytes;
}

// A stand-in agent on the socket: answers each request with what script returns for its frame
// (nothing: closes without a reply), and goes away when script says so.
class ScriptedAgent {
 public:
  struct Answer {
    std::optional<std::vector<uint8_t>> reply;
    bool go_away = false;
  };
  using Script = std::function<Answer(const std::vector<uint8_t>& frame)>;

  // A failed listen leaves the object without a thread, which is why tests assert listening()
  // first. The thread starts in the body, when the members it uses, the flags declared after it
  // included, are already built.
  ScriptedAgent(const std::string& socket, Script script)
      : socket_(socket), script_(std::move(script)) {
    auto listener = platform::listen_unix(socket.c_str());
    if (!listener) return;
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before the members go. What a script captures by reference must be declared before the
  // agent, so that it outlives the thread.
  ~ScriptedAgent() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return static_cast<bool>(listener_); }
  // Counts connections that brought a whole frame, so accepted() minus served() is the number that
  // sent none.
  int served() const { return served_; }
  // Connections taken, probes that only connected included.
  int accepted() const { return accepted_; }

 private:
  void serve() {
    while (!done_ && listener_) {
      // Waits for a limited time only, so that done_ is looked at again even when nobody connects.
      if (!platform::wait_for_connection(listener_.get(), 20)) continue;
      auto connection = platform::accept_connection(listener_.get());
      if (!connection) continue;
      // Counted before the reply is written: a client that has its answer can rely on its own
      // connection being in the count already.
      ++accepted_;
      const uint64_t deadline = platform::deadline_after_ms(1000);
      SocketByteSource source(connection->get(), deadline);
      auto frame = read_plain_frame(source);
      if (!frame) continue;  // a probe that only connected
      ++served_;
      // Runs on the serving thread. Tests read what the script recorded after the reply has come
      // back or the agent is destroyed.
      Answer answer = script_(*frame);
      if (answer.reply) (void)write_frame(connection->get(), *answer.reply, deadline);
      // The reply is out before the socket disappears, so the client first learns that the stop
      // was accepted and then finds nobody there. The empty listener_ also ends the loop.
      if (answer.go_away) {
        listener_.reset();
        std::filesystem::remove(socket_);
      }
    }
  }

  std::string socket_;
  Script script_;
  platform::UniqueFd listener_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<int> served_{0};
  std::atomic<int> accepted_{0};
};

// The protocol number is the client's own, so the version text alone decides whether the client
// takes the agent as compatible. In these tests "0.0.3" is not and "0.0.4" is.
std::vector<uint8_t> info_reply(std::string version) {
  auto frame = encode_response(InfoResponse{kAgentProtocolNumber, std::move(version)});
  return plain(*frame);
}

std::vector<uint8_t> plain_reply(const AgentResponse& response) {
  return plain(*encode_response(response));
}

class AgentClient : public testing::PrivateAgentTest {
 protected:
  AgentTransport client_;
};

// Without an agent these calls succeed and do nothing, the named put included, whose key is simply
// not kept. They do not even create the agent directory. The put by id is the first step that
// starts an agent.
TEST_F(AgentClient, OnlyAPutOrARegistrationStartsAnAgent) {
  auto got = client_.get(id_of(1));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_FALSE(*got);
  EXPECT_TRUE(client_.forget(id_of(1)));
  EXPECT_TRUE(client_.forget_all());
  EXPECT_TRUE(client_.put_named("n", secret("k"), std::nullopt, std::nullopt));
  EXPECT_TRUE(client_.unregister_secret_activity(static_cast<uint32_t>(::getpid()), 7));
  auto listed = client_.list();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(std::filesystem::exists(dir_));
  EXPECT_TRUE(live_agents().empty());

  ASSERT_TRUE(client_.put(id_of(1), secret("content key"), "/t/one.tnlx", std::nullopt));
  EXPECT_EQ(live_agents().size(), 1u);
  got = client_.get(id_of(1));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(text_of(**got), "content key");
  auto token = client_.register_secret_activity(SecretActivityKind::Recovery);
  ASSERT_TRUE(token) << token.error().text;
  EXPECT_TRUE(client_.unregister_secret_activity(static_cast<uint32_t>(::getpid()), *token));
  EXPECT_NE(read_text(log_).find("\tagent starting\n"), std::string::npos);
}

// Agents started here are children of this process, so one that has ended stays as a zombie until
// it is waited for. The next start must do that.
TEST_F(AgentClient, AnAgentThatEndedIsCollectedWhenTheNextOneStarts) {
  ASSERT_TRUE(client_.put(id_of(1), secret("k"), std::nullopt, std::nullopt));
  auto first = live_agents();
  ASSERT_EQ(first.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(first[0]);
  ASSERT_TRUE(client_.stop());
  // A zombie until collected.
  ASSERT_TRUE(eventually([&] {
    const std::string stat = proc_text(proc + "/stat");
    // The command name stands in parentheses in the stat file and may itself hold a parenthesis,
    // so the state is looked for after the last one.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
  }));
  ASSERT_TRUE(client_.put(id_of(1), secret("k"), std::nullopt, std::nullopt));
  // The entry in /proc disappears once the zombie is collected, so its absence shows that the
  // second put did so.
  EXPECT_FALSE(std::filesystem::exists(proc));
  EXPECT_EQ(live_agents().size(), 1u);
}

// The clients race to start an agent. Those that lose must still store their keys in the winner's,
// and no surplus agent may stay alive.
TEST_F(AgentClient, EightClientsStartingAtOnceEndWithOneAgentHoldingEveryKey) {
  constexpr size_t kClients = 8;
  std::vector<std::thread> clients;
  // Each thread writes only its own element, so no lock is needed; the checks wait until all
  // threads are joined.
  std::vector<std::optional<IoError>> errors(kClients);
  for (size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto stored = AgentTransport().put(id_of(static_cast<uint8_t>(i)),
                                         secret("key " + std::to_string(i)), std::nullopt, 60);
      if (!stored) errors[i] = stored.error();
    });
  }
  for (auto& client : clients)
    client.join();
  // The text after the check is evaluated only when it fails, so an empty optional is not
  // dereferenced.
  for (size_t i = 0; i < kClients; ++i)
    EXPECT_FALSE(errors[i]) << i << ": " << errors[i]->text;
  EXPECT_EQ(live_agents().size(), 1u);
  for (size_t i = 0; i < kClients; ++i) {
    auto got = client_.get(id_of(static_cast<uint8_t>(i)));
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ(text_of(**got), "key " + std::to_string(i));
  }
}

// Compares the agent's whole environment, not just chosen names, so a variable that is wrongly
// passed on fails the test as surely as one that is missing.
TEST_F(AgentClient, TheStartedAgentGetsOnlyTheAllowedEnvironmentAndNoDescriptorOfOurs) {
  set("TARNEL_VAULT_PASSWORD", "never handed on");
  set("TARNEL_SOME_SETTING", "kept");
  set("LD_LIBRARY_PATH", "/nowhere");
  set("UNRELATED_VARIABLE", "dropped");
  set("LANG", "C.UTF-8");
  set("HOME", scratch_ / "home");
  // A descriptor that leaks into every child that does not close it.
  const int marker = ::open((scratch_ / "marker").c_str(), O_CREAT | O_WRONLY, 0600);
  // Opened without O_CLOEXEC, so a child keeps it across exec unless it is closed on purpose. It
  // stays open until the put below has started the agent.
  ASSERT_GE(marker, 0);

  ASSERT_TRUE(client_.put(id_of(1), secret("k"), std::nullopt, std::nullopt));
  ::close(marker);
  auto agents = live_agents();
  ASSERT_EQ(agents.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(agents[0]);

  std::set<std::string> seen;
  const std::string environ = proc_text(proc + "/environ");
  // Entries in /proc end with a NUL each. For "A=1", NUL, "B=2", NUL the cuts fall at 3 and 7, and
  // start becomes 8, the size, which ends the loop.
  for (size_t start = 0; start < environ.size();) {
    const size_t end = environ.find('\0', start);
    seen.insert(environ.substr(start, end - start));
    start = end + 1;
  }
  const std::set<std::string> allowed = {"HOME",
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
  std::set<std::string> expected;
  // Expectations come from this process's own environment, filtered by the same rule, so the test
  // does not depend on which of the allowed variables happen to be set.
  for (const auto& entry : platform::environment_entries()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (allowed.contains(name) ||
        (name.starts_with("TARNEL_") && name != "TARNEL_VAULT_PASSWORD")) {
      expected.insert(entry);
    }
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(seen.contains("TARNEL_SOME_SETTING=kept"));
  EXPECT_TRUE(seen.contains("LANG=C.UTF-8"));

  // The standard descriptors must be open on /dev/null rather than on the terminal or pipes of the
  // test.
  for (int fd = 0; fd <= 2; ++fd) {
    auto target = platform::read_symlink(platform::kCurrentDirectory,
                                         (proc + "/fd/" + std::to_string(fd)).c_str());
    ASSERT_TRUE(target) << fd;
    EXPECT_EQ(*target, "/dev/null") << fd;
  }
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
    // A descriptor may close between being listed and being read. The link then reads as an empty
    // path, which is not the marker, instead of throwing.
    std::error_code ignored;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ignored), scratch_.path() / "marker");
  }
}

TEST_F(AgentClient, AnIncompatibleAgentIsStoppedAndReplaced) {
  ASSERT_TRUE(prepare_socket_dir(dir_));
  bool stopped = false;
  {
    ScriptedAgent old(socket_, [&](const std::vector<uint8_t>& frame) -> ScriptedAgent::Answer {
      // The byte at index 4 of a frame is its kind; the scripts in this file choose their answer
      // by it.
      if (frame[4] == frame_kind::kStop) {
        stopped = true;
        return {plain_reply(OkResponse{}), true};
      }
      return {info_reply("0.0.3")};
    });
    ASSERT_TRUE(old.listening());
    auto compatible = client_.existing_agent_is_compatible();
    ASSERT_TRUE(compatible);
    EXPECT_FALSE(*compatible);
    ASSERT_TRUE(client_.ensure_agent());
  }
  // Read after the block has joined the serving thread, which is the one that sets it.
  EXPECT_TRUE(stopped);
  auto compatible = client_.existing_agent_is_compatible();
  ASSERT_TRUE(compatible);
  EXPECT_TRUE(*compatible);
  EXPECT_EQ(live_agents().size(), 1u);
}

TEST_F(AgentClient, ATypedOperationOpensNoMoreConnectionsThanItsSteps) {
  // With a compatible agent listening: the operation's reachability check (where it has one),
  // the probe of the agent check, its Info exchange, then the request itself.
  ASSERT_TRUE(prepare_socket_dir(dir_));
  // Filled by the serving thread and cleared between cases. That works because an operation has
  // its last reply before it returns.
  std::vector<uint8_t> kinds;
  ScriptedAgent agent(socket_, [&](const std::vector<uint8_t>& frame) -> ScriptedAgent::Answer {
    kinds.push_back(frame[4]);
    switch (frame[4]) {
      case frame_kind::kInfo:
        return {info_reply("0.0.4")};
      case frame_kind::kGet:
        return {plain_reply(MissResponse{})};
      case frame_kind::kListTimes:
        return {plain_reply(TimedListResponse{})};
      default:
        return {plain_reply(OkResponse{})};
    }
  });
  ASSERT_TRUE(agent.listening());
  struct Case {
    const char* what;
    std::function<bool()> run;
    // Four where the operation first checks that an agent is reachable. The put by id skips that
    // check, as it would start an agent anyway, and needs three.
    int connections;
    uint8_t request;
  };
  const Case cases[] = {
      {"get_named", [&] { return client_.get_named("n").has_value(); }, 4, frame_kind::kGet},
      {"put_named", [&] { return client_.put_named("n", secret("k"), "p", 5).has_value(); }, 4,
       frame_kind::kPut},
      {"forget_named", [&] { return client_.forget_named("n").has_value(); }, 4,
       frame_kind::kForget},
      {"list", [&] { return client_.list().has_value(); }, 4, frame_kind::kListTimes},
      {"put", [&] { return client_.put(id_of(1), secret("k"), std::nullopt, 5).has_value(); }, 3,
       frame_kind::kPut},
  };
  for (const Case& c : cases) {
    const int before = agent.accepted();
    kinds.clear();
    ASSERT_TRUE(c.run()) << c.what;
    EXPECT_EQ(agent.accepted() - before, c.connections) << c.what;
    // Two kinds against three or four connections: the remaining connections are probes that send
    // no frame, so the script does not see them.
    EXPECT_EQ(kinds, (std::vector<uint8_t>{frame_kind::kInfo, c.request})) << c.what;
  }
}

TEST_F(AgentClient, AnAgentThatWillNotStopOrWillNotStartIsATimeout) {
  ASSERT_TRUE(prepare_socket_dir(dir_));
  {
    // Agrees to stop but keeps listening, so the client must give up waiting instead of taking the
    // OK as proof.
    ScriptedAgent stubborn(socket_, [](const std::vector<uint8_t>& frame) -> ScriptedAgent::Answer {
      if (frame[4] == frame_kind::kStop) return {plain_reply(OkResponse{})};
      return {info_reply("0.0.3")};
    });
    EXPECT_EQ(client_.ensure_agent(),
              std::unexpected(IoError{IoErrorKind::TimedOut,
                                      "incompatible tarnel session agent did not stop"}));
  }
  std::filesystem::remove(socket_);
  // Counts the launches asked for and starts nothing. The client must wait in vain after a single
  // launch, not launch again and again.
  NoLauncher launcher;
  const AgentTransport never_starts(platform::process_environment(), launcher);
  EXPECT_EQ(never_starts.ensure_agent(),
            std::unexpected(IoError{IoErrorKind::TimedOut, "tarnel session agent did not start"}));
  EXPECT_EQ(launcher.launches, 1);
}

TEST_F(AgentClient, TheAgentsRefusalsReachTheCallerWithTheirTexts) {
  ASSERT_TRUE(prepare_socket_dir(dir_));
  ScriptedAgent refuses(socket_, [](const std::vector<uint8_t>& frame) -> ScriptedAgent::Answer {
    if (frame[4] == frame_kind::kInfo) return {info_reply("0.0.4")};
    // A registration needs a token back, so a bare OK is as unexpected as an error.
    if (frame[4] == frame_kind::kRegister) return {plain_reply(OkResponse{})};
    if (frame[4] == frame_kind::kList) return {};  // closed without a reply
    return {plain_reply(ErrorResponse{"invalid request"})};
  });
  auto got = client_.get_named("x");
  EXPECT_EQ(got.error(), IoError::invalid_data("unexpected agent response: ERR"));
  EXPECT_EQ(client_.put_named("x", secret("k"), std::nullopt, std::nullopt),
            std::unexpected(IoError::invalid_data("agent rejected request: invalid request")));
  EXPECT_EQ(
      client_.unregister_secret_activity(1, 2),
      std::unexpected(IoError::invalid_data("agent rejected control request: invalid request")));
  EXPECT_EQ(client_.register_secret_activity(SecretActivityKind::Open).error(),
            IoError::invalid_data("unexpected agent control response: OK"));
  // The listing with times is refused as an invalid request, so the client asks again for the
  // plain listing. That one is closed without a reply, and its end of stream is the error the
  // caller sees.
  EXPECT_EQ(client_.list().error(),
            (IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
}

TEST_F(AgentClient, AnAgentOfAnEarlierBuildIsListedWithoutTimesLeft) {
  ASSERT_TRUE(prepare_socket_dir(dir_));
  std::vector<uint8_t> asked;
  // Such an agent speaks our protocol and version, and refuses a request kind it does not know
  // as any agent refuses a request that does not decode.
  ScriptedAgent earlier(socket_, [&](const std::vector<uint8_t>& frame) -> ScriptedAgent::Answer {
    asked.push_back(frame[4]);
    if (frame[4] == frame_kind::kInfo) return {info_reply("0.0.4")};
    if (frame[4] == frame_kind::kList) {
      return {plain_reply(ListResponse{{{"a", "/a.tnlx", std::nullopt}}})};
    }
    return {plain_reply(ErrorResponse{"invalid request"})};
  });
  auto listed = client_.list();
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(*listed, (std::vector<CachedTarnel>{{"a", "/a.tnlx", std::nullopt}}));
  // One request of each kind: the refusal of the first leads to the second, and neither is
  // repeated.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), frame_kind::kListTimes), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), frame_kind::kList), 1);
}

// The client falls back to the plain listing when it is told "invalid request". Any other text
// must come through as an error.
TEST_F(AgentClient, AListingRefusedForAnotherReasonIsNotAskedAgain) {
  ASSERT_TRUE(prepare_socket_dir(dir_));
  ScriptedAgent failing(socket_, [&](const std::vector<uint8_t>& frame) -> ScriptedAgent::Answer {
    if (frame[4] == frame_kind::kInfo) return {info_reply("0.0.4")};
    // A fallback would get a good, empty listing here and the call would succeed, so the error
    // below proves that none was made.
    if (frame[4] == frame_kind::kList) return {plain_reply(ListResponse{})};
    return {plain_reply(ErrorResponse{"session agent could not answer: out of memory"})};
  });
  EXPECT_EQ(client_.list().error(), IoError::invalid_data("unexpected agent response: ERR"));
}

TEST_F(AgentClient, ASymlinkedAgentDirectoryFailsEveryOperation) {
  const std::string real = scratch_ / "real";
  // The target is a proper directory with mode 0700, so the link is the one thing to refuse.
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string link = scratch_ / "link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  set("TARNEL_SESSION_AGENT_DIR", link);
  // Names the link as it was configured, not the directory behind it.
  const IoError refused{IoErrorKind::PermissionDenied,
                        "session agent directory must not be a symlink: " + link};
  // Operations that count a missing agent as success, such as the named get, put and forget, must
  // fail here as well: a refused directory is not the same as no agent.
  const auto key = secret("k");
  EXPECT_EQ(client_.existing_agent_is_reachable().error(), refused);
  EXPECT_EQ(client_.ensure_agent(), std::unexpected(refused));
  EXPECT_EQ(client_.get_named("n").error(), refused);
  EXPECT_EQ(client_.put_named("n", key, std::nullopt, 1), std::unexpected(refused));
  EXPECT_EQ(client_.forget_named("n"), std::unexpected(refused));
  EXPECT_EQ(client_.forget_all(), std::unexpected(refused));
  EXPECT_EQ(client_.stop(), std::unexpected(refused));
  EXPECT_EQ(client_.list().error(), refused);
  EXPECT_EQ(client_.put(id_of(1), key, std::nullopt, 1), std::unexpected(refused));
  EXPECT_EQ(client_.register_secret_activity(SecretActivityKind::Open).error(), refused);
  EXPECT_EQ(client_.unregister_secret_activity(1, 1), std::unexpected(refused));
  EXPECT_TRUE(live_agents().empty());
}

TEST_F(AgentClient, WithNoAgentDirectoryKnownNothingIsFoundAndNothingStarts) {
  ::unsetenv("TARNEL_SESSION_AGENT_DIR");
  set("XDG_RUNTIME_DIR", "");
  ::unsetenv("XDG_RUNTIME_DIR");
  // With no directory to look in, a lookup is an ordinary miss. A put by id has to report NotFound
  // instead, as it cannot start an agent to keep the key.
  auto got = client_.get(id_of(1));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(client_.put(id_of(1), secret("k"), std::nullopt, 1).error().kind,
            IoErrorKind::NotFound);
  EXPECT_TRUE(live_agents().empty());
}

// A child process listens on the expected socket under another user id. The client must look at
// who listens before it sends anything, for lookups as well as puts.
TEST_F(AgentClient, AListenerOfAnotherUserIsNotTrustedWithAKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  ASSERT_TRUE(prepare_socket_dir(dir_));
  // The child writes a byte once it listens. Without that wait the client could connect too early
  // and find no agent instead of a foreign one.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  // The child leaves by _exit on its failure paths, so that it does not run the test program's own
  // cleanup a second time.
  if (child == 0) {
    // Bound here as root, listening as another user: the kernel records the listener's
    // credentials when it listens.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    // The group changes first: once the user id is no longer root, the process may not change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(s, 8) != 0) ::_exit(3);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so a child that failed early makes this read return 0
  // and the assertion fail, where it would otherwise block.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const IoError untrusted{IoErrorKind::PermissionDenied,
                          "session agent at " + socket_ + " runs as another user"};
  EXPECT_EQ(client_.get_named("n").error(), untrusted);
  EXPECT_EQ(client_.put(id_of(1), secret("k"), std::nullopt, 1), std::unexpected(untrusted));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The filter works on a given list, so odd entries can be tried without touching the real
// environment.
TEST(AgentSpawnEnvironment, KeepsTheListedAndTarnelVariablesOnceAndNothingElse) {
  const std::vector<std::string> given = {
      "HOME=/home/u",        "PATH=/bin",        "TARNEL_VAULT_PASSWORD=pw",
      "TARNEL_VAULT_DIR=/v", "LD_PRELOAD=/x.so", "LD_LIBRARY_PATH=/lib",
      "HOME=/second",        "not an entry",     "=value",
      "TARNELX=no",          "ASAN_OPTIONS=a=1", "XDG_RUNTIME_DIR=/run/user/1"};
  // The first HOME wins over the second and the given order is kept. Dropped are the vault
  // password despite its prefix, TARNELX for want of the underscore, the text without "=", the
  // entry with an empty name, and PATH and the loader's variables, which are not listed.
  EXPECT_EQ(agent_spawn_environment(given),
            (std::vector<std::string>{"HOME=/home/u", "TARNEL_VAULT_DIR=/v", "ASAN_OPTIONS=a=1",
                                      "XDG_RUNTIME_DIR=/run/user/1"}));
}

}  // namespace
}  // namespace tarnel::vault
