#include "host_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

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
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status sync_directory(const std::string& dir) {
  Fd d{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0 || fsync(d.fd) != 0) return failed("sync " + dir + ": " + system_error(errno));
  return {};
}

}  // namespace

std::string system_error(int err) {
  return std::strerror(err);
}

Result<std::vector<uint8_t>> read_host_file(const std::string& path) {
  Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return failed("open " + path + ": " + system_error(errno));
  struct stat st;
  if (fstat(f.fd, &st) != 0) return failed("stat " + path + ": " + system_error(errno));
  if (!S_ISREG(st.st_mode)) return failed(path + " is not a regular file");
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() + 65536);
    const ssize_t n = read(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read " + path + ": " + system_error(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

Status write_host_file_atomically(const std::string& path, std::span<const uint8_t> bytes,
                                  bool replace) {
  mode_t mode = 0600;
  if (replace) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return failed("stat " + path + ": " + system_error(errno));
    if (!S_ISREG(st.st_mode)) return failed(path + " is not a regular file");
    mode = st.st_mode & 07777;
  }
  std::random_device random;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp-%08x%08x", random(), random());
  const std::string temp = path + suffix;
  Fd f{open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return failed("create " + temp + ": " + system_error(errno));
  auto fail_and_remove = [&](std::string message) {
    unlink(temp.c_str());
    return failed(std::move(message));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_and_remove("write " + temp + ": " + system_error(errno));
    done += static_cast<size_t>(n);
  }
  if (mode != 0600 && fchmod(f.fd, mode) != 0) {
    return fail_and_remove("chmod " + temp + ": " + system_error(errno));
  }
  if (fsync(f.fd) != 0) return fail_and_remove("sync " + temp + ": " + system_error(errno));
  if (replace) {
    if (rename(temp.c_str(), path.c_str()) != 0) {
      return fail_and_remove("rename " + temp + ": " + system_error(errno));
    }
  } else if (link(temp.c_str(), path.c_str()) != 0) {
    // A hard link never replaces: an existing path makes it fail with EEXIST.
    const int err = errno;
    return fail_and_remove(err == EEXIST ? path + " already exists"
                                         : "create " + path + ": " + system_error(err));
  } else {
    unlink(temp.c_str());
  }
  return sync_directory(directory_of(path));
}

}  // namespace tarnel::tool
