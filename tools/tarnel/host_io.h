#pragma once

// Host file access the commands need beyond the library: reading a container into memory,
// for the in-memory exports.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library.h"

namespace tarnel::tool {

// The whole regular file at path. Refuses FIFOs, sockets, devices and directories without
// blocking on them.
Result<std::vector<uint8_t>> read_host_file(const std::string& path);

// The text of errno.
std::string system_error(int err);

// "WHAT PATH: " and the text of errno as a failure.
std::unexpected<Failure> host_failure(std::string_view what, const std::string& path);

// An open descriptor, closed when dropped.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace tarnel::tool
