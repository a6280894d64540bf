#pragma once

// The user's vault: one ordinary tarnel, "local-vault.tnlx", in a private directory, opened
// with the vault password. Its records are files and secret variables of that tarnel; every
// operation on them is one commit made under the vault lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page_api/secure_string.h"
#include "page_api/zeroizing_buffer.h"
#include "platform/environment.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/form.h"
#include "tarnel_api/model/list_options.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/model/variable_name.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "vault_api/access_slot_label_record.h"
#include "vault_api/known_tarnel_record.h"
#include "vault_api/owner_key_cache.h"
#include "vault_api/platform_secret_store.h"
#include "vault_api/profile_history_record.h"
#include "vault_api/vault_layout.h"

namespace tarnel::vault {

inline constexpr std::string_view kVaultContainerName = "local-vault.tnlx";
inline constexpr std::string_view kVaultStructureVersionPath = "/vault/structure-version";
// The structure version this build writes and the only one it opens.
inline constexpr uint32_t kVaultStructureVersion = 2;
// The name of the vault's own owner signing key, which signs its commits.
inline constexpr std::string_view kDefaultOwnerName = "default";
// What an operation that needs an existing container says when there is none.
inline constexpr std::string_view kVaultNotInitialized =
    "local vault is not initialized; run `tarnel vault init` first";

// dir and name joined by one '/'; an empty dir gives name alone.
std::string join_vault_path(std::string_view dir, std::string_view name);

// The vault directory: TARNEL_VAULT_DIR when set to UTF-8 (verbatim, empty included), else
// tarnel/vault under XDG_DATA_HOME when that is an absolute path, else under
// $HOME/.local/share. Configuration "HOME is not set" without either.
[[nodiscard]] Result<std::string> default_vault_dir(
    const platform::Environment& env = platform::process_environment());
[[nodiscard]] Result<std::string> default_vault_path(
    const platform::Environment& env = platform::process_environment());

// Whether the path holds a NUL byte: the system reads a path only up to one, so such a path
// would name another file than the one asked for.
inline bool has_nul_byte(std::string_view path) noexcept {
  return path.find('\0') != std::string_view::npos;
}
// Io "vault directory path contains a NUL byte", which every operation on a vault directory
// gives for such a path before it touches anything.
Error vault_dir_nul_error();

// Makes the directory and its missing parents (new ones 0700), then sets 0700 on it.
[[nodiscard]] Status create_private_dir(const std::string& dir);
[[nodiscard]] Status set_private_file_permissions(const std::string& path);

// Milliseconds since 1970, rounded down; 0 before it.
uint64_t unix_ms(std::chrono::system_clock::time_point time) noexcept;

// The structure-version record's text: decimal digits and at most one final line feed.
[[nodiscard]] Result<uint32_t> decode_structure_version(std::span<const uint8_t> bytes);
model::TarnelPath vault_structure_version_record_path();

// The owner signing key stored under name in an open tarnel: NotFound "vault owner signing
// key {name}" when there is none. The vault's opener hands it to the engine.
[[nodiscard]] Result<keys::OwnerSigningKeyPair> load_owner_signing_key_existing_from_tarnel(
    const engine::TarnelCore& tarnel, std::string_view name);

// Opens the container for writing under the vault lock the caller holds, signing with the
// stored "default" key (or a fresh one when none is stored).
[[nodiscard]] Result<engine::Tarnel> open_vault_tarnel_for_write(
    const std::string& container_path, const page_api::SecureString& password);

// Asks a running session agent to forget the vault unlock key and the "default" owner signing
// key it holds for the container; an agent that cannot be reached holds nothing to forget.
void forget_agent_vault_entries(std::string_view container_path,
                                const platform::Environment& env) noexcept;

// Listing options for every entry below prefix, at any depth.
[[nodiscard]] Result<model::ListOptions> recursive_list(std::string_view prefix);

// A contact as the vault lists it.
struct StoredContact {
  std::string name;
  keys::ContactPublicKey public_key;
};

// The opened, writable vault. It holds no lock between calls and is used by one thread at a
// time; before each change it reloads when another process committed since it last read, and
// a change that fails leaves nothing staged for the next one.
class VaultDirectory {
 public:
  // Opens the vault in dir, creating it (whole, or not at all) when it has no container.
  [[nodiscard]] static Result<VaultDirectory> open_or_create(
      const std::string& dir, const page_api::SecureString& password);
  [[nodiscard]] static Result<VaultDirectory> open_or_create_default(
      const page_api::SecureString& password,
      const platform::Environment& env = platform::process_environment());
  // A fresh, empty vault in place of the one in dir (or of none), under password: only the
  // container goes, its lock file and anything else in dir stay. The agent forgets its keys
  // of the vault first. The new vault is created as open_or_create creates one, so a failed
  // creation leaves no vault at all, never a half-made one.
  [[nodiscard]] static Result<VaultDirectory> replace(const std::string& dir,
                                                      const page_api::SecureString& password);
  [[nodiscard]] static Result<VaultDirectory> replace_default(
      const page_api::SecureString& password,
      const platform::Environment& env = platform::process_environment());
  // Re-keys the vault in dir from current to next (the container rewritten whole), then makes
  // the agent forget its keys of the vault and, when dir is the default vault and the keychain
  // holds its password, puts next there. VaultUnavailable when dir has no container.
  [[nodiscard]] static Status change_password(
      const std::string& dir, const page_api::SecureString& current,
      const page_api::SecureString& next,
      const PlatformSecretStore& keychain = default_platform_secret_store());
  [[nodiscard]] static Status change_default_password(
      const page_api::SecureString& current, const page_api::SecureString& next,
      const platform::Environment& env = platform::process_environment(),
      const PlatformSecretStore& keychain = default_platform_secret_store());
  // Opens the vault in dir only when its container is there: VaultUnavailable "no vault in
  // {dir}" otherwise, with nothing made (no directory, no container). For the callers that
  // look for keys in a vault and must never leave one behind when there was none.
  [[nodiscard]] static Result<VaultDirectory> open_existing(const std::string& dir,
                                                            const page_api::SecureString& password);
  // The structure version of the vault in dir, read-only, without the lock.
  [[nodiscard]] static Result<uint32_t> probe_structure_version(
      const std::string& dir, const page_api::SecureString& password);

