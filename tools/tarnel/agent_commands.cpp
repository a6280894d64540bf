// tarnel agent status|stop: the per-user session agent that caches unlocked keys.
#include "command.h"
#include "messages.h"

namespace tarnel::tool {
namespace {

Status run_agent_status(Context& context, const Args&) {
  const bool running = vault_is_running();
  std::fprintf(context.out, "agent: %s\n", running ? "running" : "not running");
  if (running) {
    auto listed = required(vault_agent_list());
    if (!listed) return std::unexpected(listed.error());
    auto entries = parse_message<proto::AgentEntryList>(*listed);
    if (!entries) return std::unexpected(entries.error());
    size_t keys = 0, vault_entries = 0;
    for (const proto::AgentEntry& entry : entries->entries()) {
      const std::string_view name = entry.name();
      if (name.starts_with("vault-unlock:") || name.starts_with("owner-signing:")) {
        ++vault_entries;
      } else {
        ++keys;
      }
    }
    std::fprintf(context.out, "cached tarnel keys: %zu\n", keys);
    std::fprintf(context.out, "cached vault entries: %zu\n", vault_entries);
  }
  auto log = required(vault_agent_log_destination());
  if (!log) return std::unexpected(log.error());
  std::fprintf(context.out, "log: %.*s\n", static_cast<int>(log->text().size()),
               log->text().empty() ? "(none)" : log->text().data());
  if (log->text().empty()) std::fprintf(context.out, "\n");
  return {};
}

Status run_agent_stop(Context& context, const Args&) {
  const bool was_running = vault_is_running();
  if (!vault_agent_stop()) return library_failure();
  std::fprintf(context.out, "%s\n",
               was_running ? "agent stopped; its cache is empty" : "no agent was running");
  return {};
}

const Command kCommands[] = {
    {.name = "agent status",
     .summary = "whether the session agent runs, and what it caches",
     .help = "The agent keeps unlocked keys in memory for a while, so that tarnels reopen\n"
             "without asking; it forgets them when the machine sleeps.\n",
     .max_args = 0,
     .run = run_agent_status,
     .order = 90},
    {.name = "agent stop",
     .summary = "empty the session agent's cache and end it",
     .max_args = 0,
     .run = run_agent_stop,
     .order = 91},
};
const RegisterCommands registered{kCommands};

}  // namespace
}  // namespace tarnel::tool
