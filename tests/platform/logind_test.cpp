// The sleep service over logind, against python3-dbusmock's logind on a private system bus:
// which inhibitors are held when, and the sleep handler between them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/sleep.h"
#include "support/fake_platform.h"
#include "support/logind_mock.h"

namespace tarnel::platform {
namespace {

using tarnel::testing::eventually;
using tarnel::testing::FakeEnvironment;
using tarnel::testing::InhibitorRow;
using tarnel::testing::LogindMock;

constexpr const char* kReason = "Tarnel secret operation in progress";

// Ties a mock logind on a private bus to the service being tested. A test has to call start()
// before it uses service_, which is null until then.
class LogindSleepService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (auto missing = LogindMock::missing_tools()) GTEST_SKIP() << *missing;
  }
  // Starts the bus, and logind on it unless told not to.
  void start(bool with_logind = true) {
    const std::string failed = mock_.start(with_logind);
    // An assertion in a helper leaves only the helper, so the tests wrap start() in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(failed, "");
    // Must come before the service is made, since the environment is how it learns of the private
    // bus.
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", mock_.address());
    service_ = logind_sleep_service(env_);
  }

  // Members are destroyed in reverse order, so the service goes before the bus it talks to.
  LogindMock mock_;
  FakeEnvironment env_;
  std::unique_ptr<SleepService> service_;
};

