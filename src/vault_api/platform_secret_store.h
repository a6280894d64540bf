#pragma once

// The default vault's password in the platform secret store, so that the vault opens without
// asking, and the switch of the auto-open scope that decides whether anything of the vault may
// be remembered at all. The store has no memory of its own: the scope is read from the
// environment and its files at every call, the password from the store.

#include <optional>
#include <string>
#include <string_view>

#include "page_api/secure_string.h"
#include "platform/environment.h"
#include "platform/secret_store.h"
#include "tarnel_api/model/error.h"
#include "vault_api/auto_open_scope.h"

namespace tarnel::vault {

// The service of the store item that holds the vault password.
inline constexpr std::string_view kPlatformSecretService = "org.tarnel.vault";

struct PlatformSecretStoreStatus {
  // The account of the item: the default vault container's canonical absolute path.
  std::string item_name;
  std::string backend;
  // Whether the store can be reached now.
  bool available = false;
  // True exactly when the scope is Off.
  bool disabled = false;
  AutoOpenScope scope = AutoOpenScope::Vault;
};

// Store failures are VaultUnavailable "platform secret store is unavailable: {text}"; a
// missing item is never an error.
class PlatformSecretStore {
 public:
  explicit PlatformSecretStore(platform::SecretStore& store,
                               const platform::Environment& env = platform::process_environment())
      : store_(&store), env_(&env) {}

  // The item's account: the default vault directory joined with the container name, made
  // absolute and canonical (links in the existing part resolved), invalid UTF-8 replaced.
  [[nodiscard]] Result<std::string> vault_item_name() const;

  // Vault and Tarnels remove the disabled marker and write the scope file. Off first deletes
  // the password and asks a running agent to forget the vault's unlock key and owner signing
  // key (failures of both ignored), then writes the marker and the scope file.
  [[nodiscard]] Status set_auto_open_scope(AutoOpenScope scope) const;
  [[nodiscard]] Status enable_platform_secret_store() const {
    return set_auto_open_scope(AutoOpenScope::Vault);
  }
  [[nodiscard]] Status disable_platform_secret_store() const {
    return set_auto_open_scope(AutoOpenScope::Off);
  }
  [[nodiscard]] Result<bool> platform_secret_store_disabled() const {
    return vault::platform_secret_store_disabled(*env_);
  }
  [[nodiscard]] Result<PlatformSecretStoreStatus> platform_secret_store_status() const;

  // None when the scope is Off (the store is not asked) or no password is stored. The
  // password read back must be UTF-8 (InvalidKeyMaterial otherwise).
  [[nodiscard]] Result<std::optional<page_api::SecureString>> get_platform_vault_password() const;
  // Creates or replaces the item; with the scope Off, succeeds and stores nothing. A password
  // that is not UTF-8 is InvalidInput "password must be UTF-8 text", whatever the scope.
  [[nodiscard]] Status put_platform_vault_password(const page_api::SecureString& password) const;
  // Deletes the item whatever the scope; no item is success too.
  [[nodiscard]] Status forget_platform_vault_password() const;

 private:
  [[nodiscard]] Result<platform::SecretEntry> vault_entry() const;
  // Asks a running agent to forget what it holds of the default vault.
  void forget_agent_entries() const;

  platform::SecretStore* store_;
  const platform::Environment* env_;
};

// The process's own: the Secret Service, with the process environment.
const PlatformSecretStore& default_platform_secret_store();

}  // namespace tarnel::vault
