#pragma once

// The session agent's event log: one line per event, "{milliseconds since the epoch}\t{text}\n",
// appended to a file of the user's. Events name what the agent did (start, cache hits and
// misses, registrations, sleep), never a key or a password: callers pass no secret here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/environment.h"

namespace tarnel::vault {

// The log file when TARNEL_SESSION_AGENT_LOG names none:
// ${XDG_STATE_HOME:-$HOME/.local/state}/tarnel/agent.log. None without a home directory.
std::optional<std::string> fallback_log_path(
    const platform::Environment& env = platform::process_environment());
// TARNEL_SESSION_AGENT_LOG, else the fallback log file.
std::optional<std::string> agent_log_path(
    const platform::Environment& env = platform::process_environment());
// Where the log goes, as the C interface reports it: the log file's path (empty without one).
std::string agent_log_destination(
    const platform::Environment& env = platform::process_environment());

// Appends the line of text at unix_ms to the file at path. The file's directory is made (0700)
// when missing, and must belong to the user; the file is opened not through a link, and made
// 0600. Every failure is swallowed: the event is lost.
void write_file_log(const std::string& path, std::string_view text, uint64_t unix_ms) noexcept;

// Logs one event; never fails. Safe from any thread: each event opens, appends and closes.
void log_agent_event(std::string_view text,
                     const platform::Environment& env = platform::process_environment(),
                     const platform::Clock& clock = platform::system_clock()) noexcept;

}  // namespace tarnel::vault