// Records the handler's events and lets a test hold the handler inside WillSleep.
class SleepRecorder {
 public:
  SleepHandler handler() {
    // The handler keeps a pointer to this recorder, so the recorder has to outlive the watch. The
    // tests declare it first for that reason.
    return [this](SleepEvent event) {
      std::unique_lock lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
      // Waiting gives up the mutex, so events() and wait_for() still work while the handler is
      // held. let_go_ stays true once set, so later WillSleep events pass straight through, and
      // PoweredOn does not wait at all.
      if (event == SleepEvent::WillSleep) changed_.wait(lock, [&] { return let_go_; });
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    // The time limit turns an event that never comes into a failed check instead of a hang.
    return changed_.wait_for(lock, std::chrono::seconds(2), [&] { return events_.size() >= n; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  std::vector<SleepEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SleepEvent> events_;
  bool let_go_ = false;
};

TEST(LogindWithoutABus, NothingIsAvailable) {
  const FakeEnvironment env{
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnel/system_bus_socket"}};
  auto service = logind_sleep_service(env);
  EXPECT_FALSE(service->available());
  auto idle = service->inhibit_idle(kReason);
  ASSERT_FALSE(idle);
  // The socket path does not exist, so the connection's own error number has to come through to
  // the caller.
  EXPECT_EQ(idle.error().err, ENOENT);
  EXPECT_EQ(idle.error().text,
            "cannot connect to the system bus at "
            "unix:path=/nonexistent/tarnel/system_bus_socket: No such file or directory");
  EXPECT_FALSE(service->watch_sleep([](SleepEvent) {}));
}

TEST_F(LogindSleepService, WithoutLogindOnTheBusNothingIsAvailable) {
  ASSERT_NO_FATAL_FAILURE(start(/*with_logind=*/false));
  EXPECT_FALSE(service_->available());
  auto watch = service_->watch_sleep([](SleepEvent) {});
  ASSERT_FALSE(watch);
  // Only the start is compared, because the rest of the message is worded by the bus.
  EXPECT_TRUE(watch.error().text.starts_with(
      "logind refused the sleep inhibitor: org.freedesktop.DBus.Error.ServiceUnknown"))
      << watch.error().text;
  EXPECT_FALSE(service_->inhibit_idle(kReason));
}

TEST_F(LogindSleepService, ALogindThatRestartsIsGivenTheSleepDelayAgainAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  SleepRecorder recorder;
  // Let go beforehand, so the handler does not block in this test.
  recorder.let_go();
  auto watch = service_->watch_sleep(recorder.handler());
  ASSERT_TRUE(watch) << watch.error().text;
  // Checked without waiting: the delay must already be held when watch_sleep returns.
  EXPECT_EQ(mock_.count("sleep", "delay"), 1u);

  // The new logind knows nothing of the old one's inhibitors; no sleep has passed meanwhile.
  ASSERT_EQ(mock_.restart_logind(), "");
  // The delay is taken again without any call from the test, so the check has to wait for it.
  EXPECT_TRUE(eventually([&] { return mock_.count("sleep", "delay") == 1; }));

  // Its sleep notices reach the handler, and the delay it holds is let go after it.
  ASSERT_TRUE(mock_.prepare_for_sleep(true));
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_TRUE(eventually([&] { return mock_.count("sleep", "delay") == 0; }));
}

TEST(LogindWithoutABus, AReasonWithANulByteIsRefusedBeforeTheBusIsAsked) {
  const FakeEnvironment env{
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnel/system_bus_socket"}};
  // The length is given because a view made from the bare literal would end at the zero byte: 6 +
  // 1 + 6 = 13.
  auto idle = logind_sleep_service(env)->inhibit_idle(std::string_view("Tarnel\0secret", 13));
  ASSERT_FALSE(idle);
  // The bus address leads nowhere, so asking the bus first would have given ENOENT. EINVAL shows
  // that the reason was looked at before.
  EXPECT_EQ(idle.error().err, EINVAL);
  EXPECT_EQ(idle.error().text, "string contains NUL byte");
}

TEST_F(LogindSleepService, AnIdleBlockIsHeldUntilItIsReleased) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(service_->available());
  auto idle = service_->inhibit_idle(kReason);
  ASSERT_TRUE(idle) << idle.error().text;
  EXPECT_TRUE(idle->held());
  EXPECT_EQ(mock_.inhibitors(), (std::vector<InhibitorRow>{{"idle", "tarnel", kReason, "block"}}));
  idle->release();
  EXPECT_FALSE(idle->held());
  // logind notices a release some time after release() has returned, hence the wait.
  EXPECT_TRUE(eventually([&] { return mock_.inhibitors().empty(); }));
}

TEST_F(LogindSleepService, TheSleepDelayIsReleasedOnlyAfterTheHandlerAndTakenAgainOnWakeUp) {
  ASSERT_NO_FATAL_FAILURE(start());
  SleepRecorder recorder;
  auto watch = service_->watch_sleep(recorder.handler());
  ASSERT_TRUE(watch) << watch.error().text;
  // Whatever fails below, the handler is let go before the watch joins its thread.
  struct LetGo {
    SleepRecorder& recorder;
    // let_go_on_exit is declared after watch and so is destroyed before it. The other way round,
    // the watch would wait for a thread still blocked in the handler.
    ~LetGo() { recorder.let_go(); }
  } let_go_on_exit{recorder};
  EXPECT_EQ(mock_.count("sleep", "delay"), 1u);

  ASSERT_TRUE(mock_.prepare_for_sleep(true));
  ASSERT_TRUE(recorder.wait_for(1));
  // The handler is still running: the sleep must still be held back.
  EXPECT_EQ(mock_.count("sleep", "delay"), 1u);
  recorder.let_go();
  EXPECT_TRUE(eventually([&] { return mock_.count("sleep", "delay") == 0; }));

  ASSERT_TRUE(mock_.prepare_for_sleep(false));
  // The second event is the wake-up, which the handler takes without being held.
  ASSERT_TRUE(recorder.wait_for(2));
  EXPECT_TRUE(eventually([&] { return mock_.count("sleep", "delay") == 1; }));
  EXPECT_EQ(recorder.events(),
            (std::vector<SleepEvent>{SleepEvent::WillSleep, SleepEvent::PoweredOn}));
  // The whole list is compared, so a second delay left over from before the sleep would show.
  EXPECT_EQ(mock_.inhibitors(),
            (std::vector<InhibitorRow>{
                {"sleep", "tarnel", "Clearing cached keys before sleep", "delay"}}));

  // A stopped watch holds nothing back.
  watch->reset();
  EXPECT_TRUE(eventually([&] { return mock_.inhibitors().empty(); }));
}

TEST_F(LogindSleepService, AHandlerThatThrowsIsNotCalledAgainAndSleepIsStillLetGo) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::mutex mutex;
  // Guarded by the mutex, because the handler runs on the watch's thread.
  int calls = 0;
  auto watch = service_->watch_sleep([&](SleepEvent) {
    std::lock_guard lock(mutex);
    ++calls;
    throw std::runtime_error("handler failed");
  });
  ASSERT_TRUE(watch) << watch.error().text;
  // The throw comes in the first round. The second shows that the delay is still released and
  // taken again with the handler out of use, so four notices make one call.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(mock_.prepare_for_sleep(true));
    EXPECT_TRUE(eventually([&] { return mock_.count("sleep", "delay") == 0; })) << round;
    ASSERT_TRUE(mock_.prepare_for_sleep(false));
    EXPECT_TRUE(eventually([&] { return mock_.count("sleep", "delay") == 1; })) << round;
  }
  // The watch is still running here, so the count is read under the lock. The lock is declared
  // last and is released before the watch is destroyed.
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarnel::platform
