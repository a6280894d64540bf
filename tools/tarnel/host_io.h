#pragma once

// Host file access the commands need beyond the library: reading a container into memory
// (for the in-memory exports) and writing one durably.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "library.h"

namespace tarnel::tool {

// The whole regular file at path. Refuses FIFOs, sockets, devices and directories without
// blocking on them.
Result<std::vector<uint8_t>> read_host_file(const std::string& path);

// Writes bytes under a temporary name beside path (mode 0600, or the replaced file's mode),
// syncs it, then puts it at path and syncs the directory: without replace only when path is
// free (nothing is overwritten), with replace over the file that is there.
Status write_host_file_atomically(const std::string& path, std::span<const uint8_t> bytes,
                                  bool replace);

// The text of errno.
std::string system_error(int err);

}  // namespace tarnel::tool
