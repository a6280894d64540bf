// The serving loop, in this process on its own thread, on a private directory, with a clock
// the test moves and fakes for sleep and processes; the client transport talks to it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_support.h"
#include "platform/unix_socket.h"
#include "support/fake_platform.h"
#include "support/fake_sleep.h"
#include "support/logind_mock.h"
#include "vault_api/agent_client.h"
#include "vault_api/agent_server.h"
#include "vault_api/agent_socket_dir.h"
#include "vault_api/agent_test_support.h"

namespace tarnel::vault {
namespace {

using page_api::SecureVec;
using tarnel::testing::eventually;
using tarnel::testing::FakeEnvironment;
using tarnel::testing::FakeProcessSignals;
using tarnel::testing::FakeSleepService;
using tarnel::testing::LogindMock;
using testing::NoLauncher;
using testing::ScratchDirectory;
using testing::SteppedClock;

SecureVec secret(std::string_view text) {
  auto key = SecureVec::try_from_slice(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return std::move(*key);
}

std::string text_of(const SecureVec& key) {
  // with_bytes lends the bytes for the length of the callback, so they are copied into a plain
  // string that the assertions can compare later.
  std::string text;
  (void)key.with_bytes([&](std::span<const uint8_t> bytes) {
    text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  return text;
}

// Each test gets its own directory, clock, fakes and client. start() runs serve_agent on server_,
// the test drives it through client_ and the fakes, and the outcome comes back through result_,
// the log through lines_. The test thread and the serving thread share those two, so each has its
// own mutex.
class AgentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is only named here, not created. Start-up makes it, and the start-up tests
    // rely on its absence to put a link, another user's directory or a stale socket there first.
    dir_ = scratch_ / "agent";
    socket_ = dir_ + "/agent.sock";
    env_.set("TARNEL_SESSION_AGENT_DIR", dir_);
  }
  void TearDown() override {
    if (server_.joinable()) {
      // A std::thread destroyed while joinable terminates the process, so a test that leaves the
      // agent running, or fails halfway, is cleaned up here. After finish() the thread is already
      // joined and nothing is left to do.
      if (!finished()) (void)client_.stop();
      server_.join();
    }
  }

  // Hands out pointers to the fixture's own members, so the fixture must outlive the loop.
  // sleep_service_ is read at this call: a test that wants another service has to set it before
  // start().
  AgentServices services() {
    AgentServices s;
    s.env = &env_;
    s.clock = &clock_;
    s.sleep = sleep_service_;
    s.processes = &processes_;
    s.config = AgentConfig{true, true};
    s.log = [this](std::string_view line) {
      // Lines can come from the serving thread while the test reads them, and from the test thread
      // when it calls serve_agent itself.
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    };
    return s;
  }

  // Serves on a thread of its own and waits until it answers.
  void start() {
    // Kept in a member and not a local, because the thread goes on using it after start() has
    // returned.
    services_ = services();
    server_ = std::thread([this] {
      auto served = serve_agent(services_);
      // Taken only once serve_agent has returned. Holding it while serving would block finished()
      // for the whole life of the agent.
      std::lock_guard lock(result_mutex_);
      result_ = std::move(served);
    });
    // Also stops waiting when the loop has already ended, so a failed start is reported with its
    // own error and not as a timeout.
    ASSERT_TRUE(eventually([&] {
      auto reachable = client_.existing_agent_is_reachable();
      return (reachable && *reachable) || finished();
    }));
    // The message is built only if the assertion fails, so result() is not read while result_ is
    // still empty.
    ASSERT_FALSE(finished()) << result().error().text;
    settle();
  }
  // Once a request is answered, every connection before it has been accepted, so none is
  // left to count as activity after the clock moves.
  void settle() {
    // The compatibility check serves as the request because it neither touches the cache nor adds
    // a log line, which the exact log comparison below depends on.
    auto compatible = client_.existing_agent_is_compatible();
    ASSERT_TRUE(compatible && *compatible);
  }
  // True once serve_agent has returned and its outcome is stored. The thread itself may still be
  // winding up, so a join is needed all the same.
  bool finished() {
    std::lock_guard lock(result_mutex_);
    return result_.has_value();
  }
  IoOutcome<void> result() {
    // Must be called only after finished() is true: the optional is read without a check.
    std::lock_guard lock(result_mutex_);
    return *result_;
  }
  // Waits for the loop to end.
  IoOutcome<void> finish() {
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. The join
    // afterwards leaves server_ not joinable, which tells TearDown that no stop is needed.
    EXPECT_TRUE(eventually([&] { return finished(); }));
    server_.join();
    return result();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  bool logged(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Gives nullopt for a miss and also for a failed request, but the failure is recorded as a test
  // failure first, so the two cannot be confused in a passing test.
  std::optional<std::string> get(std::string_view name) {
    auto key = client_.get_named(name);
    EXPECT_TRUE(key) << key.error().text;
    if (!key || !*key) return std::nullopt;
    return text_of(**key);
  }
  // The ttl is in seconds. Without one the agent applies its own of 900, seen in the listing as
  // 900'000 ms. A failed ASSERT here ends only this helper, and the calling test goes on.
  void put(std::string_view name, std::string_view key, std::optional<std::string_view> path,
           std::optional<uint64_t> ttl) {
    auto stored = client_.put_named(name, secret(key), path, ttl);
    ASSERT_TRUE(stored) << stored.error().text;
  }
  // Keeps the order of the listing, so tests that compare with a fixed vector also check that
  // entries come sorted by name.
  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    auto listed = client_.list();
    EXPECT_TRUE(listed) << listed.error().text;
    if (listed) {
      for (const auto& entry : *listed)
        names.push_back(entry.name);
    }
    return names;
  }

  ScratchDirectory scratch_;
  std::string dir_;
  std::string socket_;
  FakeEnvironment env_;
  SteppedClock clock_;
  FakeSleepService sleep_;
  // What services() passes on. It points to the fake unless a test swaps in another service before
  // start().
  platform::SleepService* sleep_service_ = &sleep_;
  FakeProcessSignals processes_;
  NoLauncher launcher_;
  // Declared after env_ and launcher_ because members are built in declaration order and its
  // constructor takes both.
  AgentTransport client_{env_, launcher_};
  AgentServices services_;
  std::thread server_;
  std::mutex result_mutex_;
  // Empty for as long as the loop runs, which is how finished() tells the two states apart.
  std::optional<IoOutcome<void>> result_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(AgentServer, AnswersEveryCacheRequestAndLogsWhatItDid) {
  // A failed ASSERT inside start() returns from start() alone. This wrapper makes it end the test
  // too, so nothing below talks to an agent that never came up.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(std::filesystem::status(dir_).permissions(), std::filesystem::perms::owner_all);
  auto compatible = client_.existing_agent_is_compatible();
  ASSERT_TRUE(compatible && *compatible);

  put("b", "key-b", std::nullopt, std::nullopt);
  // Stored after b but listed before it, which shows the sorting. The ttl of 60 seconds comes back
  // as 60'000 ms.
  put("a", "key-a", "/tarnels/a.tnlx", 60);
  auto listed = client_.list();
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(*listed, (std::vector<CachedTarnel>{{"a", "/tarnels/a.tnlx", 60'000},
                                                {"b", std::nullopt, 900'000}}));
  EXPECT_EQ(get("a"), "key-a");
  EXPECT_EQ(get("c"), std::nullopt);
  ASSERT_TRUE(client_.forget_named("a"));
  ASSERT_TRUE(client_.forget_named("a"));  // absent: still Ok
  EXPECT_EQ(listed_names(), std::vector<std::string>{"b"});
  put("c", "key-c", std::nullopt, 5);
  ASSERT_TRUE(client_.forget_all());
  EXPECT_EQ(listed_names(), std::vector<std::string>{});
  put("d", "key-d", std::nullopt, 5);
  ASSERT_TRUE(client_.stop());
  ASSERT_TRUE(finish());
  EXPECT_FALSE(std::filesystem::exists(socket_));
  // The client never tried to launch an agent of its own, so every answer came from the one on
  // this thread.
  EXPECT_EQ(launcher_.launches, 0);

  // The whole log in order, so an extra line fails the test as surely as a missing one. Forgetting
  // an absent name is logged like any other. The count of 2 at forget_all is b and c, and the 1
  // cleared by the stop is d, whatever time they had left.
  const std::vector<std::string> expected = {
      "agent starting",
      "agent config prevent_sleep=true terminate_on_suspend=true",
      "sleep watcher started",
      "cached tarnel b ttl_seconds=900 path=",
      "cached tarnel a ttl_seconds=60 path=/tarnels/a.tnlx",
      "listed cached tarnels count=2",
      "cache hit a",
      "cache miss c",
      "forgot tarnel a",
      "forgot tarnel a",
      "listed cached tarnels count=1",
      "cached tarnel c ttl_seconds=5 path=",
      "forgot all cached tarnels count=2",
      "listed cached tarnels count=0",
      "cached tarnel d ttl_seconds=5 path=",
      "stop requested; cleared 1 cached tarnels",
      "agent stopped by request",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(AgentServer, AHitExtendsAnEntryByItsTtlAndNothingElseDoes) {
  ASSERT_NO_FATAL_FAILURE(start());
  put("slides", "s", std::nullopt, 10);
  put("listed", "l", std::nullopt, 10);
  // Both entries were due at 10 s. The hit at 9 s moves slides to 9 + 10 = 19 s, while listed
  // keeps its 10 s although the listing has just shown it.
  clock_.advance_seconds(9);
  EXPECT_EQ(get("slides"), "s");  // now lives until 19 s
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"listed", "slides"}));  // extends nothing
  clock_.advance_seconds(1);
  // At its expiry an entry is gone, pruned or not.
  EXPECT_EQ(get("listed"), std::nullopt);
  // Now at 18 s, one second before slides would end, so the second hit gives 18 + 10 = 28 s.
  clock_.advance_seconds(8);
  EXPECT_EQ(get("slides"), "s");  // now lives until 28 s
  // Exactly 28 s: the moment of expiry already counts as expired.
  clock_.advance_seconds(10);
  EXPECT_EQ(get("slides"), std::nullopt);
  EXPECT_TRUE(eventually([&] { return listed_names().empty(); }));
}

TEST_F(AgentServer, APutOverAnEntryReplacesKeyPathAndTtlAndRestartsItsExpiry) {
  ASSERT_NO_FATAL_FAILURE(start());
  put("t", "old", "/old", 5);
  clock_.advance_seconds(4);
  put("t", "new", std::nullopt, 100);
  // The first put would have expired at 5 s. The second, made at 4 s, runs to 104 s, so at 54 s
  // there are 50 s left. The path is gone as well, since a put without one does not keep the old
  // one.
  clock_.advance_seconds(50);
  auto listed = client_.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<CachedTarnel>{{"t", std::nullopt, 50'000}}));
  EXPECT_EQ(get("t"), "new");
}

TEST_F(AgentServer, TheListingTellsEachEntrysTimeLeftAndAHitRenewsIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  put("a", "1", std::nullopt, 10);
  put("b", "2", "/b.tnlx", 30);
  const auto times = [&] {
    std::vector<std::optional<uint64_t>> left;
    auto listed = client_.list();
    EXPECT_TRUE(listed) << listed.error().text;
    if (listed) {
      for (const auto& entry : *listed)
        left.push_back(entry.ms_left);
    }
    return left;
  };
  // Leaves 7.499999999 s of the 10 and 27.499999999 s of the 30. The odd nanosecond is there to
  // tell rounding up from rounding down, which would give 7'499 and 27'499.
  clock_.advance_ns(2'500'000'001);
  // Rounded up: an entry that is still there never has 0 left.
  EXPECT_EQ(times(), (std::vector<std::optional<uint64_t>>{7'500, 27'500}));
  EXPECT_EQ(get("a"), "1");
  EXPECT_EQ(times(), (std::vector<std::optional<uint64_t>>{10'000, 27'500}));
  // Entry a reaches its renewed expiry exactly, and b has 17.499999999 s left, shown as 17'500.
  clock_.advance_seconds(10);
  EXPECT_TRUE(eventually([&] { return times() == std::vector<std::optional<uint64_t>>{17'500}; }));
}

TEST_F(AgentServer, ATtlBeyondTheClockNeitherEndsTheAgentNorWraps) {
  ASSERT_NO_FATAL_FAILURE(start());
  // This many seconds, turned into nanoseconds, does not fit in 64 bits. A wrapped product or sum
  // could put the expiry in the past and lose the entry.
  put("forever", "k", std::nullopt, UINT64_MAX);
  clock_.advance_seconds(100'000);
  EXPECT_EQ(get("forever"), "k");
  // Asked twice because the first hit renews the expiry, which adds the huge ttl again, now to a
  // later time.
  EXPECT_EQ(get("forever"), "k");
}

TEST_F(AgentServer, ExitsWhenIdleForMoreThanTenMinutesWithNothingHeld) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Nothing is held and the last request was at 0 s, so this is the idle limit to the nanosecond.
  // It works only because start() ends with settle(): a connection accepted after this step would
  // restart the idle time.
  clock_.advance_seconds(600);
  // Several polls at exactly the limit: not yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kAgentPollMs));
  EXPECT_FALSE(finished());
  // One nanosecond past the limit is enough, so the comparison is strictly greater.
  clock_.advance_ns(1);
  ASSERT_TRUE(finish());
  EXPECT_TRUE(logged("agent exiting after idle timeout"));
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(AgentServer, AnAgentWhoseLastEntryExpiresExitsAtTheNextPoll) {
  ASSERT_NO_FATAL_FAILURE(start());
  put("t", "k", std::nullopt, 900);
  // Well past the idle limit of 600 s, but an entry is still held, and that keeps the agent up.
  clock_.advance_seconds(700);
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kAgentPollMs));
  EXPECT_FALSE(finished());
  // At 900 s the entry expires. Expiry does not count as activity: the agent has been idle for 900
  // s by then and leaves without waiting another ten minutes.
  clock_.advance_seconds(200);
  ASSERT_TRUE(finish());
  EXPECT_TRUE(logged("pruned expired cached tarnels count=1"));
  EXPECT_TRUE(logged("agent exiting after idle timeout"));
}

TEST_F(AgentServer, ARegisteredActivityKeepsTheAgentUntilItIsUnregistered) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto token = client_.register_secret_activity(SecretActivityKind::Variables);
  ASSERT_TRUE(token) << token.error().text;
  EXPECT_NE(*token, 0u);
  // Past the idle limit with an empty cache, so the registration alone is what keeps the agent.
  clock_.advance_seconds(700);
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kAgentPollMs));
  EXPECT_FALSE(finished());
  // A wrong token is answered Ok too and leaves the registration.
  ASSERT_TRUE(client_.unregister_secret_activity(static_cast<uint32_t>(::getpid()), *token + 1));
  ASSERT_TRUE(client_.unregister_secret_activity(static_cast<uint32_t>(::getpid()), *token));
  EXPECT_TRUE(
      logged("secret activity registered pid=" + std::to_string(::getpid()) + " kind=variables"));
  // The unregister requests at 700 s were activity, so the idle time counts from there and again
  // needs more than 600 s.
  clock_.advance_seconds(601);
  ASSERT_TRUE(finish());
}

TEST_F(AgentServer, ARegistrationForAnotherProcessOrAFrameThatDoesNotDecodeIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The frame is well formed but names a pid other than that of the process at the other end of
  // the socket, which is this one.
  auto other = encode_register_secret_activity(static_cast<uint32_t>(::getpid()) + 1,
                                               SecretActivityKind::Open);
  ASSERT_TRUE(other);
  // The two error texts show which decoder a kind was sent to. Kind 0x12 gets the cache request's
  // text, not the control one.
  auto unknown_control = encode_plain_frame(0x12, std::span<const uint8_t>());
  auto bad_register = encode_plain_frame(frame_kind::kRegister, std::vector<uint8_t>{1, 2});
  auto bad_request = encode_plain_frame(frame_kind::kGet, std::vector<uint8_t>{0xFF});
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    std::string error;
  };
  const Case cases[] = {
      {"another pid", *other, "invalid control request"},
      {"control that does not decode", *bad_register, "invalid control request"},
      {"kind 0x12 is a cache request", *unknown_control, "invalid request"},
      {"request that does not decode", *bad_request, "invalid request"},
  };
  for (const auto& c : cases) {
    auto reply = testing::raw_exchange(socket_, c.frame);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().text;
    ASSERT_GE(reply->size(), kAgentFrameHeaderLen);
    // The header is four magic bytes, the kind at index 4, then a four-byte length. What follows
    // it is the error text itself.
    EXPECT_EQ((*reply)[4], frame_kind::kError) << c.name;
    const std::string message(reply->begin() + kAgentFrameHeaderLen, reply->end());
    EXPECT_EQ(message, c.error) << c.name;
  }
  EXPECT_TRUE(processes_.killed().empty());
  // Nothing was registered: the agent exits when idle.
  clock_.advance_seconds(601);
  ASSERT_TRUE(finish());
}

TEST_F(AgentServer, ABadHeaderOrAnEarlyEndClosesWithoutAReplyAndServingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The length is little-endian: F8 FF 01 00 is 131,064, where a payload may have 131,063 bytes.
  // The third frame announces 5 bytes and brings 1.
  const std::vector<std::vector<uint8_t>> frames = {
      {'T', 'N', 'X', '2', 1, 0, 0, 0, 0},           // wrong magic
      {'T', 'N', 'X', '1', 1, 0xF8, 0xFF, 0x01, 0},  // one byte over the frame limit
      {'T', 'N', 'X', '1', 1, 5, 0, 0, 0, 1},        // ends inside the payload
      {'T', 'N', 'X'},                               // ends inside the header
  };
  for (const auto& frame : frames) {
    auto reply = testing::raw_exchange(socket_, frame);
    ASSERT_FALSE(reply);
    // This is the client's own error for a stream that ended before a full reply header arrived,
    // so it shows that the agent closed without sending an error frame.
    EXPECT_EQ(reply.error().text, "failed to fill whole buffer");
  }
  put("still", "serving", std::nullopt, std::nullopt);
  EXPECT_EQ(get("still"), "serving");
}

TEST_F(AgentServer, APeerThatGoesSilentIsDroppedAndOthersAreServed) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto silent = platform::connect_unix(socket_.c_str(), 1000);
  ASSERT_TRUE(silent);
  auto halfway = platform::connect_unix(socket_.c_str(), 1000);
  ASSERT_TRUE(halfway);
  // Five of the nine header bytes, so the agent has begun reading a frame that never completes.
  const uint8_t partial[] = {'T', 'N', 'X', '1', frame_kind::kGet};
  ASSERT_EQ(platform::send_all(halfway->get(), partial, platform::deadline_after_ms(1000)), 0);
  // Both hold the agent for at most its connection wait; then the next client is served.
  put("after", "them", std::nullopt, std::nullopt);
  EXPECT_EQ(get("after"), "them");
  uint8_t byte = 0;
  for (const auto* connection : {&*silent, &*halfway}) {
    // Zero bytes means the other end closed. Had the agent kept the connection open, the deadline
    // would pass and give an error instead.
    auto n = platform::receive_some(connection->get(), std::span(&byte, 1),
                                    platform::deadline_after_ms(1000));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);  // closed without a reply
  }
}

TEST_F(AgentServer, AStopWhoseReplyCannotBeWrittenEmptiesTheCacheButKeepsServing) {
  ASSERT_NO_FATAL_FAILURE(start());
  put("a", "1", std::nullopt, std::nullopt);
  // Holds the agent while the Stop below is sent and its sender goes away unanswered.
  auto silent = platform::connect_unix(socket_.c_str(), 1000);
  ASSERT_TRUE(silent);
  {
    // The Stop waits in the queue behind the silent client. Leaving this block closes its
    // connection, so when the agent gets to it the request can be read but the reply has nobody to
    // go to.
    auto stopper = platform::connect_unix(socket_.c_str(), 1000);
    ASSERT_TRUE(stopper);
    auto frame = encode_frame(frame_kind::kStop, std::span<const uint8_t>());
    ASSERT_TRUE(frame);
    ASSERT_TRUE(write_secure_frame(stopper->get(), *frame, platform::deadline_after_ms(1000)));
  }
  // No reply comes back to wait on, so the log line is the sign that the Stop was handled.
  ASSERT_TRUE(eventually([&] { return logged("stop requested; cleared 1 cached tarnels"); }));
  EXPECT_EQ(get("a"), std::nullopt);
  EXPECT_FALSE(finished());
  EXPECT_FALSE(logged("agent stopped by request"));
}

TEST_F(AgentServer, APutThatWouldOutgrowTheListIsRefusedSoTheListAlwaysFits) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string a(60'000, 'a'), b(60'000, 'b'), c(20'000, 'c');
  put(a, "1", std::nullopt, std::nullopt);
  put(b, "2", std::nullopt, std::nullopt);
  // Each entry without a path takes its name plus 18 bytes in the listing. With the two held that
  // is 4 + 2 * 60,018 = 120,040, and another 20,018 would pass the 131,063 a frame can carry.
  auto refused = client_.put_named(c, secret("3"), std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            IoError::invalid_data("agent rejected request: session agent cache is full"));
  // Replacing an entry counts it once.
  put(b, "2", std::string(5'000, 'p'), std::nullopt);
  EXPECT_EQ(listed_names(), (std::vector<std::string>{a, b}));
}

TEST_F(AgentServer, ThePutLimitLeavesRoomForTheListingWithTimesLeft) {
  ASSERT_NO_FATAL_FAILURE(start());
  // An entry with a 1,000-byte name takes 1,006 bytes in List and 1,018 in the listing with
  // times left: 130 would fit the first, 128 fit the second.
  for (int i = 100; i < 228; ++i)
    put(std::string(997, 'n') + std::to_string(i), "k", std::nullopt, std::nullopt);
  // 4 + 128 * 1,018 = 130,308 bytes: an entry of 755 more fills the 131,063 of a frame.
  put(std::string(737, 'z'), "k", std::nullopt, std::nullopt);
  // The frame is now full to the byte: 737 + 18 = 755. Even an empty name would need its 18 bytes,
  // so it is refused.
  EXPECT_EQ(client_.put_named("", secret("k"), std::nullopt, std::nullopt),
            std::unexpected(
                IoError::invalid_data("agent rejected request: session agent cache is full")));
  auto listed = client_.list();
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 129u);
  // Last because z sorts after n.
  EXPECT_EQ(listed->back(), (CachedTarnel{std::string(737, 'z'), std::nullopt, 900'000}));
}

TEST_F(AgentServer, SleepEmptiesTheCacheAndEndsTheRegisteredWork) {
  ASSERT_NO_FATAL_FAILURE(start());
  put("a", "1", std::nullopt, std::nullopt);
  put("b", "2", std::nullopt, std::nullopt);
  auto token = client_.register_secret_activity(SecretActivityKind::Open);
  ASSERT_TRUE(token) << token.error().text;
  // The checks below do not wait for the log, so they rely on sleep() and wake() returning only
  // after the agent's handler has run.
  sleep_.sleep();
  sleep_.wake();
  EXPECT_EQ(listed_names(), std::vector<std::string>{});
  // The registration carried this process's own pid. The fake records the kill instead of sending
  // it, or the test would end itself.
  EXPECT_EQ(processes_.killed(), std::vector<int32_t>{::getpid()});
  EXPECT_TRUE(logged("suspend requested; cleared 2 cached tarnels"));
  EXPECT_TRUE(logged("resume observed"));
}

TEST_F(AgentServer, TheSleepHandlerDoesNotWaitForTheClientBeingServed) {
  ASSERT_NO_FATAL_FAILURE(start());
  put("a", "1", std::nullopt, std::nullopt);
  // A client that sends half a header and stops: the agent takes it at once and waits for
  // the rest up to its connection wait.
  auto stalled = platform::connect_unix(socket_.c_str(), 1000);
  ASSERT_TRUE(stalled);
  const uint8_t partial[] = {'T', 'N', 'X', '1', frame_kind::kGet};
  ASSERT_EQ(platform::send_all(stalled->get(), partial, platform::deadline_after_ms(1000)), 0);
  // Gives the agent time to accept the client and start reading. It has to stay well below the
  // connection wait of half a second, or the client would be dropped before the sleep arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sleep_.sleep();
  // The cache was emptied while the agent still waited on that client.
  EXPECT_TRUE(logged("suspend requested; cleared 1 cached tarnels"));
  // With a timeout of 0, poll returns 0 only if there is neither data nor a close to read, so the
  // agent is still holding this client.
  pollfd p{stalled->get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the handler waited until the client was dropped";
  stalled->reset();
  EXPECT_EQ(get("a"), std::nullopt);
}

TEST_F(AgentServer, SleepClearsTheCacheAtOnceWhateverTheQueuedClientsDo) {
  if (auto missing = LogindMock::missing_tools()) GTEST_SKIP() << *missing;
  LogindMock logind;
  ASSERT_EQ(logind.start(), "");
  const FakeEnvironment bus{{"DBUS_SYSTEM_BUS_ADDRESS", logind.address()}};
  auto service = platform::logind_sleep_service(bus);
  // Has to come before start(), which copies the pointer into the services.
  sleep_service_ = service.get();
  ASSERT_NO_FATAL_FAILURE(start());
  put("a", "1", std::nullopt, std::nullopt);
  // The agent holds one delay inhibitor, which makes logind put off the suspend until it is
  // released.
  ASSERT_EQ(logind.count("sleep", "delay"), 1u);

  // Twenty clients of the same user connect and say nothing; each may keep the agent busy for
  // its whole connection wait.
  std::vector<platform::UniqueFd> stalled;
  for (int i = 0; i < 20; ++i) {
    auto connection = platform::connect_unix(socket_.c_str(), 1000);
    ASSERT_TRUE(connection);
    stalled.push_back(std::move(*connection));
  }
  ASSERT_TRUE(logind.prepare_for_sleep(true));
  ASSERT_TRUE(eventually([&] { return logged("suspend requested; cleared 1 cached tarnels"); }));
  // The sleep is let go while the agent is still on its first stalled clients: it did not
  // wait for them (each takes the agent's connection wait of half a second).
  ASSERT_TRUE(eventually([&] { return logind.count("sleep", "delay") == 0; }));
  // Counts the clients that have not been closed yet. At half a second each, all twenty would take
  // about ten seconds, so 18 still open means at most two were dropped before the inhibitor was
  // released.
  size_t waiting = 0;
  for (const auto& connection : stalled) {
    pollfd p{connection.get(), POLLIN, 0};
    waiting += ::poll(&p, 1, 0) == 0;
  }
  EXPECT_GE(waiting, 18u);
  // Closing them lets the agent get through its queue quickly, so the get below is not left
  // waiting behind them.
  stalled.clear();
  EXPECT_EQ(get("a"), std::nullopt);
}

TEST_F(AgentServer, WithoutASleepWatcherItServesAndSaysWhy) {
  // Set before start(), because the watcher is started once, as the agent comes up.
  sleep_.set_available(false);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(logged("sleep watcher unavailable: no logind"));
  put("a", "1", std::nullopt, std::nullopt);
  EXPECT_EQ(get("a"), "1");
}

TEST_F(AgentServer, AStaleSocketIsRemovedAndALiveOneLeftAlone) {
  ASSERT_TRUE(prepare_socket_dir(dir_));
  {
    // Closing a listening Unix socket does not delete its file, so the path stays behind as it
    // would after a crash.
    auto crashed = platform::listen_unix(socket_.c_str());  // closed: nothing answers there
    ASSERT_TRUE(crashed);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_));
  ASSERT_NO_FATAL_FAILURE(start());
  put("a", "1", std::nullopt, std::nullopt);

  // A second agent on the same directory: refused, and the first keeps its socket and keys.
  auto second = serve_agent(services());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            (IoError{IoErrorKind::AlreadyExists, "a session agent is already serving " + dir_}));
  EXPECT_EQ(get("a"), "1");
  ASSERT_TRUE(client_.stop());
  ASSERT_TRUE(finish());

  // A live socket of some other listener is never removed.
  auto live = platform::listen_unix(socket_.c_str());
  ASSERT_TRUE(live);
  auto refused = serve_agent(services());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (IoError{IoErrorKind::AlreadyExists,
                                      "a session agent is already listening at " + socket_}));
  EXPECT_TRUE(platform::is_socket(socket_.c_str()));
}

TEST_F(AgentServer, StartUpRefusesALinkedDirectoryAndWritesNothingThroughIt) {
  const std::string real = scratch_ / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string link = scratch_ / "link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  env_.set("TARNEL_SESSION_AGENT_DIR", link);
  EXPECT_EQ(serve_agent(services()),
            std::unexpected(IoError{IoErrorKind::PermissionDenied,
                                    "session agent directory must not be a symlink: " + link}));
  // Neither a socket nor any other file was left behind the link, so the check comes before
  // anything is created.
  EXPECT_TRUE(std::filesystem::is_empty(real));
}

TEST_F(AgentServer, StartUpRefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a directory of another user needs root to make";
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(serve_agent(services()),
            std::unexpected(
                IoError{IoErrorKind::PermissionDenied,
                        "session agent directory is not owned by the current user: " + dir_}));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(AgentServer, StartUpRefusesASocketPathThatIsNotASocket) {
  ASSERT_TRUE(prepare_socket_dir(dir_));
  const std::string target = scratch_ / "target";
  testing::write_text(target, "x");
  struct Case {
    const char* name;
    std::function<void()> make;
    IoError error;
  };
  const Case cases[] = {
      {"file",
       [&] { testing::write_text(socket_, "x"); },
       {IoErrorKind::AlreadyExists,
        "session agent socket path exists and is not a socket: " + socket_}},
      {"link",
       [&] { ASSERT_EQ(::symlink(target.c_str(), socket_.c_str()), 0); },
       {IoErrorKind::PermissionDenied,
        "refusing to remove symlink at session agent socket path: " + socket_}},
  };
  for (const auto& c : cases) {
    // Removes the link and not its target. In the first case nothing is there yet, which remove()
    // accepts without an error.
    std::filesystem::remove(socket_);
    c.make();
    EXPECT_EQ(serve_agent(services()), std::unexpected(c.error)) << c.name;
    // symlink_status looks at the link itself, where a plain exists() would follow it and report
    // on the target.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket_))) << c.name;
  }
  EXPECT_EQ(testing::read_text(target), "x");
}

TEST_F(AgentServer, APeerOfAnotherUserIsRefusedAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  ASSERT_NO_FATAL_FAILURE(start());
  put("a", "1", std::nullopt, std::nullopt);
  // Let the other user reach the socket, which a client would never accept as its directory.
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_.c_str(), 0777), 0);
  auto frame = encode_request(GetRequest{"a"});
  ASSERT_TRUE(frame);
  // The request is made ready before the fork. The child of a process with several threads has
  // only the forking thread, and a lock held by another one would never be released in it.
  std::vector<uint8_t> bytes;
  (void)frame->with_bytes([&](std::span<const uint8_t> b) { bytes.assign(b.begin(), b.end()); });
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the child no longer has the right to change it. The exit
    // codes 2 and 3 tell a failed setup from a wrong answer, which is 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto connection = platform::connect_unix(socket_.c_str(), 1000);
    if (!connection) ::_exit(3);
    const uint64_t deadline = platform::deadline_after_ms(2000);
    // The agent may close before the request is written; either way no reply comes.
    (void)platform::send_all(connection->get(), bytes, deadline);
    (void)platform::shutdown_sending(connection->get());
    uint8_t byte = 0;
    // A close seen as end of stream and a reset both count as no reply. The reset can occur when
    // the agent closes with the request still unread.
    auto n = platform::receive_some(connection->get(), std::span(&byte, 1), deadline);
    ::_exit((n && *n == 0) || (!n && n.error() == ECONNRESET) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(logged("rejected agent request from a different user or group"));
  // The client does not accept a directory open to others, so the mode is put back before it is
  // used again. The hit then shows that the refused request cost the first user nothing.
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  EXPECT_EQ(get("a"), "1");
}

}  // namespace
}  // namespace tarnel::vault
