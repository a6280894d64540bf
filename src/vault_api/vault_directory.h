#pragma once

// The user's vault: one ordinary tarnel, "local-vault.tnlx", in a private directory, opened
// with the vault password. Its records are files and secret variables of that tarnel; every
// change of one is one commit made under the vault lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page_api/secure_string.h"
#include "platform/environment.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/list_options.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/model/variable_name.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "vault_api/vault_layout.h"

namespace tarnel::vault {

inline constexpr std::string_view kVaultContainerName = "local-vault.tnlx";
inline constexpr std::string_view kVaultStructureVersionPath = "/vault/structure-version";
// The structure version this build writes and the only one it opens.
inline constexpr uint32_t kVaultStructureVersion = 2;
// The name of the vault's own owner signing key, which signs its commits.
inline constexpr std::string_view kDefaultOwnerName = "default";

// dir and name joined by one '/'; an empty dir gives name alone.
std::string join_vault_path(std::string_view dir, std::string_view name);

// The vault directory: TARNEL_VAULT_DIR when set to UTF-8 (verbatim, empty included), else
// tarnel/vault under XDG_DATA_HOME when that is an absolute path, else under
// $HOME/.local/share. Configuration "HOME is not set" without either.
[[nodiscard]] Result<std::string> default_vault_dir(
    const platform::Environment& env = platform::process_environment());
[[nodiscard]] Result<std::string> default_vault_path(
    const platform::Environment& env = platform::process_environment());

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

// Listing options for every entry below prefix, at any depth.
[[nodiscard]] Result<model::ListOptions> recursive_list(std::string_view prefix);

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
  // Under the lock: the container as the last commit on disk has it.
  [[nodiscard]] Status refresh_locked();
  // For reads: reloads (under the lock, briefly) only when another process committed.
  [[nodiscard]] Status refresh_for_reading();
  void drop_staged() noexcept;
  [[nodiscard]] Status make_container_private() const;

  engine::Tarnel tarnel_;
  std::string dir_;
  std::string container_path_;
  // False while a new vault is built under its temporary name.
  bool published_ = true;
  // Set when dropping a failed change's staged work failed: the next use reloads first.
  bool must_reload_ = false;
};

}  // namespace tarnel::vault
