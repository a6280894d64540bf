/*
 * Gives a file its final name only once its content is complete and synced. write_new_file() keeps
 * the directory open and works relative to that descriptor, so the temporary file and the final
 * name stay in one directory even if its path is renamed meanwhile. linkat() publishes the name,
 * and the directory is synced last because syncing the file does not cover its new entry.
 */
#include "new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host_io.h"

namespace tarnel::tool {
namespace {

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the directory is "/", since cutting before the slash would leave an empty path.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Status write_all(int fd, std::span<const uint8_t> bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return host_failure("write", name);
    // write() may take only a part: 4096 of 10000 bytes leaves 5904 for the next turn.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Status write_new_file(const std::string& path, std::span<const uint8_t> bytes) {
  const std::string dir_path = directory_of(path);
  const std::string name = name_of(path);
  if (name.empty() || name == "." || name == "..") return failed(path + " names no file");
  const UniqueFd dir(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return host_failure("open", dir_path);
  struct stat st;
  // With AT_SYMLINK_NOFOLLOW even a dangling symlink counts as existing. This check only answers
  // early, before any writing; linkat() below decides.
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return failed(path + " already exists; nothing was written");
  }

  // An unnamed file needs no clean-up when anything below fails; where the file system has
  // none, a named one beside the target is removed again.
  const UniqueFd unnamed(openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed.valid()) {
    if (auto written = write_all(unnamed.get(), bytes, path); !written) return written;
    if (fsync(unnamed.get()) != 0) return host_failure("sync", path);
    const std::string proc = "/proc/self/fd/" + std::to_string(unnamed.get());
    // linkat never replaces what is there: a file made meanwhile makes it fail with EEXIST.
    if (linkat(AT_FDCWD, proc.c_str(), dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) return failed(path + " already exists; nothing was written");
      return host_failure("link", path);
    }
  } else {
    const std::string temp = "." + name + ".tmp-" + std::to_string(getpid());
    const UniqueFd named(openat(dir.get(), temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!named.valid()) return host_failure("create a file in", dir_path);
    struct Unlinker {
      int dir;
      const std::string& temp;
      // This runs on success too: the target is then a second link to the same file and keeps the
      // data.
      ~Unlinker() { unlinkat(dir, temp.c_str(), 0); }
    } unlinker{dir.get(), temp};
    if (auto written = write_all(named.get(), bytes, path); !written) return written;
    if (fsync(named.get()) != 0) return host_failure("sync", path);
    if (linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) != 0) {
      if (errno == EEXIST) return failed(path + " already exists; nothing was written");
      return host_failure("link", path);
    }
  }
  if (fsync(dir.get()) != 0) return host_failure("sync", dir_path);
  return {};
}

}  // namespace tarnel::tool
