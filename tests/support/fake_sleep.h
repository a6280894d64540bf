#pragma once

// Stand-ins for the sleep service and for the kernel's process descriptors, so that the agent's
// registry and sleep handling are tested without a system bus or real processes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/pidfd.h"
#include "platform/sleep.h"

namespace tarnel::testing {

// Hands out each idle hold as the write end of a pipe and keeps the read end, so that it can
// tell which holds are still held, as logind does.
class FakeSleepService final : public platform::SleepService {
 public:
  ~FakeSleepService() override {
    for (int fd : read_ends_)
      ::close(fd);
  }

  // The next inhibit_idle calls fail with error, until cleared.
  void fail_inhibit(std::optional<platform::SleepError> error) { inhibit_error_ = error; }
  void set_available(bool available) { available_ = available; }

  // The reasons of every hold taken so far, in order.
  const std::vector<std::string>& reasons() const { return reasons_; }
  // How many holds are held now.
  size_t held() const {
    size_t n = 0;
    for (int fd : read_ends_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) ++n;
    }
    return n;
  }

  // The handler given to watch_sleep, so that a test can play sleep and wake-up.
  void sleep() { handler_(platform::SleepEvent::WillSleep); }
  void wake() { handler_(platform::SleepEvent::PoweredOn); }

  bool available() override { return available_; }
  platform::SleepResult<platform::Inhibitor> inhibit_idle(std::string_view reason) override {
    if (inhibit_error_) return std::unexpected(*inhibit_error_);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(platform::SleepError{errno, "pipe"});
    read_ends_.push_back(ends[0]);
    reasons_.emplace_back(reason);
    return platform::Inhibitor(platform::UniqueFd(ends[1]));
  }
  platform::SleepResult<std::unique_ptr<platform::SleepWatch>> watch_sleep(
      platform::SleepHandler handler) override {
    if (!available_) return std::unexpected(platform::SleepError{EHOSTUNREACH, "no logind"});
    handler_ = std::move(handler);
    return std::make_unique<platform::SleepWatch>();
  }

 private:
  bool available_ = true;
  std::optional<platform::SleepError> inhibit_error_;
  std::vector<int> read_ends_;
  std::vector<std::string> reasons_;
  platform::SleepHandler handler_;
};

// Processes by pid: each open gives a descriptor of its own (of /dev/null) that stands for the
// process; the test says which have ended and sees every signal sent.
class FakeProcessSignals final : public platform::ProcessSignals {
 public:
  // The pids that open refuses (ESRCH), and those that have ended since they were opened.
  void set_missing(int32_t pid) { missing_.insert(pid); }
  void set_exited(int32_t pid) { exited_.insert(pid); }
  // kill fails with err for pid.
  void fail_kill(int32_t pid, int err) { kill_errors_[pid] = err; }

  // The pids signalled, in order.
  const std::vector<int32_t>& killed() const { return killed_; }

  platform::IoResult<platform::UniqueFd> open(int32_t pid) override {
    if (missing_.contains(pid)) return std::unexpected(ESRCH);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    pids_[fd] = pid;
    return platform::UniqueFd(fd);
  }
  int kill(int process) override {
    const int32_t pid = pids_.at(process);
    killed_.push_back(pid);
    auto err = kill_errors_.find(pid);
    return err == kill_errors_.end() ? 0 : err->second;
  }
  bool exited(int process) override { return exited_.contains(pids_.at(process)); }

 private:
  std::map<int, int32_t> pids_;
  std::set<int32_t> missing_;
  std::set<int32_t> exited_;
  std::map<int32_t, int> kill_errors_;
  std::vector<int32_t> killed_;
};

}  // namespace tarnel::testing
