/*
 * Asks the kernel about the calling process and changes a few process-wide settings, by system
 * calls and two entries under /proc/self. The functions keep no state between calls, so a query
 * tells what holds when it is made. Only the descriptor reservation builds on another function
 * here, taking the soft limit as its ceiling.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace tarnel::platform {

uint64_t process_id() noexcept {
  return static_cast<uint64_t>(::getpid());
}

uint32_t effective_user_id() noexcept {
  return static_cast<uint32_t>(::geteuid());
}

std::optional<uint64_t> open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

void reserve_descriptors(int any_fd, uint64_t count) noexcept {
  if (count == 0) return;
  // F_DUPFD fails with EINVAL when its minimum is not below the soft limit: with a limit of 1024,
  // a count of 5000 becomes 1024 and asks for number 1023, the highest allowed.
  if (const auto limit = open_file_limit()) count = std::min(count, *limit);
  if (count > static_cast<uint64_t>(INT_MAX)) count = static_cast<uint64_t>(INT_MAX);
  // The lowest free number from count - 1 on: the table then reaches past it, and stays so.
  const int high = ::fcntl(any_fd, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  if (high >= 0) ::close(high);
}

std::optional<uint32_t> creation_mask() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  size_t used = 0;
  while (used < sizeof buf - 1) {
    const ssize_t n = ::read(fd, buf + used, sizeof buf - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  const std::string_view text(buf, used);
  // The leading newline ties the match to the start of a line.
  constexpr std::string_view kField = "\nUmask:";
  const size_t at = text.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  uint32_t mask = 0;
  size_t i = at + kField.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  const size_t digits = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i)
    mask = mask * 8 + static_cast<uint32_t>(text[i] - '0');
  // The closing newline proves the number was not cut off by the end of the buffer. "0022" passes
  // with four digits and gives 2 * 8 + 2 = 18, which is octal 022.
  if (i == digits || i - digits > 4 || i >= text.size() || text[i] != '\n') return std::nullopt;
  return mask & 0777;
}

bool has_default_acl(int dir_fd) noexcept {
  if (::fgetxattr(dir_fd, "system.posix_acl_default", nullptr, 0) >= 0) return true;
  // No such attribute, or a file system without ACLs: the mask decides.
  return errno != ENODATA && errno != ENOTSUP;
}

std::optional<std::string> executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path silently and adds no terminator, so a full buffer counts as cut off.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

int keep_memory_private() noexcept {
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return errno;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return errno;
  return 0;
}

void ignore_file_size_limit_signal() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace tarnel::platform
