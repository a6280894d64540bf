#pragma once

// Host file access the commands need beyond the library: reading a container into memory,
// for the in-memory exports.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "library.h"

namespace tarnel::tool {

// The whole regular file at path. Refuses FIFOs, sockets, devices and directories without
// blocking on them.
Result<std::vector<uint8_t>> read_host_file(const std::string& path);

// The text of errno.
std::string system_error(int err);

}  // namespace tarnel::tool
