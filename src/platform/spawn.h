#pragma once

// Starting a program as a background process that the caller does not wait for.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tarnel::platform {

// Starts the program at path with args (the first is its name) and exactly the environment
// entries env ("NAME=value"), in a session of its own, with the default signal actions, its
// standard streams on the null device and no other descriptor of the caller open. Its process
// id, or the error that kept it from starting.
[[nodiscard]] IoResult<int32_t> spawn_background(const std::string& path,
                                                 std::span<const std::string> args,
                                                 std::span<const std::string> env);

// Collects the exit status of the child pid if it has ended, so that it does not linger as a
// zombie: whether it had (a pid that is not a child of ours counts as ended).
bool reap_if_exited(int32_t pid) noexcept;

// The running process's environment, one "NAME=value" entry each.
std::vector<std::string> environment_entries();

}  // namespace tarnel::platform
