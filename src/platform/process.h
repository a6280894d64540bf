#pragma once

// Facts about the running process that files made by it record.

#include <cstdint>
#include <optional>
#include <string>

namespace tarnel::platform {

uint64_t process_id() noexcept;
uint32_t effective_user_id() noexcept;
// The file-mode creation mask, read without changing it (umask(2) can only set it, which would
// race with other threads creating files); nullopt when the kernel does not tell.
std::optional<uint32_t> creation_mask();
// Whether files made in the directory take their permissions from its default ACL instead of
// the creation mask; true also when the host cannot tell.
bool has_default_acl(int dir_fd) noexcept;
// How many descriptors the process may have open (the soft limit); nullopt when unlimited or
// not known.
std::optional<uint64_t> open_file_limit() noexcept;
// Grows the process's descriptor table to hold at least count descriptors (within the open-file
// limit), so that opening them later does not grow it. The kernel grows a table shared by
// several threads only after a grace period, during which every thread that opens a file
// waits, once for each doubling; grown before threads start, it is one wait or none. Best
// effort: any failure leaves the table as it was.
void reserve_descriptors(int any_fd, uint64_t count) noexcept;
// The path of the running program, when the kernel tells it.
std::optional<std::string> executable_path();

// For a process that holds keys in memory: no core dump, and no other process of the same
// user may attach to it or read its memory (/proc/PID/mem). 0, or the errno of the failed step.
[[nodiscard]] int keep_memory_private() noexcept;

// A write past RLIMIT_FSIZE then fails with EFBIG, which the caller reports, instead of the
// process being killed without a word by SIGXFSZ.
void ignore_file_size_limit_signal() noexcept;

}  // namespace tarnel::platform
