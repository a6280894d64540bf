#pragma once

// Files the commands write themselves: a private key text, a salvaged tarnel. Each is a new
// file of mode 0600 that appears whole or not at all, and never replaces anything.

#include <cstdint>
#include <span>
#include <string>

#include "library.h"

namespace tarnel::tool {

// Writes all of bytes to fd, going on after short writes and interruptions; name is the
// file's name in the failure.
Status write_all(int fd, std::span<const uint8_t> bytes, const std::string& name);

// Writes bytes to a temporary file beside path (0600), syncs it, links it in at path only if
// nothing is there, and syncs the directory. On failure nothing is left behind.
Status write_new_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace tarnel::tool
