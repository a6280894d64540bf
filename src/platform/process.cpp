#include "platform/process.h"

#include <limits.h>
#include <unistd.h>

namespace tarnel::platform {

uint64_t process_id() noexcept {
  return static_cast<uint64_t>(::getpid());
}

uint32_t effective_user_id() noexcept {
  return static_cast<uint32_t>(::geteuid());
}

std::optional<std::string> executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tarnel::platform
