#pragma once

// An owned file descriptor: the one way the layers above hold an open file or directory.

namespace tarnel::platform {

// Closed when dropped; moving hands the descriptor on.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held (an error of that close is lost) and holds fd instead.
  void reset(int fd = -1) noexcept;
  // Closes what is held and reports the close's error number (0 when it went well or nothing
  // was held): a write-back error may show only here.
  [[nodiscard]] int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tarnel::platform
