#include "vault_access.h"

#include <sys/stat.h>

namespace tarnel::tool {

Result<std::string> default_vault_path() {
  auto path = required(vault_default_path());
  if (!path) return std::unexpected(path.error());
  return std::string(path->text());
}

bool vault_exists(const std::string& container) {
  struct stat st;
  return lstat(container.c_str(), &st) == 0;
}

Result<VaultDirectoryPtr> open_default_vault(Context& context, Result<bool>* remembered) {
  auto container = default_vault_path();
  if (!container) return std::unexpected(container.error());
  if (!vault_exists(*container)) {
    return failed("no vault at " + *container + "; run `tarnel vault init` first");
  }
  // The agent may still hold the vault's password from an earlier command.
  if (!context.password_fd && vault_is_running()) {
    Buffer cached(vault_agent_get_vault_unlock_key(bytes_of(*container), container->size()));
    if (cached && !cached.bytes().empty()) {
      VaultDirectoryPtr vault(
          vault_directory_open_or_create_default(cached.bytes().data(), cached.bytes().size()));
      if (vault) {
        if (remembered != nullptr) *remembered = true;
        return vault;
      }
    }
  }
  auto password = context.vault_password("Vault password: ", PasswordUse::Existing);
  if (!password) return std::unexpected(password.error());
  VaultDirectoryPtr vault(
      vault_directory_open_or_create_default(password->data(), password->size()));
  if (!vault) return library_failure();
  auto kept = remember_unlocked_vault(vault.get(), *container, *password);
  if (remembered != nullptr) *remembered = std::move(kept);
  return vault;
}

Result<bool> remember_unlocked_vault(VaultDirectoryHandle* vault, const std::string& container,
                                     const SecretText& password) {
  if (vault_platform_disabled()) {
    // The question itself failing counts as off, with its text kept.
    if (buffer_last_error()[0] != '\0') return library_failure();
    return false;
  }
  if (!vault_agent_start()) return library_failure();
  static constexpr std::string_view kOwner = "default";
  SigningKeyPtr key(vault_directory_load_owner_signing_key(vault, bytes_of(kOwner), kOwner.size()));
  if (!key) return library_failure();
  if (!vault_agent_put_owner_signing_key(bytes_of(container), container.size(), bytes_of(kOwner),
                                         kOwner.size(), key.get(), kVaultUnlockSeconds) ||
      !vault_agent_put_vault_unlock_key(bytes_of(container), container.size(), password.data(),
                                        password.size(), kVaultUnlockSeconds)) {
    return library_failure();
  }
  return true;
}

void warn_if_not_remembered(const Context& context, const Result<bool>& remembered) {
  if (remembered) return;
  std::fprintf(context.err, "tarnel: the vault is not left unlocked in the session agent: %s\n",
               remembered.error().message.c_str());
}

}  // namespace tarnel::tool
