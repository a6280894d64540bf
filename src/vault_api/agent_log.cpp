#include "vault_api/agent_log.h"

#include <span>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "vault_api/agent_environment.h"

namespace tarnel::vault {

namespace {

constexpr uint32_t kLogDirectoryMode = 0700;
constexpr uint32_t kLogFileMode = 0600;

// The event as one line: names in it come from clients, so a newline, a NUL or any other
// control character is written as an escape, and so is the backslash that starts one.
void append_escaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\\':
        line += "\\\\";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      case 0:
        line += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          line += "\\x";
          line += kHex[byte >> 4];
          line += kHex[byte & 0xf];
        } else {
          line += c;
        }
    }
  }
}

}  // namespace

std::optional<std::string> fallback_log_path(const platform::Environment& env) {
  auto state = xdg_base_directory(env, "XDG_STATE_HOME", ".local/state", home_directory(env));
  if (!state) return std::nullopt;
  if (state->back() != '/') *state += '/';
  *state += "tarnel/agent.log";
  return state;
}

std::optional<std::string> agent_log_path(const platform::Environment& env) {
  if (auto named = path_variable(env, "TARNEL_SESSION_AGENT_LOG")) return named;
  return fallback_log_path(env);
}

std::string agent_log_destination(const platform::Environment& env) {
  return agent_log_path(env).value_or(std::string());
}

void write_file_log(const std::string& path, std::string_view text, uint64_t unix_ms) noexcept {
  try {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return;
    if (slash != std::string::npos)
      (void)platform::make_directories(directory.c_str(), kLogDirectoryMode);
    // The file is opened relative to the directory that was checked, so that the directory
    // cannot be swapped between the check and the open.
    auto dir = platform::open_directory(platform::kCurrentDirectory, directory.c_str(), true);
    if (!dir) return;
    auto info = platform::file_info(dir->get());
    if (!info || info->owner != platform::effective_user_id()) return;
    auto file = platform::open_for_append(dir->get(), name.c_str(), kLogFileMode);
    if (!file) return;
    // A file another user put there (the directory may be open to others) is not written to.
    auto file_owner = platform::file_info(file->get());
    if (!file_owner || file_owner->owner != platform::effective_user_id()) return;
    std::string line = std::to_string(unix_ms);
    line.reserve(line.size() + text.size() + 2);
    line += '\t';
    append_escaped(line, text);
    line += '\n';
    (void)platform::write_all(
        file->get(), std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  } catch (...) {
    // Out of memory: the event is lost, as any other failure loses it.
  }
}

void log_agent_event(std::string_view text, const platform::Environment& env,
                     const platform::Clock& clock) noexcept {
  try {
    if (auto path = agent_log_path(env)) write_file_log(*path, text, clock.unix_ms());
  } catch (...) {
  }
}

}  // namespace tarnel::vault
