/*
 * Turns a system error number into an IoError: from_errno takes the kind from kind_of and the text
 * from the C library, except for one lock-file code that brings its own text.
 */
#include "vault_api/io_error.h"

#include <string.h>

#include <cerrno>

#include "platform/lock_file.h"

namespace tarnel::vault {

namespace {

IoErrorKind kind_of(int err) noexcept {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK has the same value on Linux, so this case covers it.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int err) {
  // Caught before the lookup below, which knows only system error numbers. It is reported as
  // PermissionDenied, by way of EPERM.
  if (err == platform::kUnsafeLockFile) {
    return {kind_of(EPERM), std::string(platform::kUnsafeLockFileText)};
  }
  char buffer[256];
  // The GNU strerror_r: the text may be a static string rather than the buffer.
  const char* description = ::strerror_r(err, buffer, sizeof buffer);
  // ENOENT, for example, gives NotFound with "No such file or directory (os error 2)" in the C
  // locale.
  return {kind_of(err), std::string(description) + " (os error " + std::to_string(err) + ")"};
}

}  // namespace tarnel::vault
