// tarnel agent status|stop: the per-user session agent that caches unlocked keys.
#include <string>
#include <string_view>
#include <utility>

#include "command.h"
#include "messages.h"
#include "progress.h"

namespace tarnel::tool {
namespace {

// What one cache entry is, named as the user knows it: by the tarnel's or the vault's path.
// Key bytes are never fetched to list them.
std::pair<std::string, std::string> describe(const proto::AgentEntry& entry) {
  // An entry's name begins with one of these prefixes to tell its kind; a name without one is an
  // ordinary tarnel key. The prefix is cut off before the rest is shown.
  static constexpr std::string_view kUnlock = "vault-unlock:";
  static constexpr std::string_view kOwner = "owner-signing:";
  static constexpr std::string_view kReadOnly = "read-only:";
  std::string_view name = entry.name();
  if (name.starts_with(kUnlock))
    return {"vault password", std::string(name.substr(kUnlock.size()))};
  if (name.starts_with(kOwner)) {
    name.remove_prefix(kOwner.size());
    // What follows the owner prefix is the vault's path, a NUL and the owner, so "/v", NUL, "work"
    // is shown as "work of /v". The string_view carries its length, so the NUL does not end it.
    // Without a NUL the whole rest is shown.
    const size_t nul = name.find('\0');
    if (nul == std::string_view::npos) return {"owner key", std::string(name)};
    return {"owner key",
            std::string(name.substr(nul + 1)) + " of " + std::string(name.substr(0, nul))};
  }
  std::string kind = "tarnel key";
  if (name.starts_with(kReadOnly)) {
    kind = "tarnel key (read-only)";
    name.remove_prefix(kReadOnly.size());
  }
  // The path is preferred as the name the user knows. Without one the entry's own name is used,
  // already stripped of the read-only prefix.
  return {kind, entry.path().empty() ? "tarnel " + std::string(name) : entry.path()};
}

// Asks for the cache only when an agent runs, but reports the log destination either way. Output
// is written as it goes, so a failure in a later step leaves the earlier lines printed.
Status run_agent_status(Context& context, const Args&) {
  const bool running = vault_is_running();
  std::fprintf(context.out, "agent: %s\n", running ? "running" : "not running");
  if (running) {
    auto listed = required(vault_agent_list());
    if (!listed) return std::unexpected(listed.error());
    auto entries = parse_message<proto::AgentEntryList>(*listed);
    if (!entries) return std::unexpected(entries.error());
    std::fprintf(context.out, "cached: %d\n", entries->entries_size());
    for (const proto::AgentEntry& entry : entries->entries()) {
      const auto [kind, name] = describe(entry);
      // The division is done in floating point so that fractions of a second survive: 90500
      // milliseconds become 90.5 seconds. An unknown time is said to be unknown and not shown as
      // zero.
      const std::string left =
          entry.time_left_known()
              ? format_duration(static_cast<double>(entry.milliseconds_left()) / 1000) + " left"
              : "time left unknown";
      // The column is 22 wide because the longest kind, "tarnel key (read-only)", has exactly 22
      // characters.
      std::fprintf(context.out, "  %-22s %s (%s)\n", kind.c_str(), name.c_str(), left.c_str());
    }
  }
  auto log = required(vault_agent_log_destination());
  if (!log) return std::unexpected(log.error());
  std::fprintf(context.out, "log: %.*s\n", static_cast<int>(log->text().size()),
               log->text().empty() ? "(none)" : log->text().data());
  if (log->text().empty()) std::fprintf(context.out, "\n");
  return {};
}

Status run_agent_stop(Context& context, const Args&) {
  // Must be read before the stop, since afterwards it could no longer tell which message applies.
  // The stop is requested in both cases, and finding no agent counts as success.
  const bool was_running = vault_is_running();
  if (!vault_agent_stop()) return library_failure();
  std::fprintf(context.out, "%s\n",
               was_running ? "agent stopped; its cache is empty" : "no agent was running");
  return {};
}

// The designated initializers must follow the order in which Command declares its members. Members
// left out, such as the help text of "agent stop", keep their defaults.
const Command kCommands[] = {
    {.name = "agent status",
     .summary = "whether the session agent runs, and what it caches",
     .help = "The agent keeps unlocked keys in memory for a while, so that tarnels reopen\n"
             "without asking; it forgets them when the machine sleeps. Lists each cached entry\n"
             "by kind (tarnel key, vault password, owner key), the tarnel or vault it is for\n"
             "and the time it has left (each use renews it; time spent asleep does not count);\n"
             "never a key. --ttl on the commands that leave keys there sets how long. An agent\n"
             "started by an earlier version does not tell the time left.\n",
     .max_args = 0,
     .run = run_agent_status,
     .order = 90},
    {.name = "agent stop",
     .summary = "empty the session agent's cache and end it",
     .max_args = 0,
     .run = run_agent_stop,
     .order = 91},
};
// Constructing this object during static initialization hands the table over, so nothing here
// calls it by name. It has to stay below kCommands, because objects in one source file are
// initialized from top to bottom.
const RegisterCommands registered{kCommands};

}  // namespace
}  // namespace tarnel::tool
