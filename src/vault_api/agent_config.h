#pragma once

// The session agent's two settings, from its configuration file and the environment.
//
// The file is line-based (not TOML, though it is named config.toml): "key = value" or
// "key: value", "#" starts a comment, "[section]" lines are ignored, and keys carry their full
// dotted names. Values are boolean words. A line that cannot be used is skipped and logged, and
// the lines after it still count.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "vault_api/io_error.h"

namespace tarnel::vault {

// Receives the configuration reader's notes on lines it skipped.
using ConfigNotes = std::function<void(std::string_view)>;

struct AgentConfig {
  // Keep the machine from idle sleep while secret work is registered.
  bool prevent_sleep = true;
  // Terminate the registered processes when the machine goes to sleep.
  bool terminate_on_suspend = true;

  // The defaults, then the file, then TARNEL_AGENT_PREVENT_SLEEP and
  // TARNEL_AGENT_TERMINATE_ON_SUSPEND. Never fails: file problems leave the defaults, invalid
  // environment values are ignored; what was skipped in the file goes to the agent's log.
  static AgentConfig load();
  // The same over env, with the notes handed to notes.
  static AgentConfig load(const platform::Environment& env, const ConfigNotes& notes);

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// The configuration file: TARNEL_AGENT_CONFIG, else TARNEL_CONFIG, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/tarnel/config.toml; none without any of them.
std::optional<std::string> agent_config_path(
    const platform::Environment& env = platform::process_environment());

// A boolean word, after trimming white space and lower-casing ASCII: "1", "on", "yes", "true",
// "enabled" or "0", "no", "off", "false", "disabled"; none for the empty text; otherwise
// InvalidData "invalid boolean value: {the trimmed, lower-cased text}".
[[nodiscard]] IoOutcome<std::optional<bool>> parse_bool(std::string_view text);

}  // namespace tarnel::vault
