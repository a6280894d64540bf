#pragma once

// The user's default vault for the commands: where it is, opening it with its password, and
// leaving it unlocked in the session agent so that tarnels can be created and opened with
// the vault's owner key without asking again.

#include <optional>
#include <string>
#include <utility>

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
                                     const SecretText& password, uint64_t ttl_seconds);

// Gives what the agent holds of the vault (its unlock secret and owner key) a new lifetime.
Status renew_vault_in_agent(const std::string& container, uint64_t ttl_seconds);

// What a command that made or rekeyed the vault says when the agent could not keep it
// unlocked: the vault stands, only the next command will ask for its password.
void warn_if_not_remembered(const Context& context, const Result<bool>& remembered);

// Whether the library finds the vault's owner key without asking: the session agent holds it
// or the vault's unlock secret, the desktop's secret store holds the vault's password, or
// TARNEL_VAULT_PASSWORD is set. Asks the agent only for its list, never for a key.
bool owner_key_at_hand(const std::string& container);

// While alive, the process's TARNEL_VAULT_PASSWORD is the given password, the source the
// library takes the vault's owner key from when neither the agent nor the secret store has it.
// The variable lives in a locked page, is removed and wiped when this is dropped, and the
// session agent is never started with it.
class VaultPasswordForLibrary {
 public:
  static Result<VaultPasswordForLibrary> set(const SecretText& password);
  VaultPasswordForLibrary(VaultPasswordForLibrary&& other) noexcept
      : entry_(std::exchange(other.entry_, std::nullopt)) {}
  VaultPasswordForLibrary& operator=(VaultPasswordForLibrary&&) = delete;
  ~VaultPasswordForLibrary();

 private:
  explicit VaultPasswordForLibrary(SecretText entry) : entry_(std::move(entry)) {}
  std::optional<SecretText> entry_;
};

// The TTL of what remember_unlocked_vault caches, in seconds.
inline constexpr uint64_t kVaultUnlockSeconds = 900;

}  // namespace tarnel::tool
