// The secret-activity registry against a fake sleep service and fake process descriptors:
// tokens, the idle-sleep hold, unregistering, sleep, processes that ended, and every log line.
#include "vault_api/active_secret_registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/fake_sleep.h"

namespace tarnel::vault {
namespace {

using tarnel::testing::FakeClock;
using tarnel::testing::FakeProcessSignals;
using tarnel::testing::FakeSleepService;
using Lines = std::vector<std::string>;

// Drives the registry of processes busy with secrets through registering, unregistering, suspend
// requests and process exits, with the platform replaced by fakes. The Registry wrapper joins one
// registry to a fake sleep service, process table, clock, token list and log. A test sets the
// fakes, acts through r->, then checks the fakes and the lines taken. Since take_lines empties the
// log, calling it after the setup leaves just the lines of the step under test. Time moves when a
// test advances the clock, so the ages in the lines are exact.
constexpr uint64_t kMillisecond = 1'000'000;

// A registry over fakes whose tokens come from a list (then 1000, 1001, ...).
class Registry {
 public:
  // The registry is handed the fakes themselves and two lambdas that capture this, so a Registry
  // has to stay where it was built. A test can change a fake after construction and the registry
  // sees the change.
  explicit Registry(bool prevent_sleep = true, bool terminate_on_suspend = true,
                    std::deque<IoOutcome<uint64_t>> tokens = {})
      : tokens_(std::move(tokens)),
        registry_(prevent_sleep, terminate_on_suspend, sleep,
                  RegistryServices{&processes, &clock, [this] { return next_token(); },
                                   [this](std::string_view line) { lines.emplace_back(line); }}) {}

  // With this, r->x() calls the registry under test while r.x reaches the fakes around it.
  ActiveSecretRegistry* operator->() { return &registry_; }
  // The lines logged since the last call.
  Lines take_lines() { return std::exchange(lines, {}); }

  // The fakes and the log are declared before registry_, so they are built first and destroyed
  // last. The registry can still use them in its destructor.
  FakeSleepService sleep;
  FakeProcessSignals processes;
  FakeClock clock;
  Lines lines;

 private:
  // A listed entry may be an error, which is how a test makes the random source fail. Once the
  // list is used up the tokens count up from 1000, which is why some tests write 1000 or 1001
  // outright.
  IoOutcome<uint64_t> next_token() {
    if (tokens_.empty()) return next_++;
    auto token = tokens_.front();
    tokens_.pop_front();
    return token;
  }