  const std::string& dir() const noexcept { return dir_; }
  const std::string& container_path() const noexcept { return container_path_; }
  const engine::Tarnel& tarnel() const noexcept { return tarnel_; }

  // --- owner signing keys ---
  [[nodiscard]] Status store_owner_signing_key_current_only(std::string_view name,
                                                            const keys::OwnerSigningKeyPair& key);
  [[nodiscard]] Result<keys::OwnerSigningKeyPair> load_owner_signing_key_existing(
      std::string_view name);
  [[nodiscard]] Status attach_or_create_default_owner_signing_key();

  // --- structure version ---
  [[nodiscard]] Result<std::optional<uint32_t>> read_structure_version();
  [[nodiscard]] Status ensure_structure_version(bool create_missing);
  [[nodiscard]] Result<uint32_t> structure_version();

  // --- record primitives (vault_records.cpp): each change is one commit ---
  [[nodiscard]] Status put_record_with_replace(const model::TarnelPath& path,
                                               std::span<const uint8_t> bytes, bool replace);
  [[nodiscard]] Status put_record_replace(const model::TarnelPath& path,
                                          std::span<const uint8_t> bytes);
  [[nodiscard]] Status delete_record_if_exists(const model::TarnelPath& path);
  [[nodiscard]] Status put_secret_variable_record(const model::VariableName& name,
                                                  const page_api::SecureString& value);
  [[nodiscard]] Status delete_secret_variable_record_if_exists(const model::VariableName& name);
  // The names of the files below prefix whose path ends with extension, the extension cut
  // off, sorted by bytes.
  [[nodiscard]] Result<std::vector<std::string>> list_record_names(std::string_view prefix,
                                                                   std::string_view extension);

  // --- profiles' keys (vault_private_keys.cpp) ---
  // A profile exists while its current private key does. Each operation below is one commit
  // (in_one_commit), however many records it changes: it is made whole or not at all.

