/*
 * Gives up a descriptor before close() closes it, so the destructor cannot close that number
 * again.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace tarnel::platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

}  // namespace tarnel::platform
