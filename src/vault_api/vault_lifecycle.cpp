// The whole-vault operations beside opening: replacing the vault with an empty one and
// changing its password. Both run under one vault guard from start to end.

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "tarnel_api/storage/storage.h"
#include "vault_api/agent_client_services.h"
#include "vault_api/agent_entry_names.h"
#include "vault_api/vault_directory.h"
#include "vault_api/vault_lock.h"

namespace tarnel::vault {

namespace {

using page_api::SecureString;
using platform::kCurrentDirectory;

bool container_exists(const std::string& container) {
  return platform::entry_info(kCurrentDirectory, container.c_str(), true).has_value();
}

// The keychain item follows a password change of the default vault, when there is one: an
// item left with the old password would open nothing. The change stands whatever the store
// says; an item that cannot be updated is removed rather than left stale.
void update_keychain_item(const PlatformSecretStore& keychain, const std::string& container,
                          const SecureString& next) noexcept {
  try {
    auto item = keychain.vault_item_name();
    if (!item || *item != vault_path_text(container)) return;
    auto stored = keychain.get_platform_vault_password();
    if (!stored || !*stored) return;
    if (!keychain.put_platform_vault_password(next)) {
      (void)keychain.forget_platform_vault_password();
    }
  } catch (...) {
    // A store that fails in any way leaves the vault's change as it is.
  }
}

}  // namespace

void forget_agent_vault_entries(std::string_view container_path,
                                const platform::Environment& env) noexcept {
  try {
    const AgentClient agent(env);
    (void)agent.forget_vault_unlock_key(container_path);
    (void)agent.forget_owner_signing_key(container_path, kDefaultOwnerName);
  } catch (...) {
    // Best-effort, as every call to the agent: a vault operation never fails for it.
  }
}

Result<VaultDirectory> VaultDirectory::replace(const std::string& dir,
                                               const SecureString& password) {
  if (auto made = create_private_dir(dir); !made) return std::unexpected(made.error());
  auto guard = VaultFileLock::acquire(dir);
  if (!guard) return std::unexpected(guard.error());
  std::string container = join_vault_path(dir, kVaultContainerName);
  // Before anything else, so that they are gone even when the replacement fails.
  forget_agent_vault_entries(container, platform::process_environment());
  if (platform::entry_info(kCurrentDirectory, container.c_str(), false)) {
    if (const int err = platform::remove_file(kCurrentDirectory, container.c_str()); err != 0) {
      return std::unexpected(Error::io(storage::os_error_text(err > 0 ? err : EIO)));
    }
  }
  return create_locked(dir, std::move(container), password);
}

Result<VaultDirectory> VaultDirectory::replace_default(const SecureString& password,
                                                       const platform::Environment& env) {
  auto dir = default_vault_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return replace(*dir, password);
}

Status VaultDirectory::change_password(const std::string& dir, const SecureString& current,
                                       const SecureString& next,
                                       const PlatformSecretStore& keychain) {
  std::string container = join_vault_path(dir, kVaultContainerName);
  if (!container_exists(container)) {
    return std::unexpected(Error::vault_unavailable(std::string(kVaultNotInitialized)));
  }
  auto guard = VaultFileLock::acquire(dir);
  if (!guard) return std::unexpected(guard.error());
  auto t = open_vault_tarnel_for_write(container, current);
  if (!t) return std::unexpected(t.error());
  VaultDirectory v(std::move(*t), dir, container, true);
  // Any structure version: a vault this build would not open still gets its password changed.
  if (auto r = v.attach_or_create_default_owner_signing_key(); !r) return r;
  if (auto r = v.tarnel_.replace_password(current, next); !r) return std::unexpected(r.error());
  if (auto r = set_private_file_permissions(container); !r) return r;
  forget_agent_vault_entries(container, platform::process_environment());
  update_keychain_item(keychain, container, next);
  return {};
}

Status VaultDirectory::change_default_password(const SecureString& current,
                                               const SecureString& next,
                                               const platform::Environment& env,
                                               const PlatformSecretStore& keychain) {
  auto dir = default_vault_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return change_password(*dir, current, next, keychain);
}

}  // namespace tarnel::vault
