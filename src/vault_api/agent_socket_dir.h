#pragma once

// The directory the session agent and its clients share, and its socket "agent.sock" in it.
// Only the user may reach the socket: the directory must be a real directory of the user's
// with no permission for anyone else, and it is never taken from a shared temporary directory.

#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/files.h"
#include "vault_api/io_error.h"

namespace tarnel::vault {

inline constexpr std::string_view kAgentSocketName = "agent.sock";
// Held by the serving agent for its whole life: one agent per directory.
inline constexpr std::string_view kAgentLockName = "agent.lock";
// Held by a client while it starts an agent, so that clients start one at a time.
inline constexpr std::string_view kAgentStartLockName = "start.lock";

// TARNEL_SESSION_AGENT_DIR as it is, else $XDG_RUNTIME_DIR/tarnel (each counts when set to
// non-empty UTF-8). Without either, NotFound: no place is private enough to guess.
[[nodiscard]] IoOutcome<std::string> socket_dir(
    const platform::Environment& env = platform::process_environment());
// name in dir.
std::string agent_dir_entry(const std::string& dir, std::string_view name);
// The socket in dir; InvalidInput when the path is too long for a socket address.
[[nodiscard]] IoOutcome<std::string> agent_socket_path(const std::string& dir);

// What is at path itself (a link is not followed); a link or anything but a directory is
// refused.
[[nodiscard]] IoOutcome<platform::FileInfo> socket_dir_metadata(const std::string& path);
// The directory at path is the effective user's and closed to group and others.
[[nodiscard]] IoOutcome<void> validate_socket_dir(const std::string& path);
// Makes the directory at path (0700, with its missing parents) unless it is there, then
// enforces its type, owner and mode 0700.
[[nodiscard]] IoOutcome<void> prepare_socket_dir(const std::string& path);
// Whether an agent could bind its socket at path: nothing is there, or a socket (live or
// stale). A link is PermissionDenied, anything else AlreadyExists; an agent refuses both, so a
// client does not start one to wait for.
[[nodiscard]] IoOutcome<void> check_socket_path(const std::string& path);

}  // namespace tarnel::vault
