#pragma once

// The user's default vault for the commands: where it is, opening it with its password, and
// leaving it unlocked in the session agent so that tarnels can be created and opened with
// the vault's owner key without asking again.

#include <string>

#include "command.h"
#include "library.h"
#include "secret_text.h"

namespace tarnel::tool {

// The default vault's container path (local-vault.tnlx in the vault directory).
Result<std::string> default_vault_path();
bool vault_exists(const std::string& container);

// Opens the existing default vault with its password (--password-fd, TARNEL_VAULT_PASSWORD
// or the terminal). A missing vault is an error that names `tarnel vault init`. Leaves it
// unlocked in the session agent when a password was asked; remembered, when given, gets
// whether that worked (true: the agent holds it; false: the auto-open scope is off).
Result<VaultDirectoryPtr> open_default_vault(Context& context, Result<bool>* remembered = nullptr);

// Caches the vault's unlock secret and its "default" owner signing key in the session agent:
// true when the agent holds both, false when the auto-open scope is off (nothing may be
// remembered, and no agent is started for it), or the library's failure. Commands that only
// use the vault treat it as best effort: a failure to cache means the next command asks again.
Result<bool> remember_unlocked_vault(VaultDirectoryHandle* vault, const std::string& container,
                                     const SecretText& password);

// What a command that made or rekeyed the vault says when the agent could not keep it
// unlocked: the vault stands, only the next command will ask for its password.
void warn_if_not_remembered(const Context& context, const Result<bool>& remembered);

// The TTL of what remember_unlocked_vault caches, in seconds.
inline constexpr uint64_t kVaultUnlockSeconds = 900;

}  // namespace tarnel::tool
