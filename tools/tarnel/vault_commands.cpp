// tarnel vault init|unlock|status|passwd|backup|restore|replace: the user's default vault.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>

#include "command.h"
#include "messages.h"
#include "secret_text.h"
#include "vault_access.h"

namespace tarnel::tool {
namespace {

// Makes a new vault (or, with replace, a fresh one in place of the old) and leaves it
// unlocked in the agent.
Status make_vault(Context& context, bool replace) {
  auto container = default_vault_path();
  if (!container) return std::unexpected(container.error());
  // Without this check, init on an existing vault would simply open it whenever the typed password
  // matched, and then report it as created. It also comes before the prompt, so the user is not
  // asked for a password in vain.
  if (!replace && vault_exists(*container)) {
    return failed("a vault already exists at " + *container +
                  "; `tarnel vault replace --yes` starts afresh");
  }
  auto password = context.vault_password("New vault password: ", PasswordUse::New);
  if (!password) return std::unexpected(password.error());
  VaultDirectoryPtr vault(
      replace ? vault_directory_replace_default(password->data(), password->size())
              : vault_directory_open_or_create_default(password->data(), password->size()));
  if (!vault) return library_failure();
  // The vault handle has to be open here, because the owner signing key is loaded through it
  // before being handed to the agent. The result is held back until the success line is printed:
  // the vault exists whether or not caching worked.
  const auto remembered = remember_unlocked_vault(
      vault.get(), *container, *password, context.ttl_seconds.value_or(kVaultUnlockSeconds));
  std::fprintf(context.out, "%s vault at %s\n", replace ? "replaced the" : "created a",
               container->c_str());
  warn_if_not_remembered(context, remembered);
  return {};
}

Status run_init(Context& context, const Args&) {
  return make_vault(context, false);
}

constexpr OptionSpec kReplaceOptions[] = {{"yes", false, 0}};

Status run_replace(Context& context, const Args& args) {
  // Checked before make_vault, so a call without --yes neither prompts nor touches the vault.
  if (!args.flag("yes")) {
    return wrong_call("replacing the vault loses every record in it; pass --yes to do it");
  }
  return make_vault(context, true);
}

Status run_unlock(Context& context, const Args&) {
  // open_default_vault writes this on both of its successful paths: true when the agent's secret
  // opened the vault, otherwise the outcome of caching. After a successful open, an inner false
  // therefore means that the scope is off.
  Result<bool> remembered = false;
  auto vault = open_default_vault(context, &remembered);
  if (!vault) return std::unexpected(vault.error());
  // Keeping the vault unlocked is this command's whole job: not doing it is a failure.
  if (!remembered) return std::unexpected(remembered.error());
  if (!*remembered) {
    return failed(
        "the auto-open scope is off, so nothing is remembered; `tarnel vault scope vault` "
        "lets the session agent keep the vault unlocked");
  }
  // The agent already held it: --ttl gives what it holds the new lifetime.
  if (context.ttl_seconds) {
    // This matters when the cached secret opened the vault, since that path stores nothing. With
    // ttl_seconds at 3600, the items are put again for 3600 seconds. If the password was asked,
    // they were already cached with that value and this repeats it.
    auto container = default_vault_path();
    if (!container) return std::unexpected(container.error());
    return renew_vault_in_agent(*container, *context.ttl_seconds);
  }
  return {};
}

// Whether the agent holds the vault's owner key, asked from its listing: fetching the key
// would renew its time in the agent only to print yes or no.
bool agent_holds_owner_key(const std::string& container) {
  if (vault_platform_disabled() || !vault_is_running()) return false;
  // The agent names the vault by its real directory and file name.
  const size_t slash = container.rfind('/');
  // The slash is kept in the directory part, so "/v" gives "/" and not an empty string, which
  // realpath would reject.
  const std::string dir = slash == std::string::npos ? "." : container.substr(0, slash + 1);
  // With a null second argument realpath allocates the result, which has to be freed. It is copied
  // into name first, so the free below comes before any later return.
  char* real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string name = std::string("owner-signing:") + real;
  std::free(real);
  // realpath drops a trailing slash except for the root: "/home/u/" comes back as "/home/u" and
  // needs one added, while "/" already ends in it.
  if (name.back() != '/') name += '/';
  // For a path without a slash, npos + 1 wraps to 0 and the whole string is taken as the file
  // name.
  name += container.substr(slash + 1);
  // Appended as a single char so that the NUL becomes part of the string. The comparison below
  // goes by length and does not stop at it.
  name += '\0';
  name += "default";
  Buffer listed(vault_agent_list());
  // A listing that cannot be fetched or parsed is reported as not held, so status prints "no" here
  // instead of failing.
  if (!listed) return false;
  auto entries = parse_message<proto::AgentEntryList>(listed);
  if (!entries) return false;
  return std::any_of(entries->entries().begin(), entries->entries().end(),
                     [&](const proto::AgentEntry& entry) { return entry.name() == name; });
}

Status run_status(Context& context, const Args&) {
  auto directory = required(vault_default_directory());
  if (!directory) return std::unexpected(directory.error());
  auto container = default_vault_path();
  if (!container) return std::unexpected(container.error());
  std::FILE* out = context.out;
  // The text is printed with an explicit length, so it need not end in a NUL.
  std::fprintf(out, "vault directory: %.*s\n", static_cast<int>(directory->text().size()),
               directory->text().data());
  struct stat st;
  // lstat is called directly because the size and mode are printed too; for a symlink they are
  // those of the link itself. A missing vault is a valid answer, so the command still succeeds.
  if (lstat(container->c_str(), &st) != 0) {
    std::fprintf(out, "vault: none (run `tarnel vault init`)\n");
    return {};
  }
  // The mask removes the file type bits and keeps the permission, set-id and sticky bits: a
  // regular file with st_mode 0100600 is shown as 0600.
  std::fprintf(out, "vault: %s (%" PRIu64 " bytes, mode %04o)\n", container->c_str(),
               static_cast<uint64_t>(st.st_size), static_cast<unsigned>(st.st_mode & 07777));
  std::fprintf(out, "unlocked in the session agent: %s\n",
               agent_holds_owner_key(*container) ? "yes" : "no");
  // The structure version needs the password; asked only when one is at hand.
  if (context.password_fd || std::getenv("TARNEL_VAULT_PASSWORD") != nullptr) {
    // One of the two non-interactive sources is present at this point, so status can be run from
    // scripts. A wrong password makes the command fail, but the lines above have been printed by
    // then.
    auto password = context.vault_password("Vault password: ", PasswordUse::Existing);
    if (!password) return std::unexpected(password.error());
    const std::string dir(directory->text());
    const uint32_t version = vault_directory_probe_structure_version(
        bytes_of(dir), dir.size(), password->data(), password->size());
    // Zero is the probe's failure value and not a version number.
    if (version == 0) return library_failure();
    std::fprintf(out, "structure version: %u (this build opens %u)\n", version,
                 vault_structure_version_current());
  }
  return {};
}

Status run_passwd(Context& context, const Args&) {
  auto container = default_vault_path();
  if (!container) return std::unexpected(container.error());
  // The order of the two reads is part of the interface: with --password-fd the current password
  // is the first line and the new one the second. Swapping them would break scripts that feed
  // both.
  auto old_password = context.vault_password("Current vault password: ", PasswordUse::Existing);
  if (!old_password) return std::unexpected(old_password.error());
  auto new_password = context.password("New vault password: ", PasswordUse::New);
  if (!new_password) return std::unexpected(new_password.error());
  if (!vault_directory_change_default_password(old_password->data(), old_password->size(),
                                               new_password->data(), new_password->size())) {
    return library_failure();
  }
  // The change call returns no handle, so the vault is opened again with the new password to reach
  // its owner key for the agent. The password has already been changed here, so from this point on
  // a failure becomes a warning and no longer the command's result.
  VaultDirectoryPtr vault(
      vault_directory_open_or_create_default(new_password->data(), new_password->size()));
  Result<bool> remembered = false;
  if (vault) {
    remembered = remember_unlocked_vault(vault.get(), *container, *new_password,
                                         context.ttl_seconds.value_or(kVaultUnlockSeconds));
  } else {
    // The error is captured at once, before another library call could change the text it is built
    // from.
    remembered = library_failure();
  }
  std::fprintf(context.out, "changed the password of the vault at %s\n", container->c_str());
  warn_if_not_remembered(context, remembered);
  return {};
}

constexpr OptionSpec kOverwriteOptions[] = {{"overwrite", false, 0}};

void print_manifest(std::FILE* out, std::string_view verb, const std::string& archive,
                    const proto::VaultBackupManifest& manifest) {
  std::fprintf(out, "%.*s %s: %s, %" PRIu64 " bytes, sha256 %s\n", static_cast<int>(verb.size()),
               verb.data(), archive.c_str(), manifest.vault_file_name().c_str(),
               manifest.vault_size(), manifest.sha256().c_str());
}

Status run_backup(Context& context, const Args& args) {
  // Reading argument 0 without checking the count relies on min_args being 1 in this command's
  // table entry.
  const std::string& archive = args.arg(0);
  auto written =
      required(vault_backup_default(bytes_of(archive), archive.size(), args.flag("overwrite")));
  if (!written) return std::unexpected(written.error());
  // The library call has already returned successfully here, so an error from parsing the manifest
  // concerns only the report, not the writing of the archive.
  auto manifest = parse_message<proto::VaultBackupManifest>(*written);
  if (!manifest) return std::unexpected(manifest.error());
  print_manifest(context.out, "backed up the vault to", archive, *manifest);
  return {};
}

Status run_restore(Context& context, const Args& args) {
  const std::string& archive = args.arg(0);
  // Whether a vault is already in place is not checked here; the flag is passed on and the library
  // decides. As with backup, a manifest that does not parse gives an error after the restore
  // itself has succeeded.
  auto restored =
      required(vault_restore_default(bytes_of(archive), archive.size(), args.flag("overwrite")));
  if (!restored) return std::unexpected(restored.error());
  auto manifest = parse_message<proto::VaultBackupManifest>(*restored);
  if (!manifest) return std::unexpected(manifest.error());
  print_manifest(context.out, "restored the vault from", archive, *manifest);
  return {};
}

Status run_scope(Context& context, const Args& args) {
  if (args.count() == 1) {
    const std::string& scope = args.arg(0);
    // Checked here so that a misspelt scope is reported as a wrong call with the valid words, and
    // nothing is sent to the library.
    if (scope != "off" && scope != "vault" && scope != "tarnels") {
      return wrong_call("the scope is off, vault or tarnels, not \"" + scope + "\"");
    }
    if (!vault_platform_set_scope(bytes_of(scope), scope.size())) return library_failure();
  }
  // Runs for both forms of the command. After a set, the printed scope is read back from the
  // library and not echoed from the argument, so it shows what is in force.
  auto status = required(vault_platform_status());
  if (!status) return std::unexpected(status.error());
  auto info = parse_message<proto::PlatformStatus>(*status);
  if (!info) return std::unexpected(info.error());
  std::fprintf(context.out, "auto-open scope: %s\n", info->scope().c_str());
  std::fprintf(context.out, "secret store: %s (%s)\n", info->backend().c_str(),
               info->available() ? "reachable" : "not reachable");
  return {};
}

// Designated initializers must follow the member order of Command, and a field left out keeps its
// default there. The 15 minutes named in these help texts are kVaultUnlockSeconds, 900 / 60,
// written out by hand; change them together. The limits given here are also what the run functions
// rely on when they read arguments by index.
const Command kCommands[] = {
    {.name = "vault scope",
     .synopsis = "[off|vault|tarnels]",
     .summary = "show or set what may be remembered between commands",
     .help = "off: nothing (every command asks; the vault's owner key only through\n"
             "TARNEL_VAULT_PASSWORD). vault (the default): the vault's unlock material, kept\n"
             "in the session agent for 15 minutes after `vault init` or `vault unlock`; a vault\n"
             "password already in the desktop's secret store is used too, but no tarnel\n"
             "command puts it there. tarnels: as vault, and tarnels whose keys the agent\n"
             "still holds open without their password.\n"
             "TARNEL_PLATFORM_SECRET_STORE=disabled forces off.\n",
     .max_args = 1,
     .run = run_scope,
     .order = 17},
    {.name = "vault init",
     .summary = "create the vault (asks for its new password twice)",
     .help = "Creates the vault in TARNEL_VAULT_DIR, else $XDG_DATA_HOME/tarnel/vault\n"
             "(~/.local/share/tarnel/vault), with a new owner signing key, and leaves it\n"
             "unlocked in the session agent for 15 minutes. The password comes from\n"
             "--password-fd, TARNEL_VAULT_PASSWORD or the terminal.\n",
     .max_args = 0,
     .run = run_init,
     .order = 10},
    {.name = "vault unlock",
     .summary = "unlock the vault in the session agent (15 minutes, or --ttl DURATION)",
     .help = "Tarnels are created and opened with the vault's owner key. It is found in the\n"
             "session agent, the desktop's secret store or through TARNEL_VAULT_PASSWORD;\n"
             "this command puts it into the agent.\n",
     .max_args = 0,
     .run = run_unlock,
     .order = 11},
    {.name = "vault status",
     .summary = "where the vault is and whether it is unlocked",
     .help = "With --password-fd or TARNEL_VAULT_PASSWORD it also reads the vault's structure\n"
             "version.\n",
     .max_args = 0,
     .run = run_status,
     .order = 12},
    {.name = "vault passwd",
     .summary = "change the vault's password",
     .help = "Asks for the current password, then the new one twice (with --password-fd:\n"
             "one per line). The whole container is rewritten under the new password.\n",
     .max_args = 0,
     .run = run_passwd,
     .order = 13},
    {.name = "vault backup",
     .synopsis = "ARCHIVE [--overwrite]",
     .summary = "write a backup archive of the vault (still encrypted)",
     .options = kOverwriteOptions,
     .min_args = 1,
     .max_args = 1,
     .run = run_backup,
     .order = 14},
    {.name = "vault restore",
     .synopsis = "ARCHIVE [--overwrite]",
     .summary = "verify a backup archive and install it as the vault",
     .help = "An existing vault is replaced only with --overwrite, in one rename.\n",
     .options = kOverwriteOptions,
     .min_args = 1,
     .max_args = 1,
     .run = run_restore,
     .order = 15},
    {.name = "vault replace",
     .synopsis = "--yes",
     .summary = "replace the vault by a new, empty one (every record is lost)",
     .options = kReplaceOptions,
     .max_args = 0,
     .run = run_replace,
     .order = 16},
};
// Constructed during static initialization, so no function calls into this file by name. It has to
// stay below kCommands, as objects in one file are initialized in the order of their definition.
const RegisterCommands registered{kCommands};

}  // namespace
}  // namespace tarnel::tool