  // Stores the key as the profile's current key and gives a new profile what it lacks: an
  // owner signing key, generation 1 of both keys and a history. A profile with a history
  // only takes the key of its current generation again (changing nothing); any other key is
  // refused, since replacing it is a rotation.
  [[nodiscard]] Status store_private_key(std::string_view name, const keys::ContactKeyPair& key);
  [[nodiscard]] Status store_private_key_current_only(std::string_view name,
                                                      const keys::ContactKeyPair& key);
  [[nodiscard]] Status store_private_key_generation(std::string_view name, uint16_t generation,
                                                    const keys::ContactKeyPair& key);
  [[nodiscard]] Result<keys::ContactKeyPair> load_private_key(std::string_view name);
  [[nodiscard]] Result<keys::ContactKeyPair> load_private_key_generation(std::string_view name,
                                                                         uint16_t generation);
  [[nodiscard]] Result<bool> private_key_exists(std::string_view name);
  // Profile names, sorted by bytes, each once.
  [[nodiscard]] Result<std::vector<std::string>> list_private_keys();
  // Removes the profile's generation copies, history, e-mail and current keys, and the
  // agent's copy of its signing key. A name that is no profile changes nothing.
  [[nodiscard]] Status delete_private_key(std::string_view name);
  // Stores a profile from a backup: AlreadyExists "vault profile {name}" over an existing one
  // unless overwrite, which deletes it first.
  [[nodiscard]] Status restore_private_key(std::string_view name, const keys::ContactKeyPair& key,
                                           const keys::OwnerSigningKeyPair* signing_key,
                                           bool overwrite);
  [[nodiscard]] Result<bool> owner_signing_key_exists(std::string_view name);
  [[nodiscard]] Status store_owner_signing_key_generation(std::string_view name,
                                                          uint16_t generation,
                                                          const keys::OwnerSigningKeyPair& key);
  [[nodiscard]] Result<keys::OwnerSigningKeyPair> load_owner_signing_key_generation(
      std::string_view name, uint16_t generation);
  // The agent's copy when it has one; else the stored key (a new one stored first when there
  // is none), whose copy is then given to the agent.
  [[nodiscard]] Result<keys::OwnerSigningKeyPair> load_owner_signing_key(std::string_view name);

  // --- profiles' e-mail and history (vault_profiles.cpp) ---
  [[nodiscard]] Result<std::optional<std::string>> profile_email(std::string_view name);
  [[nodiscard]] Status store_profile_email(std::string_view name, std::string_view email);
  [[nodiscard]] Result<std::optional<ProfileHistory>> read_profile_history(std::string_view name);
  [[nodiscard]] Status write_profile_history(const ProfileHistory& history);
  // The stored history, or generation 1 made from the current keys when there is none.
  [[nodiscard]] Result<ProfileHistory> ensure_profile_history(std::string_view name);
  [[nodiscard]] Result<ProfileHistory> list_profile_generations(std::string_view name);
  // Retires the active generations and makes a new key pair of both kinds the current one.
  [[nodiscard]] Result<ProfileHistory> rotate_private_key(std::string_view name);

  // --- contacts (vault_contacts.cpp) ---
  // AlreadyExists when the contact is stored: delete it first to replace it.
  [[nodiscard]] Status store_contact(std::string_view name, const keys::ContactPublicKey& key);
  [[nodiscard]] Result<keys::ContactPublicKey> load_contact(std::string_view name);
  [[nodiscard]] Result<bool> contact_exists(std::string_view name);
  [[nodiscard]] Status delete_contact(std::string_view name);
  // In name order; contacts with only a signing key are not listed.
  [[nodiscard]] Result<std::vector<StoredContact>> list_contacts();
  [[nodiscard]] Status store_contact_signing_key(std::string_view name,
                                                 const keys::OwnerSigningPublicKey& key);
  [[nodiscard]] Result<keys::OwnerSigningPublicKey> load_contact_signing_key(std::string_view name);

  // --- what the vault knows of tarnels (vault_tarnel_records.cpp) ---
  [[nodiscard]] Status remember_known_tarnel(const model::TarnelId& id, std::string_view host_path);
  [[nodiscard]] Status forget_known_tarnel(std::string_view host_path);
  // Sorted by path.
  [[nodiscard]] Result<std::vector<KnownTarnel>> list_known_tarnels();
  // With the slot's digest (KeySlotInfo), so that the label is never taken for a later slot
  // that gets the same id.
  [[nodiscard]] Status remember_access_slot_label(
      const model::TarnelId& id, uint64_t slot_id, std::string_view label,
      const std::optional<std::array<uint8_t, 32>>& slot_digest = std::nullopt);
  [[nodiscard]] Status forget_access_slot_label(const model::TarnelId& id, uint64_t slot_id);
  // Sorted by label, then slot id.
  [[nodiscard]] Result<std::vector<AccessSlotLabel>> list_access_slot_labels(
      const model::TarnelId& id);
  [[nodiscard]] Result<std::vector<AccessSlotLabel>> find_access_slot_labels(
      const model::TarnelId& id, std::string_view label);
  [[nodiscard]] Status remember_tarnel_password(const model::TarnelId& id,
                                                const page_api::SecureString& password);
  [[nodiscard]] Result<std::optional<page_api::SecureString>> remembered_tarnel_password(
      const model::TarnelId& id);
  [[nodiscard]] Status store_key_directory_backup(const model::TarnelId& id,
                                                  std::span<const uint8_t> bytes);
  [[nodiscard]] Result<page_api::ZeroizingBuffer> load_key_directory_backup(
      const model::TarnelId& id);
  [[nodiscard]] Result<uint64_t> key_directory_backup_count();

