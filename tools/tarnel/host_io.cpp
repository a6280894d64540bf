#include "host_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnel::tool {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

std::unexpected<Failure> host_failure(std::string_view what, const std::string& path) {
  return failed(std::string(what) + " " + path + ": " + system_error(errno));
}

std::string system_error(int err) {
  return std::strerror(err);
}

Result<std::vector<uint8_t>> read_host_file(const std::string& path) {
  UniqueFd f(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.valid()) return failed("open " + path + ": " + system_error(errno));
  struct stat st;
  if (fstat(f.get(), &st) != 0) return failed("stat " + path + ": " + system_error(errno));
  if (!S_ISREG(st.st_mode)) return failed(path + " is not a regular file");
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() + 65536);
    const ssize_t n = read(f.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read " + path + ": " + system_error(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace tarnel::tool