  std::deque<IoOutcome<uint64_t>> tokens_;
  uint64_t next_ = 1000;
  // Kept as the last member, because its initializer uses the fakes above and its token source
  // reads tokens_ and next_.
  ActiveSecretRegistry registry_;
};

TEST(ActiveSecretRegistry, OneIdleHoldServesEveryRegistrationUntilTheLastIsGone) {
  Registry r;
  auto first = r->register_activity(10, SecretActivityKind::Open);
  r.clock.advance_ns(5 * kMillisecond);
  auto second = r->register_activity(11, SecretActivityKind::Vault);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(r.sleep.reasons(), Lines{"Tarnel secret operation in progress"});
  EXPECT_EQ(r.sleep.held(), 1u);

  // One nanosecond short of 8 ms, to show that ages are cut down and not rounded. The first entry
  // is 5 + 7.999999 = 12.999999 ms old and logs 12; the second is 7.999999 ms old and logs 7.
  r.clock.advance_ns(7 * kMillisecond + 999'999);
  r->unregister(10, *first);
  EXPECT_EQ(r.sleep.held(), 1u);
  r->unregister(11, *second);
  EXPECT_EQ(r.sleep.held(), 0u);
  EXPECT_FALSE(r->inhibitor_held());
  EXPECT_EQ(r->active_count(), 0u);
  EXPECT_EQ(r.take_lines(), (Lines{
                                "active secret suspend inhibitor acquired",
                                "secret activity registered pid=10 kind=open",
                                "secret activity registered pid=11 kind=vault",
                                "secret activity unregistered pid=10 kind=open age_ms=12",
                                "secret activity unregistered pid=11 kind=vault age_ms=7",
                                "active secret suspend inhibitor released",
                            }));
}

TEST(ActiveSecretRegistry, UnregisterMismatchesAreLoggedAndChangeNothing) {
  Registry r;
  auto token = r->register_activity(10, SecretActivityKind::Form);
  ASSERT_TRUE(token);
  r.take_lines();
  // The token exists but belongs to pid 10, so the call is rejected. The next call has the right
  // pid with token 1001, which nobody holds, and is logged as missed. Neither removes the entry or
  // gives up the hold.
  r->unregister(99, *token);
  r->unregister(10, *token + 1);
  EXPECT_EQ(r->active_count(), 1u);
  EXPECT_EQ(r.sleep.held(), 1u);
  EXPECT_EQ(r.take_lines(), (Lines{
                                "secret activity unregister rejected pid=99 token=1000",
                                "secret activity unregister missed pid=10",
                            }));
}

TEST(ActiveSecretRegistry, TokensAreNeverZeroNorOneInUse) {
  // The first registration skips 0 and takes 7. The second skips 0, then 7 because it is still in
  // use, and takes 8.
  Registry r(true, true, {0, 7, 0, 7, 8});
  EXPECT_EQ(r->register_activity(10, SecretActivityKind::Open), 7u);
  EXPECT_EQ(r->register_activity(10, SecretActivityKind::Close), 8u);
}

TEST(ActiveSecretRegistry, AFailedEntropySourceRegistersNothing) {
  const IoError failed{IoErrorKind::Other, "random source failed"};
  // The single listed token is an error, so the registration fails after the hold was taken: the
  // hold comes before the token is drawn.
  Registry r(true, true, {std::unexpected(failed)});
  EXPECT_EQ(r->register_activity(10, SecretActivityKind::Recovery), std::unexpected(failed));
  // The hold taken for it stays until the agent next looks at the registry and finds it empty.
  EXPECT_TRUE(r->inhibitor_held());
  // This call is the look that releases the hold, so inhibitor_held has to be checked before it
  // and the sleep service after it.
  EXPECT_EQ(r->active_count(), 0u);
  EXPECT_EQ(r.sleep.held(), 0u);
  EXPECT_EQ(r.take_lines(), (Lines{"active secret suspend inhibitor acquired",
                                   "active secret suspend inhibitor released"}));
}

TEST(ActiveSecretRegistry, AProcessThatIsAlreadyGoneRegistersNothingAndTakesNoHold) {
  Registry r;
  // The process is found missing before a hold is requested, so there is neither a request to the
  // sleep service nor a log line.
  r.processes.set_missing(10);
  auto token = r->register_activity(10, SecretActivityKind::Open);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), IoError::from_errno(ESRCH));
  EXPECT_EQ(r->active_count(), 0u);
  EXPECT_TRUE(r.sleep.reasons().empty());
  EXPECT_TRUE(r.take_lines().empty());
}

TEST(ActiveSecretRegistry, WithoutAnIdleHoldRegistrationGoesOnAndTriesAgainOnlyWhenEmpty) {
  Registry r;
  r.sleep.fail_inhibit(platform::SleepError{EHOSTUNREACH, "no logind"});
  auto first = r->register_activity(10, SecretActivityKind::Open);
  ASSERT_TRUE(first);
  // The service works again from here, yet the second registration takes no hold, because the
  // registry already has an entry.
  r.sleep.fail_inhibit(std::nullopt);
  ASSERT_TRUE(r->register_activity(11, SecretActivityKind::Open));
  EXPECT_EQ(r.sleep.held(), 0u);
  EXPECT_EQ(r.take_lines(), (Lines{
                                "active secret suspend inhibitor unavailable: no logind",
                                "secret activity registered pid=10 kind=open",
                                "secret activity registered pid=11 kind=open",
                            }));
}

TEST(ActiveSecretRegistry, WithoutPreventSleepNoHoldIsEverTaken) {
  Registry r(/*prevent_sleep=*/false);
  auto token = r->register_activity(10, SecretActivityKind::Variables);
  ASSERT_TRUE(token);
  r->unregister(10, *token);
  ASSERT_TRUE(r->register_activity(10, SecretActivityKind::Variables));
  // The suspend path runs with an entry present, so its log lines are covered by the search below
  // as well.
  r->suspend_requested();
  EXPECT_TRUE(r.sleep.reasons().empty());
  for (const auto& line : r.take_lines()) {
    EXPECT_EQ(line.find("inhibitor"), std::string::npos) << line;
  }
}

TEST(ActiveSecretRegistry, SleepTerminatesEveryProcessInTokenOrder) {
  // The tokens go to pids 100, 200 and 300 in that order. Sorted by token they are 10, 20, 30,
  // which gives the kill order 200, 300, 100 and differs from both the registration and the pid
  // order.
  Registry r(true, true, {30, 10, 20});
  ASSERT_TRUE(r->register_activity(100, SecretActivityKind::Open));
  ASSERT_TRUE(r->register_activity(200, SecretActivityKind::Form));
  ASSERT_TRUE(r->register_activity(300, SecretActivityKind::Vault));
  // A failed kill is logged and does not stop the others. The fake still lists pid 200 as killed,
  // and its entry is dropped with the rest.
  r.processes.fail_kill(200, EPERM);
  r.clock.advance_ns(3 * kMillisecond);
  r.take_lines();

  r->suspend_requested();
  EXPECT_EQ(r.processes.killed(), (std::vector<int32_t>{200, 300, 100}));
  EXPECT_EQ(r->active_count(), 0u);
  EXPECT_EQ(r.sleep.held(), 0u);
  // A suspend request gives up the hold without the released line that unregistering the last
  // entry logs.
  EXPECT_EQ(r.take_lines(),
            (Lines{
                "suspend requested; terminating active secret process pid=200 kind=form age_ms=3",
                "active secret process termination failed pid=200 kind=form error=Operation not "
                "permitted (os error 1)",
                "suspend requested; terminating active secret process pid=300 kind=vault age_ms=3",
                "suspend requested; terminating active secret process pid=100 kind=open age_ms=3",
            }));
}

TEST(ActiveSecretRegistry, SleepWithoutTerminateKeepsTheProcessesButNotTheHold) {
  Registry r(true, /*terminate_on_suspend=*/false);
  auto first = r->register_activity(100, SecretActivityKind::Open);
  ASSERT_TRUE(first && r->register_activity(200, SecretActivityKind::Open));
  r.take_lines();

  r->suspend_requested();
  EXPECT_TRUE(r.processes.killed().empty());
  EXPECT_EQ(r->active_count(), 2u);
  EXPECT_EQ(r.sleep.held(), 0u);
  EXPECT_EQ(r.take_lines(), Lines{"suspend requested; active secret processes retained count=2"});

  // No new hold while the kept entries remain; the next one into an empty registry takes one.
  auto third = r->register_activity(300, SecretActivityKind::Open);
  ASSERT_TRUE(third);
  // reasons() keeps past requests, so a size of 1 means that the third registration asked for no
  // new hold, though none is held at this point.
  EXPECT_EQ(r.sleep.reasons().size(), 1u);
  r->unregister(100, *first);
  // The second token was not kept above; it is 1001, the next after the first one's 1000.
  r->unregister(200, 1001);
  r->unregister(300, *third);
  ASSERT_TRUE(r->register_activity(400, SecretActivityKind::Open));
  EXPECT_EQ(r.sleep.reasons().size(), 2u);
  EXPECT_EQ(r.sleep.held(), 1u);
}

TEST(ActiveSecretRegistry, SleepWithNothingRegisteredLogsAndSignalsNothing) {
  Registry r;
  r->suspend_requested();
  EXPECT_TRUE(r.processes.killed().empty());
  EXPECT_TRUE(r.take_lines().empty());
}

TEST(ActiveSecretRegistry, AProcessThatEndedIsDroppedAtOnceAndNeverSignalled) {
  Registry r;
  ASSERT_TRUE(r->register_activity(100, SecretActivityKind::Open));
  ASSERT_TRUE(r->register_activity(200, SecretActivityKind::Recovery));
  r.take_lines();
  r.clock.advance_ns(4 * kMillisecond);

  r.processes.set_exited(100);
  // Counting is enough to notice the exit: pid 100 is dropped and logged here, while pid 200 keeps
  // the hold alive.
  EXPECT_EQ(r->active_count(), 1u);
  EXPECT_EQ(r.sleep.held(), 1u);
  r.processes.set_exited(200);
  // Pid 200 is found to have ended during the request itself, so it is logged as exited and gets
  // no signal. With nothing left to terminate, no suspend line appears.
  r->suspend_requested();
  EXPECT_TRUE(r.processes.killed().empty());
  EXPECT_EQ(r.sleep.held(), 0u);
  EXPECT_EQ(r.take_lines(), (Lines{
                                "secret activity process exited pid=100 kind=open age_ms=4",
                                "secret activity process exited pid=200 kind=recovery age_ms=4",
                            }));
}

TEST(ActiveSecretRegistry, TheLastProcessEndingGivesUpTheHold) {
  Registry r;
  ASSERT_TRUE(r->register_activity(100, SecretActivityKind::Close));
  r.take_lines();
  r.processes.set_exited(100);
  // The count drops the ended process and then, with the registry empty, releases the hold, which
  // is the order of the two lines below.
  EXPECT_EQ(r->active_count(), 0u);
  EXPECT_EQ(r.sleep.held(), 0u);
  EXPECT_EQ(r.take_lines(), (Lines{
                                "secret activity process exited pid=100 kind=close age_ms=0",
                                "active secret suspend inhibitor released",
                            }));
}

}  // namespace
}  // namespace tarnel::vault
