/*
 * Keeps the default vault's password in the platform secret store and applies the auto-open scope
 * to it. Reading, storing and forgetting all reach their item through vault_entry, which names it
 * by the canonical container path. Reading and storing check the scope before they touch the
 * store, whereas forgetting ignores it, so a password stored earlier can still be removed.
 * Switching the scope to Off builds on that: it forgets first and writes the files last.
 */
#include "vault_api/platform_secret_store.h"

#include <span>
#include <utility>

#include "platform/files.h"
#include "tarnel_api/storage/storage.h"
#include "vault_api/agent_client_services.h"
#include "vault_api/agent_entry_names.h"
#include "vault_api/vault_directory.h"

namespace tarnel::vault {

namespace {

using page_api::SecureString;

constexpr std::string_view kUnavailable = "platform secret store is unavailable: ";

Error unavailable(const platform::SecretStoreError& error) {
  return Error::vault_unavailable(std::string(kUnavailable) + error.text);
}

// The default container's canonical absolute path as text: the name of the store item and of
// the agent's entries, so that two spellings of one vault share them and two vaults never do.
Result<std::string> canonical_vault_path_text(const platform::Environment& env) {
  auto path = default_vault_path(env);
  if (!path) return path;
  // A relative path is anchored at the current directory, since the bare text would name different
  // vaults from different directories.
  if (path->empty() || path->front() != '/') {
    auto cwd = platform::current_directory();
    if (!cwd) return std::unexpected(Error::io(storage::os_error_text(cwd.error())));
    *path = join_vault_path(*cwd, *path);
  }
  return vault_path_text(*path);
}

}  // namespace

Result<std::string> PlatformSecretStore::vault_item_name() const {
  return canonical_vault_path_text(*env_);
}

Result<platform::SecretEntry> PlatformSecretStore::vault_entry() const {
  auto account = vault_item_name();
  if (!account) return std::unexpected(account.error());
  auto entry = store_->entry(kPlatformSecretService, *account);
  if (!entry) return std::unexpected(unavailable(entry.error()));
  return std::move(*entry);
}

void PlatformSecretStore::forget_agent_entries() const {
  auto path = default_vault_path(*env_);
  // Forgetting is best-effort and has no way to report a failure: with no path there is nothing to
  // ask for, and both answers below are dropped.
  if (!path) return;
  // Only an agent that already runs is asked; none running holds nothing.
  const AgentClient agent(*env_);
  (void)agent.forget_vault_unlock_key(*path);
  (void)agent.forget_owner_signing_key(*path, kDefaultOwnerName);
}

Status PlatformSecretStore::set_auto_open_scope(AutoOpenScope scope) const {
  if (scope == AutoOpenScope::Off) {
    // What was remembered goes first: a scope file that cannot be written afterwards still
    // leaves nothing remembered.
    (void)forget_platform_vault_password();
    forget_agent_entries();
  }
  // This is the one status the caller sees. Scopes other than Off come straight here and forget
  // nothing.
  return write_auto_open_scope_files(scope, *env_);
}

Result<PlatformSecretStoreStatus> PlatformSecretStore::platform_secret_store_status() const {
  auto scope = auto_open_scope(*env_);
  if (!scope) return std::unexpected(scope.error());
  auto item = vault_item_name();
  if (!item) return std::unexpected(item.error());
  // `disabled` and `scope` come from a single reading of the scope, so they cannot contradict each
  // other if the files change meanwhile.
  return PlatformSecretStoreStatus{std::move(*item), std::string(store_->backend()),
                                   store_->available(), *scope == AutoOpenScope::Off, *scope};
}

Result<std::optional<SecureString>> PlatformSecretStore::get_platform_vault_password() const {
  // Asked before vault_entry, so that with the scope Off the store is not even asked for an entry.
  auto disabled = platform_secret_store_disabled();
  if (!disabled) return std::unexpected(disabled.error());
  if (*disabled) return std::optional<SecureString>();
  auto entry = vault_entry();
  if (!entry) return std::unexpected(entry.error());
  // The sink copies the store's bytes straight into secure memory.
  std::optional<Result<SecureString>> copied;
  // The result has separate layers: `found` reports a failure of the store or whether an item
  // exists, while `copied` carries what went wrong with the bytes themselves, bad UTF-8 or secure
  // memory.
  auto found = store_->read(*entry, [&](std::span<const uint8_t> bytes) {
    if (!page_api::is_utf8(bytes)) {
      copied = std::unexpected(Error::invalid_key_material(
          std::string(page_api::message(page_api::Error::InvalidUtf8))));
      return;
    }
    auto secure = page_api::SecureVec::try_from_slice(bytes);
    if (!secure) {
      copied = std::unexpected(
          Error::invalid_key_material(std::string(page_api::message(secure.error()))));
      return;
    }
    copied = SecureString(std::move(*secure));
  });
  if (!found) return std::unexpected(unavailable(found.error()));
  // `copied` is empty until the sink has run, so this test must stand before the dereferences
  // below. No item gives an empty optional, not an error.
  if (!*found || !copied) return std::optional<SecureString>();
  if (!*copied) return std::unexpected(copied->error());
  return std::optional<SecureString>(std::move(**copied));
}

Status PlatformSecretStore::put_platform_vault_password(const SecureString& password) const {
  // with_bytes wraps the lambda's answer: the outer result fails when the secure memory cannot be
  // opened, the inner bool is the UTF-8 verdict.
  auto utf8 = password.bytes().with_bytes(
      [](std::span<const uint8_t> bytes) { return page_api::is_utf8(bytes); });
  if (!utf8) {
    return std::unexpected(
        Error::invalid_key_material(std::string(page_api::message(utf8.error()))));
  }
  if (!*utf8) return std::unexpected(Error::invalid_input("password must be UTF-8 text"));
  auto disabled = platform_secret_store_disabled();
  if (!disabled) return std::unexpected(disabled.error());
  if (*disabled) return {};
  auto entry = vault_entry();
  if (!entry) return std::unexpected(entry.error());
  // The store is called inside the access, so no plain copy of the password is made here. An outer
  // failure is one of secure memory and becomes InvalidKeyMaterial; an inner one comes from the
  // store and becomes VaultUnavailable.
  auto stored = password.bytes().with_bytes(
      [&](std::span<const uint8_t> bytes) { return store_->store(*entry, bytes); });
  if (!stored) {
    return std::unexpected(
        Error::invalid_key_material(std::string(page_api::message(stored.error()))));
  }
  if (!*stored) return std::unexpected(unavailable(stored->error()));
  return {};
}

Status PlatformSecretStore::forget_platform_vault_password() const {
  // A path that cannot be found is reported to direct callers, though set_auto_open_scope drops
  // this status.
  auto entry = vault_entry();
  if (!entry) return std::unexpected(entry.error());
  if (auto removed = store_->remove(*entry); !removed) {
    return std::unexpected(unavailable(removed.error()));
  }
  return {};
}

const PlatformSecretStore& default_platform_secret_store() {
  // `value` keeps a pointer to the store, so the store is declared first: it is built before
  // `value` and, as statics go in reverse order, destroyed after it.
  static const std::unique_ptr<platform::SecretStore> store = platform::secret_service_store();
  static const PlatformSecretStore value(*store);
  return value;
}

}  // namespace tarnel::vault
