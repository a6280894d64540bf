#include "new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host_io.h"

namespace tarnel::tool {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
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
    if (n < 0) return failed("write " + name + ": " + system_error(errno));
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Status write_new_file(const std::string& path, std::span<const uint8_t> bytes) {
  const std::string dir_path = directory_of(path);
  const std::string name = name_of(path);
  if (name.empty() || name == "." || name == "..") return failed(path + " names no file");
  Fd dir{open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return failed("open " + dir_path + ": " + system_error(errno));
  struct stat st;
  if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return failed(path + " already exists; nothing was written");
  }

  // An unnamed file needs no clean-up when anything below fails; where the file system has
  // none, a named one beside the target is removed again.
  Fd file{openat(dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
  if (file.fd >= 0) {
    if (auto written = write_all(file.fd, bytes, path); !written) return written;
    if (fsync(file.fd) != 0) return failed("sync " + path + ": " + system_error(errno));
    const std::string proc = "/proc/self/fd/" + std::to_string(file.fd);
    // linkat never replaces what is there: a file made meanwhile makes it fail with EEXIST.
    if (linkat(AT_FDCWD, proc.c_str(), dir.fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) return failed(path + " already exists; nothing was written");
      return failed("link " + path + ": " + system_error(errno));
    }
  } else {
    const std::string temp = "." + name + ".tmp-" + std::to_string(getpid());
    file.fd =
        openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) return failed("create a file in " + dir_path + ": " + system_error(errno));
    struct Unlinker {
      int dir;
      const std::string& temp;
      ~Unlinker() { unlinkat(dir, temp.c_str(), 0); }
    } unlinker{dir.fd, temp};
    if (auto written = write_all(file.fd, bytes, path); !written) return written;
    if (fsync(file.fd) != 0) return failed("sync " + path + ": " + system_error(errno));
    if (linkat(dir.fd, temp.c_str(), dir.fd, name.c_str(), 0) != 0) {
      if (errno == EEXIST) return failed(path + " already exists; nothing was written");
      return failed("link " + path + ": " + system_error(errno));
    }
  }
  if (fsync(dir.fd) != 0) return failed("sync " + dir_path + ": " + system_error(errno));
  return {};
}

}  // namespace tarnel::tool