  // --- form definitions (vault_forms.cpp) ---
  // Each define is one commit; the rules of aliases, names, fields and revisions are the
  // engine's. A fixed type id that has a definition gets its next revision, under its alias.
  [[nodiscard]] Result<model::FormDefinition> define_form_with_description(
      std::string_view alias, std::string_view name, std::string_view description,
      std::vector<model::FormFieldDefinition> fields);
  [[nodiscard]] Result<model::FormDefinition> define_form_with_type_id(
      const model::FormTypeId& type_id, std::string_view alias, std::string_view name,
      std::vector<model::FormFieldDefinition> fields);
  // By alias, or by type id for a text shaped like one.
  [[nodiscard]] Result<model::FormDefinition> resolve_form_definition(std::string_view reference);
  // The newest revision of every form type.
  [[nodiscard]] Result<std::vector<model::FormDefinition>> list_form_definitions();
  [[nodiscard]] Result<std::vector<model::FormDefinition>> list_form_definition_revisions(
      const model::FormTypeId& type_id);
  // Defines each built-in template whose alias no definition has yet, all in one commit, and
  // returns how many it defined; a second call defines none.
  [[nodiscard]] Result<uint64_t> seed_default_form_definitions();

  // Where owner signing keys are cached; the session agent unless a test gives another.
  void use_owner_key_cache(const OwnerKeyCache& cache) noexcept { key_cache_ = &cache; }

 private:
  VaultDirectory(engine::Tarnel tarnel, std::string dir, std::string container_path, bool published)
      : tarnel_(std::move(tarnel)),
        dir_(std::move(dir)),
        container_path_(std::move(container_path)),
        published_(published) {}

  static Result<VaultDirectory> create_locked(const std::string& dir, std::string container_path,
                                              const page_api::SecureString& password);
  static Result<VaultDirectory> open_locked(const std::string& dir, std::string container_path,
                                            const page_api::SecureString& password);

  // One change under the lock: stage runs on the current container and says whether it
  // staged anything; then the commit and the mode. A failure drops what was staged.
  template <class Stage>
  [[nodiscard]] Status change(Stage&& stage);
  // Runs body with every change it makes through the record primitives staged, then commits
  // them all at once under one lock: an operation of many changes is made whole or not at
  // all, also when the process dies midway. Nested calls join the outermost one; reads inside
  // see the staged changes.
  [[nodiscard]] Status in_one_commit(const std::function<Status()>& body);
  // The same for callers outside the record primitives.
  [[nodiscard]] Status change_with(const std::function<Result<bool>(engine::Tarnel&)>& stage);
  // Under the lock: the container as the last commit on disk has it.
  [[nodiscard]] Status refresh_locked();
  // For reads: reloads, without the lock, only when another process committed.
  [[nodiscard]] Status refresh_for_reading();
  void drop_staged() noexcept;
  [[nodiscard]] Status make_container_private() const;

  // The read of a record file; none when nothing is at the path.
  [[nodiscard]] Result<std::optional<page_api::ZeroizingBuffer>> read_record_file(
      const model::TarnelPath& path);
  // Sets a key's secret variable: the value's failure first, then the name's.
  [[nodiscard]] Status put_key_variable(Result<page_api::SecureString> value,
                                        const Result<model::VariableName>& variable);
  [[nodiscard]] Result<bool> variable_exists(const Result<model::VariableName>& variable);
  // Both keys of a new profile's generation 1 (a signing key made first when it has none) and
  // the history that names it.
  [[nodiscard]] Result<ProfileHistory> write_first_generation(std::string_view name,
                                                              const keys::ContactKeyPair& key);
  // After the commit that gave a profile its first generation: the agent gets a copy of the
  // signing key the vault now holds, as its first use would give it. Failures do not matter.
  void give_agent_owner_key(std::string_view name);
  // Drops the agent's copy of the profile's signing key; failures do not matter.
  void forget_cached_owner_key(std::string_view name) const noexcept;

  engine::Tarnel tarnel_;
  std::string dir_;
  std::string container_path_;
  // False while a new vault is built under its temporary name.
  bool published_ = true;
  // Set when a failed change's staged work may still be there (dropping it failed, or memory
  // ran out while staging): the next use reloads first.
  bool must_reload_ = false;
  // Inside in_one_commit: changes are staged for its commit, and whether any was.
  bool in_one_commit_ = false;
  bool one_commit_staged_ = false;
  const OwnerKeyCache* key_cache_ = &agent_owner_key_cache();
};

}  // namespace tarnel::vault
