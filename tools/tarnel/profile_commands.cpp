// tarnel profile ls|show|email|rotate: the user's own keys in the vault, their e-mail
// addresses and their generations.
#include <cstdint>
#include <ctime>

#include "messages.h"
#include "vault_session.h"

namespace tarnel::tool {
namespace {

// Whole seconds are kept and the milliseconds dropped: 1700000000123 gives "2023-11-14 22:13:20
// UTC". With a four-digit year the text is 23 characters, the width of the "created" column in
// print_history().
std::string utc_time(uint64_t unix_ms) {
  const auto seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return "-";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// There are three outcomes: a failure, no address, or the address. Absence is a flag inside a
// valid message here, so unlike in stat_entry() a null buffer is always a failure.
Result<std::optional<std::string>> profile_email(VaultDirectoryHandle* vault,
                                                 const std::string& name) {
  auto buffer = required(vault_directory_profile_email(vault, bytes_of(name), name.size()));
  if (!buffer) return std::unexpected(buffer.error());
  auto message = parse_message<proto::OptionalString>(*buffer);
  if (!message) return std::unexpected(message.error());
  if (!message->present()) return std::optional<std::string>();
  return std::optional<std::string>(message->value());
}

// The code of a generation's key, as `key fingerprint` and `profile ls` print it (the history's
// stored fingerprint is a different digest of the key); "-" when the vault keeps no copy of it.
Result<std::string> generation_code(VaultDirectoryHandle* vault, const std::string& name,
                                    uint32_t generation) {
  // The message carries 32 bits but the export takes 16. Without this test the cast would turn
  // 65537 into 1 and show another generation's code.
  if (generation > UINT16_MAX) return std::string("-");
  ContactKeyPtr key(vault_directory_load_private_key_generation(vault, bytes_of(name), name.size(),
                                                                static_cast<uint16_t>(generation)));
  // No key gives a dash rather than a failure, so print_history() goes on to the next row; a
  // failure of pair_code() does end the listing.
  if (!key) return std::string("-");
  return pair_code(key.get());
}

// Prints the table for both run_show() and run_rotate(). The history is parsed before the heading
// goes out, so a malformed message prints nothing here; a code that fails later leaves the earlier
// rows printed.
Status print_history(Context& context, VaultDirectoryHandle* vault, const std::string& name,
                     const Buffer& history) {
  auto message = parse_message<proto::ProfileHistory>(history);
  if (!message) return std::unexpected(message.error());
  const uint32_t current = message->current_generation();
  std::fprintf(context.out, "%-4s %-11s %-24s %-23s %s\n", "gen", "status", "code", "created",
               "retired");
  for (const proto::ProfileGeneration& g : message->generations()) {
    auto code = generation_code(vault, name, g.generation());
    if (!code) return std::unexpected(code.error());
    // The strings utc_time() returns are temporaries that live until the end of this full
    // expression, so their c_str() pointers hold through the call. Pointers stored in variables
    // beforehand would dangle.
    std::fprintf(context.out, "%-4u %-11s %-24s %-23s %s%s\n", g.generation(), g.status().c_str(),
                 code->c_str(), utc_time(g.created_at_ms()).c_str(),
                 g.retired() ? utc_time(g.retired_at_ms()).c_str() : "-",
                 g.generation() == current ? "  (current)" : "");
  }
  return {};
}

// Prints each row as soon as its key, code and address are known, so the first profile that fails
// ends the listing with the earlier rows already out. A missing address is an empty column, not a
// failure.
Status run_ls(Context& context, const Args&) {
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto names = required(vault_directory_list_private_key_names(vault->get()));
  if (!names) return std::unexpected(names.error());
  auto list = parse_message<proto::StringList>(*names);
  if (!list) return std::unexpected(list.error());
  for (const std::string& name : list->items()) {
    auto key = load_profile_key(vault->get(), name);
    if (!key) return std::unexpected(key.error());
    auto code = pair_code(key->get());
    if (!code) return std::unexpected(code.error());
    auto email = profile_email(vault->get(), name);
    if (!email) return std::unexpected(email.error());
    std::fprintf(context.out, "%-24s %s  %s\n", name.c_str(), code->c_str(),
                 email->value_or("").c_str());
  }
  return {};
}

Status run_show(Context& context, const Args& args) {
  const std::string& name = args.arg(0);
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  // The key itself is not used: loading it makes a name that cannot be loaded fail before anything
  // is printed.
  if (auto key = load_profile_key(vault->get(), name); !key) return std::unexpected(key.error());
  auto email = profile_email(vault->get(), name);
  if (!email) return std::unexpected(email.error());
  std::fprintf(context.out, "profile: %s\ne-mail:  %s\n\n", name.c_str(),
               email->value_or("(none)").c_str());
  auto history =
      required(vault_directory_list_profile_generations(vault->get(), bytes_of(name), name.size()));
  if (!history) return std::unexpected(history.error());
  return print_history(context, vault->get(), name, *history);
}

// One argument shows the address, two set it. Showing treats a missing address as a failure, where
// run_show() prints "(none)", so a script gets either an address or a failed command.
Status run_email(Context& context, const Args& args) {
  const std::string& name = args.arg(0);
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  if (auto key = load_profile_key(vault->get(), name); !key) return std::unexpected(key.error());
  if (args.count() == 1) {
    auto email = profile_email(vault->get(), name);
    if (!email) return std::unexpected(email.error());
    if (!*email) return failed("profile " + name + " has no e-mail address");
    std::fprintf(context.out, "%s\n", (*email)->c_str());
    return {};
  }
  const std::string& email = args.arg(1);
  // This checks the form only: "a@b" passes, while "", "ab" and "a b@c" are refused. Refusing line
  // breaks also keeps the address on the single line that the show form prints.
  if (email.empty() || email.find('@') == std::string::npos ||
      email.find_first_of(" \t\r\n") != std::string::npos) {
    return wrong_call("\"" + email + "\" is not an e-mail address");
  }
  if (!vault_directory_store_profile_email(vault->get(), bytes_of(name), name.size(),
                                           bytes_of(email), email.size())) {
    return library_failure();
  }
  if (!context.quiet) std::fprintf(context.out, "e-mail of %s: %s\n", name.c_str(), email.c_str());
  return {};
}

// The export returns the history to print, so no second query is needed. The rotation has been
// made before anything is printed, so a failure in print_history() does not mean the old key is
// still current.
Status run_rotate(Context& context, const Args& args) {
  const std::string& name = args.arg(0);
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  if (auto key = load_profile_key(vault->get(), name); !key) return std::unexpected(key.error());
  auto history =
      required(vault_directory_rotate_private_key(vault->get(), bytes_of(name), name.size()));
  if (!history) return std::unexpected(history.error());
  std::fprintf(context.out,
               "rotated the key of profile %s; share its new public key "
               "(tarnel key export %s)\n\n",
               name.c_str(), name.c_str());
  return print_history(context, vault->get(), name, *history);
}

// The commands that take a PROFILE read args.arg(0) without checking the count and rely on
// min_args being 1. Fields left out keep the defaults of Command, and the designated initializers
// must follow its declaration order.
constexpr Command kProfileCommands[] = {
    {.name = "profile ls",
     .summary = "list the profiles of the vault with their codes and e-mail addresses",
     .min_args = 0,
     .max_args = 0,
     .run = run_ls,
     .order = 70},
    {.name = "profile show",
     .synopsis = "PROFILE",
     .summary = "show a profile's e-mail address and key generations",
     .help = "Lists every generation of the profile's key: its status (active, retired or\n"
             "compromised), fingerprint code, when it was made and when it was retired.\n",
     .min_args = 1,
     .max_args = 1,
     .run = run_show,
     .order = 71},
    {.name = "profile email",
     .synopsis = "PROFILE [ADDRESS]",
     .summary = "show or set a profile's e-mail address",
     .min_args = 1,
     .max_args = 2,
     .run = run_email,
     .order = 72},
    {.name = "profile rotate",
     .synopsis = "PROFILE",
     .summary = "replace a profile's keys by a new generation",
     .help =
         "Makes a new contact key pair and owner signing key the profile's current ones and\n"
         "retires the active generation; older generations stay in the vault, so that what was\n"
         "made for them can still be opened. Contacts need the new public key.\n",
     .min_args = 1,
     .max_args = 1,
     .run = run_rotate,
     .order = 73},
};
// Nothing uses this object by name: constructing it hands the table over. The table is constexpr,
// so it is ready before this initializer runs.
const RegisterCommands registered{kProfileCommands};

}  // namespace
}  // namespace tarnel::tool
