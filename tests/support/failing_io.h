#pragma once

// Operations of the platform layer that fail on demand: the n-th of the chosen kinds, counted
// across every thread, fails with an error number, as the kernel's would.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "platform/io_faults.h"

namespace tarnel::test_support {

class FailNthIo final : public platform::IoFaults {
 public:
  explicit FailNthIo(std::initializer_list<platform::IoOp> ops, int err = EIO) : err_(err) {
    for (platform::IoOp op : ops)
      mask_ |= bit(op);
  }

  // Counts from nothing again; the n-th chosen operation from now fails (0: none does).
  void arm(uint64_t n) noexcept {
    seen_ = 0;
    fired_ = false;
    fail_at_ = n;
  }
  // Nothing fails any more; what was seen stays.
  void disarm() noexcept { fail_at_ = 0; }
  // How many chosen operations ran (or failed) since arm.
  uint64_t seen() const noexcept { return seen_; }
  // Whether the armed operation came and failed, and which kind it was.
  bool failed() const noexcept { return fired_; }
  platform::IoOp failed_op() const noexcept { return fired_op_; }

  int fail(platform::IoOp op) noexcept override {
    if ((mask_ & bit(op)) == 0) return 0;
    if (++seen_ != fail_at_) return 0;
    fired_op_ = op;
    fired_ = true;
    return err_;
  }

 private:
  static uint32_t bit(platform::IoOp op) noexcept { return uint32_t{1} << static_cast<int>(op); }

  uint32_t mask_ = 0;
  int err_;
  std::atomic<uint64_t> seen_{0};
  std::atomic<uint64_t> fail_at_{0};
  std::atomic<bool> fired_{false};
  std::atomic<platform::IoOp> fired_op_{platform::IoOp::Create};
};

}  // namespace tarnel::test_support
