// The registry and the sleep watcher over the real backends: logind (python3-dbusmock's, on a
// private system bus) and the kernel's pidfds on child processes of the test. The sleep handler
// is the one the agent installs: under the registry's lock, suspend_requested.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pidfd.h"
#include "support/fake_platform.h"
#include "support/fake_sleep.h"
#include "support/logind_mock.h"
#include "vault_api/active_secret_registry.h"
#include "vault_api/sleep_watcher.h"

namespace tarnel::vault {
namespace {

using tarnel::testing::eventually;
using tarnel::testing::FakeEnvironment;
using tarnel::testing::FakeSleepService;
using tarnel::testing::LogindMock;

// A child process that waits until finish() lets it end (with status 0), or until it is killed.
class Child {
 public:
  // The child blocks in read on an empty pipe and exits once no write end is left open, so the
  // parent's descriptor in go_ is what keeps it alive. If the pipe cannot be made, pid_ stays -1
  // and the destructor has nothing to close, kill or reap.
  Child() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    pid_ = ::fork();
    // The child closes its own copy of the write end first, since a copy held by the reader itself
    // would keep read from ever reporting end of file.
    if (pid_ == 0) {
      ::close(ends[1]);
      char byte;
      // Only end of file (0) ends the loop; a byte that arrives or a failed call (-1) goes round
      // again.
      while (::read(ends[0], &byte, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(ends[0]);
    go_ = ends[1];
    if (auto fd = platform::open_pidfd(pid_)) pidfd_ = std::move(*fd);
  }
  // Not copyable: a second owner would close the same descriptor and signal and reap the same
  // process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child the test did not wait for, so that neither a process nor a zombie
  // outlives the test. The reaped_ check matters because the kernel may give a reaped pid to an
  // unrelated process.
  ~Child() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  void finish() {
    ::close(go_);
    // Marks the descriptor as closed, so that the destructor does not close a number that may have
    // been reused since.
    go_ = -1;
  }
  // Learns of the exit through the pidfd without reaping, so wait() can still collect the status
  // afterwards.
  bool ended(int timeout_ms) const { return platform::pidfd_exited(pidfd_.get(), timeout_ms); }
  // Reaps the child: its wait status.
  int wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool reaped_ = false;
  platform::UniqueFd pidfd_;
};

// Two locks are in use: mutex_ guards the registry and sleeps_, lines_mutex_ guards the log lines.
// Where both are held, mutex_ is taken first.
class SleepHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so a machine without the mock's tools reports
    // skipped tests, not failed ones.
    if (auto missing = LogindMock::missing_tools()) GTEST_SKIP() << *missing;
    ASSERT_EQ(mock_.start(), "");
    // The address has to be in the environment before the service is made from it, or the service
    // would not be pointed at the private bus.
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", mock_.address());
    service_ = platform::logind_sleep_service(env_);
  }

  // The registry with the agent's sleep handler on logind's watcher.
  void start_agent(bool terminate_on_suspend) {
    registry_ = std::make_unique<ActiveSecretRegistry>(
        true, terminate_on_suspend, *service_,
        RegistryServices{.log = [this](std::string_view line) {
          // The registry is called with mutex_ held and may log during that call, so this callback
          // needs a lock of its own; taking mutex_ here would deadlock.
          std::lock_guard lock(lines_mutex_);
          lines_.emplace_back(line);
        }});
    // Installed after the registry exists, because the handler dereferences registry_ on the first
    // sleep it is told of.
    auto watch = spawn_handler(*service_, [this](platform::SleepEvent event) {
      if (event != platform::SleepEvent::WillSleep) return;
      std::lock_guard lock(mutex_);
      registry_->suspend_requested();
      // Counted after suspend_requested and under the same lock, so whoever sees the new count
      // also sees the registry as the sleep left it.
      ++sleeps_;
      slept_.notify_all();
    });
    // A failed ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(watch) << watch.error().text;
    watch_ = std::move(*watch);
  }

