#pragma once

// Process descriptors: a pidfd names one process for as long as it is held, so a signal sent
// through it can never reach a later process that was given the same id.

#include <cstdint>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace tarnel::platform {

// The descriptor of the running process pid (close-on-exec); ESRCH when there is none.
[[nodiscard]] IoResult<UniqueFd> open_pidfd(int32_t pid);
// Sends signal to the process of pidfd: 0, or the error number (ESRCH once it has been reaped).
[[nodiscard]] int send_pidfd_signal(int pidfd, int signal) noexcept;
// Whether the process of pidfd has ended, waiting up to timeout_ms for it (0: only look).
[[nodiscard]] bool pidfd_exited(int pidfd, int timeout_ms) noexcept;

// The processes the agent tracks, reached only through this, so that tests can stand in for
// the kernel.
class ProcessSignals {
 public:
  virtual ~ProcessSignals() = default;
  // A descriptor bound to the running process pid.
  [[nodiscard]] virtual IoResult<UniqueFd> open(int32_t pid) = 0;
  // Sends SIGKILL to the process of the descriptor: 0 or the error number.
  [[nodiscard]] virtual int kill(int process) = 0;
  // Whether the process of the descriptor has ended, without waiting.
  [[nodiscard]] virtual bool exited(int process) = 0;
};

// The kernel's pidfds.
ProcessSignals& kernel_process_signals() noexcept;

}  // namespace tarnel::platform
