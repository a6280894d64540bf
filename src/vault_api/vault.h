#pragma once

// Opening and creating tarnel files with the user's vault behind them: new commits are signed
// with the vault's "default" owner signing key, found without asking the user when it can be;
// a tarnel whose own key directories no longer unlock may be unlocked from the copy the vault
// keeps; and unlocked content keys are cached in the session agent, so that the tarnel can be
// reopened by its id for a while.
//
// Where the default owner signing key comes from, first found wins: the agent's cache, the
// vault opened with the password in the platform secret store, with the agent's cached vault
// password, or with TARNEL_VAULT_PASSWORD. A source that fails or holds a stale password is
// skipped; a stale agent password is forgotten on the way.
//
// Caching is best-effort: a failure to cache never fails an open or a create. A tarnel opened
// through a contact slot is read-only, and so is every later open by the key cached from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "page_api/secure_string.h"
#include "platform/environment.h"
#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"
#include "vault_api/agent_client_services.h"
#include "vault_api/platform_secret_store.h"

namespace tarnel::vault {

inline constexpr const char* kVaultPasswordVariable = "TARNEL_VAULT_PASSWORD";

// Where the search for the default owner signing key looks besides the variable: the
// environment that names the vault directory, the agent and the platform secret store.
struct OwnerKeySources {
  const platform::Environment* env;
  const AgentClient* agent;
  const PlatformSecretStore* keychain;
};

// The process's own: its environment, the session agent and the Secret Service.
OwnerKeySources default_owner_key_sources();

// TARNEL_VAULT_PASSWORD in secure memory; VaultUnavailable "TARNEL_VAULT_PASSWORD is not set".
[[nodiscard]] Result<page_api::SecureString> vault_password_from_env();

// The default vault's "default" key pair; none when it cannot be had without asking the user.
// Errors are those of the vault directory's location and of secure memory only.
[[nodiscard]] Result<std::optional<keys::OwnerSigningKeyPair>> default_owner_signing_key(
    const OwnerKeySources& sources);
// As above with none turned into VaultUnavailable "vault owner signing key is unavailable;
// open or initialize the vault first".
[[nodiscard]] Result<keys::OwnerSigningKeyPair> default_owner_signing_key_required(
    const OwnerKeySources& sources);
// The key from the existing vault at container_path opened with password, then cached in the
// agent with the password; none when the vault does not open or holds no key. A password that
// came from the agent and does not open the vault is forgotten there, with the cached key.
[[nodiscard]] Result<std::optional<keys::OwnerSigningKeyPair>> load_owner_signing_key_with_password(
    const page_api::SecureString& password, const std::string& vault_dir, bool from_agent,
    const OwnerKeySources& sources);

// The content key from the file's own key slots, else from the key-directory copy that the
// existing default vault (opened with TARNEL_VAULT_PASSWORD) keeps for the file's id. When
// both fail, the direct unlock's error. No vault is ever created here.
[[nodiscard]] Result<engine::OpenedContentKey> open_path_or_backup_with_password(
    const std::string& path, const page_api::SecureString& password,
    const platform::Environment& env);
[[nodiscard]] Result<engine::OpenedContentKey> open_path_or_backup_with_contact(
    const std::string& path, const keys::ContactKeyPair& pair, const platform::Environment& env);

// The content key of a damaged tarnel for recovery, unlocked with the password from any key
// directory in the image (of any generation, whatever the header or the commits say: it is
// only tried, never adopted), read a window at a time, else from the vault's copy of the
// key directory of the file's id. Nothing is cached.
[[nodiscard]] Result<engine::OpenedContentKey> recovery_key_with_password(
    const std::string& path, file_format::ImageReader& image,
    const page_api::SecureString& password, const platform::Environment& env);

// Every open and create takes the tarnel's file lock; the returned handle holds it until it is
// dropped. S is where content keys are cached.
template <ContentKeyStore S>
class Vault {
 public:
  explicit Vault(const S& store, OwnerKeySources sources = default_owner_key_sources()) noexcept
      : store_(&store), sources_(sources) {}

  // Signed with the default owner signing key.
  [[nodiscard]] Result<engine::Tarnel> create_tarnel(const std::string& path,
                                                     engine::TarnelProtection protection) const;
  // Caches the content key of a Key or Password tarnel; a Contact tarnel caches nothing.
  [[nodiscard]] Result<engine::Tarnel> create_tarnel_with_signing_key(
      const std::string& path, engine::TarnelProtection protection,
      const keys::OwnerSigningKeyPair& signing_key) const;
  // As create_tarnel and create_tarnel_with_signing_key, staged: nothing is committed or at the
  // path until the caller commits and publishes (Tarnel::create_file_staged).
  [[nodiscard]] Result<engine::Tarnel> create_tarnel_staged(
      const std::string& path, engine::TarnelProtection protection) const;
  [[nodiscard]] Result<engine::Tarnel> create_tarnel_staged_with_signing_key(
      const std::string& path, engine::TarnelProtection protection,
      const keys::OwnerSigningKeyPair& signing_key) const;

  [[nodiscard]] Result<engine::Tarnel> open_tarnel_with(const std::string& path,
                                                        engine::TarnelOpen how) const;
  // Writable for a Key or a Password; read-only (contact-opened) for a Contact. The content
  // key is cached (for a contact, as read-only) before the tarnel is opened under its lock.
  [[nodiscard]] Result<engine::Tarnel> open_tarnel_with_signing_key(
      const std::string& path, engine::TarnelOpen how,
      const keys::OwnerSigningKeyPair& signing_key) const;
  // Opened with the content key cached for the file's id: writable with the id's own entry,
  // read-only with only a contact's. VaultUnavailable "no cached content key for tarnel {id}".
  [[nodiscard]] Result<engine::Tarnel> open_cached_with_signing_key(
      const std::string& path, const keys::OwnerSigningKeyPair& signing_key) const;

  // Unlocks the content key with the password and caches it for ttl_seconds; opens nothing.
  [[nodiscard]] Status cache_tarnel_password_for_duration(const std::string& path,
                                                          const page_api::SecureString& password,
                                                          uint64_t ttl_seconds) const;

 private:
  [[nodiscard]] Result<engine::Tarnel> create_with_default_owner(
      const std::string& path, engine::TarnelProtection protection, bool staged) const;
  [[nodiscard]] Result<engine::Tarnel> create_and_cache(
      const std::string& path, engine::TarnelProtection protection,
      const keys::OwnerSigningKeyPair& signing_key, bool staged) const;

  // Best-effort: a copy of the key goes to the store, and its failures are dropped.
  void cache_key(const engine::OpenedContentKey& opened, const std::string& path) const;

  const S* store_;
  OwnerKeySources sources_;
};

// The library's vault, over the session agent.
const Vault<AgentClient>& local_vault();

}  // namespace tarnel::vault