  // Plays one sleep and waits for the handler to have run.
  void sleep_once() {
    ASSERT_TRUE(mock_.prepare_for_sleep(true));
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so a handler that finished before the lock
    // was taken is not missed. It wants exactly 1, so a test that plays another sleep must set
    // sleeps_ back to 0 first.
    ASSERT_TRUE(slept_.wait_for(lock, std::chrono::seconds(2), [&] { return sleeps_ == 1; }));
  }

  IoOutcome<uint64_t> register_child(const Child& child) {
    std::lock_guard lock(mutex_);
    return registry_->register_activity(child.pid(), SecretActivityKind::Open);
  }
  void unregister_child(const Child& child, uint64_t token) {
    std::lock_guard lock(mutex_);
    registry_->unregister(child.pid(), token);
  }
  size_t active_count() {
    std::lock_guard lock(mutex_);
    return registry_->active_count();
  }
  // Whether a line that starts with prefix was logged.
  bool logged(const std::string& prefix) {
    std::lock_guard lock(lines_mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }
  size_t idle_blocks() const { return mock_.count("idle", "block"); }

  LogindMock mock_;
  FakeEnvironment env_;
  std::unique_ptr<platform::SleepService> service_;
  std::mutex mutex_;  // the agent's registry lock
  std::condition_variable slept_;
  int sleeps_ = 0;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<ActiveSecretRegistry> registry_;
  // Declared last and therefore destroyed first, while the registry, the lock and the condition
  // variable its handler uses still exist.
  std::unique_ptr<platform::SleepWatch> watch_;
};

TEST_F(SleepHandling, TheIdleBlockIsHeldExactlyWhileAnActivityIsRegistered) {
  ASSERT_NO_FATAL_FAILURE(start_agent(true));
  Child a, b;
  EXPECT_EQ(idle_blocks(), 0u);
  auto first = register_child(a);
  ASSERT_TRUE(first) << first.error().text;
  // The delay row comes from the watcher started above, the idle row from the registration just
  // made.
  EXPECT_EQ(mock_.inhibitors(),
            (std::vector<testing::InhibitorRow>{
                {"sleep", "tarnel", "Clearing cached keys before sleep", "delay"},
                {"idle", "tarnel", "Tarnel secret operation in progress", "block"}}));
  // The second activity shares the first one's block: the count is still 1 after a leaves and
  // reaches 0 only after b does.
  auto second = register_child(b);
  ASSERT_TRUE(second);
  unregister_child(a, *first);
  EXPECT_EQ(idle_blocks(), 1u);
  unregister_child(b, *second);
  EXPECT_TRUE(eventually([&] { return idle_blocks() == 0; }));
}

TEST_F(SleepHandling, ARegisteredChildIsKilledOnSleepOnlyWhenTheSettingSaysSo) {
  for (const bool terminate : {true, false}) {
    SCOPED_TRACE(terminate ? "terminate_on_suspend" : "processes retained");
    if (!terminate) {
      // The watch goes before the registry, since its handler would otherwise be left with a null
      // registry_.
      watch_.reset();
      registry_.reset();
      sleeps_ = 0;
    }
    ASSERT_NO_FATAL_FAILURE(start_agent(terminate));
    Child child;
    ASSERT_TRUE(register_child(child));
    ASSERT_NO_FATAL_FAILURE(sleep_once());
    // The idle block is given up on sleep in both modes, even when the child is retained and still
    // counted as active.
    EXPECT_TRUE(eventually([&] { return idle_blocks() == 0; }));
    if (terminate) {
      ASSERT_TRUE(child.ended(2000));
      const int status = child.wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      EXPECT_EQ(active_count(), 0u);
    } else {
      EXPECT_FALSE(child.ended(0));
      EXPECT_EQ(active_count(), 1u);
      EXPECT_TRUE(logged("suspend requested; active secret processes retained count=1"));
    }
  }
}

TEST_F(SleepHandling, AChildThatEndedIsDroppedWithoutASignal) {
  ASSERT_NO_FATAL_FAILURE(start_agent(true));
  Child child;
  ASSERT_TRUE(register_child(child));
  EXPECT_EQ(idle_blocks(), 1u);
  child.finish();
  // Waiting for the exit here makes the next check deterministic: the child is a zombie by then,
  // with its pid still taken.
  ASSERT_TRUE(child.ended(2000));
  // Not reaped yet, and already gone from the registry, which gives up the hold with it.
  EXPECT_EQ(active_count(), 0u);
  EXPECT_TRUE(eventually([&] { return idle_blocks() == 0; }));
  // Sleeping after the exit gives the registry its chance to signal the dead child; the exit
  // status and the log below show that it did not.
  ASSERT_NO_FATAL_FAILURE(sleep_once());
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string pid = std::to_string(child.pid());
  // The prefix stops at age_ms= because the age differs from run to run.
  EXPECT_TRUE(logged("secret activity process exited pid=" + pid + " kind=open age_ms="));
  // Taken only after logged() has returned, because logged() locks the same non-recursive mutex.
  std::lock_guard lock(lines_mutex_);
  for (const auto& line : lines_)
    EXPECT_EQ(line.find("terminating"), std::string::npos) << line;
}

TEST(AgentSleepSupport, IsAllOrNothingWithTheSleepService) {
  FakeSleepService service;
  EXPECT_EQ(agent_sleep_support(service), (AgentSleepSupport{true, true, true}));
  service.set_available(false);
  EXPECT_EQ(agent_sleep_support(service), (AgentSleepSupport{false, false, false}));

  FakeEnvironment no_bus{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnel/bus"}};
  EXPECT_EQ(agent_sleep_support(*platform::logind_sleep_service(no_bus)), AgentSleepSupport{});
}

TEST_F(SleepHandling, LogindAnsweringMeansFullSleepSupport) {
  EXPECT_EQ(agent_sleep_support(*service_), (AgentSleepSupport{true, true, true}));
}

TEST(SpawnHandler, GivesTheHandlerEverySleepAndWakeUp) {
  FakeSleepService service;
  std::vector<platform::SleepEvent> events;
  auto watch = spawn_handler(service, [&](platform::SleepEvent e) { events.push_back(e); });
  ASSERT_TRUE(watch);
  service.sleep();
  service.wake();
  // Compared without waiting: the fake service has run the handler by the time sleep() and wake()
  // return.
  EXPECT_EQ(events,
            (std::vector{platform::SleepEvent::WillSleep, platform::SleepEvent::PoweredOn}));

  service.set_available(false);
  EXPECT_EQ(spawn_handler(service, [](platform::SleepEvent) {}),
            std::unexpected(IoError{IoErrorKind::Other, "no logind"}));
}

TEST(SleepInhibitor, ErrorsOfTheSleepServiceAreIoErrors) {
  FakeEnvironment no_bus{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnel/bus"}};
  auto logind = platform::logind_sleep_service(no_bus);
  SleepInhibitor inhibitor(*logind);
  // The explicit length of 3 keeps the NUL inside the view; built from the literal alone it would
  // end after "a". InvalidInput from a service with no reachable bus shows that the text is
  // checked before any connection is tried.
  EXPECT_EQ(inhibitor.acquire_active(std::string_view("a\0b", 3)),
            std::unexpected(IoError{IoErrorKind::InvalidInput, "string contains NUL byte"}));
  auto unreachable = inhibitor.acquire_active(kSecretActivityInhibitReason);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, IoErrorKind::NotFound);

  auto watch = spawn_handler(*logind, [](platform::SleepEvent) {});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().text,
            "cannot connect to the system bus at unix:path=/nonexistent/tarnel/bus: No such file "
            "or directory");
}

}  // namespace
}  // namespace tarnel::vault
