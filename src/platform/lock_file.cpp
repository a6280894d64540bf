/*
 * Opens, locks, rewrites and reads lock files, reporting errno values or kUnsafeLockFile. Locking
 * and rewriting work on a descriptor the caller already holds, while read_file_up_to opens its
 * path itself and takes no lock.
 */
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnel::platform {

IoResult<UniqueFd> open_lock_file(const char* path, bool create) {
  // O_NONBLOCK: a FIFO planted at the name must not stall the open.
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (create) {
    // O_EXCL lets one of several racing creators win; the others get EEXIST and go on to open and
    // check the existing file.
    const int fd = ::open(path, kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      UniqueFd made(fd);
      // 0600 whatever the umask left of it.
      if (::fchmod(made.get(), 0600) != 0) return std::unexpected(errno);
      return made;
    }
    if (errno != EEXIST) return std::unexpected(errno);
  }
  const int fd = ::open(path, kFlags);
  if (fd < 0) return std::unexpected(errno == ELOOP ? kUnsafeLockFile : errno);
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno);
  // Judged through the descriptor, not the path, so renaming another file into place cannot change
  // what was checked.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0600) {
    return std::unexpected(kUnsafeLockFile);
  }
  return file;
}

int try_lock_exclusive(int fd) noexcept {
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

void unlock(int fd) noexcept {
  (void)::flock(fd, LOCK_UN);
}

int rewrite_file(int fd, std::string_view text) {
  // Truncating does not move the file position; without the seek, a later write could leave a gap
  // of zeros in front.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return errno;
  if (const int err =
          write_all(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      err != 0) {
    return err;
  }
  return sync_file(fd);
}

IoResult<std::string> read_file_up_to(const char* path, size_t limit) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd file(fd);
  std::string text;
  uint8_t buf[4096];
  // An overlong file is cut, not refused: with limit 100 and a 5000-byte file, one full read gives
  // 4096 bytes and ends the loop. A size above limit tells the caller.
  while (text.size() <= limit) {
    auto n = read_some(file.get(), buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
  return text;
}

}  // namespace tarnel::platform
