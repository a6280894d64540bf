#include "platform/pidfd.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tarnel::platform {

IoResult<UniqueFd> open_pidfd(int32_t pid) {
  // A pidfd is close-on-exec without asking. (glibc 2.36's <sys/pidfd.h> declares its wrappers
  // without C linkage, so C++ cannot link them.)
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

int send_pidfd_signal(int pidfd, int signal) noexcept {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U) == 0 ? 0 : errno;
}

bool pidfd_exited(int pidfd, int timeout_ms) noexcept {
  pollfd fd{pidfd, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&fd, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  // A pidfd becomes readable when its process ends (POLLHUP too once it has been reaped).
  return n > 0 && (fd.revents & (POLLIN | POLLHUP)) != 0;
}

namespace {

class KernelProcessSignals final : public ProcessSignals {
 public:
  IoResult<UniqueFd> open(int32_t pid) override { return open_pidfd(pid); }
  int kill(int process) override { return send_pidfd_signal(process, SIGKILL); }
  bool exited(int process) override { return pidfd_exited(process, 0); }
};

}  // namespace

ProcessSignals& kernel_process_signals() noexcept {
  static KernelProcessSignals signals;
  return signals;
}

}  // namespace tarnel::platform
