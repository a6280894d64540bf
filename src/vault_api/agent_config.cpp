/*
 * Builds the agent's configuration in layers: the defaults of AgentConfig, then the lines of one
 * file, then two environment variables, each layer writing only the settings it holds a usable
 * value for. Loading finds the path, reads the file with a size limit, checks that the whole text
 * is UTF-8 and only then goes through its lines. File and environment values both end in
 * parse_bool, so they accept the same words. Problems with the file become notes to the caller's
 * function and do not stop the load.
 */
#include "vault_api/agent_config.h"

#include <cerrno>
#include <span>

#include "page_api/secure_string.h"
#include "platform/files.h"
#include "vault_api/agent_environment.h"
#include "vault_api/agent_log.h"
#include "vault_api/white_space.h"

namespace tarnel::vault {

namespace {

// A configuration file is a few lines; anything far larger is not one, and is not read into
// the agent's memory.
constexpr size_t kMaxConfigFile = size_t{1} << 20;

std::string_view trim(std::string_view text) {
  return trim_unicode_white_space(text);
}

// Takes off every leading and trailing c, paired or not: with a double quote as c, both ""on" and
// "on" come out as on. Text made only of c becomes empty.
std::string_view strip_all(std::string_view text, char c) {
  while (!text.empty() && text.front() == c)
    text.remove_prefix(1);
  while (!text.empty() && text.back() == c)
    text.remove_suffix(1);
  return text;
}

bool is_utf8(std::string_view text) {
  return page_api::is_utf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The setting a key names, or null for a key this agent does not know.
bool* setting_of(AgentConfig& config, std::string_view key) {
  // Two keys share one field, so when a file holds both, the later line wins.
  if (key == "agent.prevent_sleep" || key == "agent.suspend_inhibit") return &config.prevent_sleep;
  if (key == "agent.terminate_on_suspend") return &config.terminate_on_suspend;
  return nullptr;
}

// Applies each usable line of the file's text to config; a note for each line it skips.
void apply_file(std::string_view text, AgentConfig& config,
                const std::function<void(size_t, std::string_view)>& skipped) {
  // Counts blank lines, comments and section lines too, so that the number in a note is the line's
  // place in the file.
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline gives npos; the whole rest is then taken off, which ends the
    // loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The comment is cut before quotes are looked at, so a "#" inside quotes ends the value as
    // well. Without a "#", find gives npos and the line stays whole.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty() || line.front() == '[') continue;
    // "=" is preferred wherever it stands, and ":" is tried only when the line has none: "a:b=on"
    // has the key "a:b".
    size_t split = line.find('=');
    if (split == std::string_view::npos) split = line.find(':');
    if (split == std::string_view::npos) {
      skipped(number, "not a key and a value");
      continue;
    }
    const std::string_view key = trim(line.substr(0, split));
    const std::string_view value = strip_all(strip_all(trim(line.substr(split + 1)), '"'), '\'');
    // The key first: a line this agent does not know is noted without its value, which might
    // be anything the user put there by mistake.
    bool* setting = setting_of(config, key);
    if (setting == nullptr) {
      skipped(number, "unknown key " + std::string(key));
      continue;
    }
    auto parsed = parse_bool(value);
    if (!parsed) {
      skipped(number, parsed.error().text);
      continue;
    }
    // An empty inner optional means the value was empty, as in "agent.prevent_sleep =", while a
    // word that is not a boolean took the error branch above.
    if (!*parsed) {
      skipped(number, "no value");
      continue;
    }
    *setting = **parsed;
  }
}

void apply_variable(const platform::Environment& env, const char* name, bool& setting) {
  auto value = text_variable(env, name);
  if (!value) return;
  // An unset, empty or invalid variable leaves the setting as the file or the default made it.
  auto parsed = parse_bool(*value);
  if (parsed && *parsed) setting = **parsed;
}

}  // namespace

std::optional<std::string> agent_config_path(const platform::Environment& env) {
  if (auto named = path_variable(env, "TARNEL_AGENT_CONFIG")) return named;
  if (auto named = path_variable(env, "TARNEL_CONFIG")) return named;
  // HOME is taken from the environment alone here, without the fallback to the user database that
  // home_directory has.
  auto base = xdg_base_directory(env, "XDG_CONFIG_HOME", ".config", path_variable(env, "HOME"));
  if (!base) return std::nullopt;
  if (base->back() != '/') *base += '/';
  *base += "tarnel/config.toml";
  return base;
}

IoOutcome<std::optional<bool>> parse_bool(std::string_view text) {
  std::string word(trim(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word.empty()) return std::optional<bool>();
  for (std::string_view yes : {"1", "on", "yes", "true", "enabled"}) {
    if (word == yes) return std::optional<bool>(true);
  }
  for (std::string_view no : {"0", "no", "off", "false", "disabled"}) {
    if (word == no) return std::optional<bool>(false);
  }
  return std::unexpected(IoError::invalid_data("invalid boolean value: " + word));
}

AgentConfig AgentConfig::load(const platform::Environment& env, const ConfigNotes& notes) {
  AgentConfig config;
  if (auto path = agent_config_path(env)) {
    auto text = platform::read_regular_file(path->c_str(), kMaxConfigFile);
    if (!text) {
      // A missing file is the usual case and says nothing.
      if (text.error() != ENOENT) {
        const std::string reason = text.error() == platform::kNotRegularFile ? "not a regular file"
                                   : text.error() == EFBIG                   ? "file too large"
                                                           : IoError::from_errno(text.error()).text;
        notes("agent config " + *path + " not read: " + reason);
      }
    } else if (!is_utf8(*text)) {
      notes("agent config " + *path + " not read: not UTF-8");
    } else {
      apply_file(*text, config, [&](size_t line, std::string_view why) {
        notes("agent config " + *path + " line " + std::to_string(line) +
              " skipped: " + std::string(why));
      });
    }
  }
  // The variables come after the file, and also when the file was missing or refused, so they win
  // over it in every case.
  apply_variable(env, "TARNEL_AGENT_PREVENT_SLEEP", config.prevent_sleep);
  apply_variable(env, "TARNEL_AGENT_TERMINATE_ON_SUSPEND", config.terminate_on_suspend);
  return config;
}

AgentConfig AgentConfig::load() {
  return load(platform::process_environment(),
              [](std::string_view note) { log_agent_event(note); });
}

}  // namespace tarnel::vault
