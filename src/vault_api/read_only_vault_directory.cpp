/*
 * Opens the vault container through the engine's read-only open and hands that one handle to the
 * shared listing functions. Both ways in meet in open, which checks the path before the engine is
 * given the password. An object comes into being only once the container has opened, so the
 * listing methods need no check of their own.
 */
#include "vault_api/read_only_vault_directory.h"

#include <utility>

#include "platform/files.h"
#include "vault_api/vault_directory.h"
#include "vault_api/vault_listings.h"

namespace tarnel::vault {

Result<ReadOnlyVaultDirectory> ReadOnlyVaultDirectory::open(
    const std::string& dir, const page_api::SecureString& password) {
  // The system reads a path only up to a NUL byte: another file would be opened.
  if (dir.find('\0') != std::string::npos) {
    return std::unexpected(Error::io("vault directory path contains a NUL byte"));
  }
  const std::string container = join_vault_path(dir, kVaultContainerName);
  // Looked for ahead of the engine, so that a missing container gives the hint to run init instead
  // of an engine error.
  if (!platform::entry_info(platform::kCurrentDirectory, container.c_str(), true)) {
    return std::unexpected(
        Error::vault_unavailable("local vault is not initialized; run `tarnel vault init` first"));
  }
  auto t = engine::Tarnel::open(container, engine::TarnelOpen::password(password));
  if (!t) return std::unexpected(t.error());
  // The handle moves into the object, which keeps the container open for as long as it lives.
  return ReadOnlyVaultDirectory(std::move(*t));
}

Result<ReadOnlyVaultDirectory> ReadOnlyVaultDirectory::open_default(
    const page_api::SecureString& password, const platform::Environment& env) {
  auto dir = default_vault_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return open(*dir, password);
}

Result<std::vector<std::string>> ReadOnlyVaultDirectory::list_contact_names() const {
  return list_contact_names_in(tarnel_);
}

Result<std::vector<KnownTarnel>> ReadOnlyVaultDirectory::list_known_tarnels() const {
  return list_known_tarnels_in(tarnel_);
}

Result<std::vector<std::string>> ReadOnlyVaultDirectory::list_private_key_names() const {
  return list_profile_names_in(tarnel_);
}

Result<std::vector<std::string>> ReadOnlyVaultDirectory::list_form_aliases() const {
  return list_form_aliases_in(tarnel_);
}

}  // namespace tarnel::vault
