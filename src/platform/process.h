#pragma once

// Facts about the running process that files made by it record.

#include <cstdint>
#include <optional>
#include <string>

namespace tarnel::platform {

uint64_t process_id() noexcept;
uint32_t effective_user_id() noexcept;
// The path of the running program, when the kernel tells it.
std::optional<std::string> executable_path();

// For a process that holds keys in memory: no core dump, and no other process of the same
// user may attach to it or read its memory (/proc/PID/mem). 0, or the errno of the failed step.
[[nodiscard]] int keep_memory_private() noexcept;

// A write past RLIMIT_FSIZE then fails with EFBIG, which the caller reports, instead of the
// process being killed without a word by SIGXFSZ.
void ignore_file_size_limit_signal() noexcept;

}  // namespace tarnel::platform
