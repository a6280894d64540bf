#pragma once

// The vault opened only to list what it holds: the container is opened read-only with the
// vault password, without the vault lock, creating nothing and repairing nothing (no
// structure-version check, no "default" owner signing key), so it can be listed while another
// process changes the vault, and a vault file that may not be written can still be listed.

#include <string>
#include <vector>

#include "page_api/secure_string.h"
#include "platform/environment.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "vault_api/known_tarnel_record.h"

namespace tarnel::vault {

// Used by one thread at a time; dropping it closes the container.
class ReadOnlyVaultDirectory {
 public:
  // VaultUnavailable "local vault is not initialized; run `tarnel vault init` first" when dir
  // holds no container; a password that opens no key slot fails as the engine says.
  [[nodiscard]] static Result<ReadOnlyVaultDirectory> open(const std::string& dir,
                                                           const page_api::SecureString& password);
  // The same in the default vault directory, whose failure comes first.
  [[nodiscard]] static Result<ReadOnlyVaultDirectory> open_default(
      const page_api::SecureString& password,
      const platform::Environment& env = platform::process_environment());

  // Sorted by bytes; the contacts' signing-key records are not listed.
  [[nodiscard]] Result<std::vector<std::string>> list_contact_names() const;
  // Sorted by path; one record that does not decode fails the whole listing.
  [[nodiscard]] Result<std::vector<KnownTarnel>> list_known_tarnels() const;
  // Profile names, sorted by bytes, each once.
  [[nodiscard]] Result<std::vector<std::string>> list_private_key_names() const;
  // The aliases of the newest revision of every form type, sorted by bytes, each once.
  [[nodiscard]] Result<std::vector<std::string>> list_form_aliases() const;

  const engine::ReadOnlyTarnel& tarnel() const noexcept { return tarnel_; }

 private:
  explicit ReadOnlyVaultDirectory(engine::ReadOnlyTarnel tarnel) : tarnel_(std::move(tarnel)) {}

  engine::ReadOnlyTarnel tarnel_;
};

}  // namespace tarnel::vault
