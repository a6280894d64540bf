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

}  // namespace tarnel::platform
