// The vault handle's lifecycle exports: opening, creating, replacing and re-keying the vault,
// where it lives and which structure version it holds, tarnels' key-directory backups kept in
// it, and the default vault's backup archive. Each checks the handle, then its arguments left
// to right, makes one vault call and converts the result.

#include <optional>
#include <string>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/last_error.h"
#include "bindings/results.h"
#include "bindings/vault_handle.h"
#include "tarnel_api/model/utf8.h"
#include "vault_api/vault_backup.h"

namespace {

using tarnel::Result;
using tarnel::bindings::failed_buffer;
using tarnel::bindings::handle_result;
using tarnel::bindings::kVaultHandleNull;
using tarnel::bindings::set_error;
using tarnel::page_api::SecureString;
using tarnel::vault::VaultDirectory;

// These texts are chosen by the export and not by the argument. The same bad password gives one
// message when opening a vault, another when changing its password and a third when probing.
constexpr const char* kInvalidVaultInput = "invalid vault input";
constexpr const char* kInvalidVaultPassword = "invalid vault password";
constexpr const char* kInvalidVaultPasswordInput = "invalid vault password input";
constexpr const char* kInvalidVaultProbeInput = "invalid vault probe input";
constexpr const char* kInvalidBackupPath = "invalid backup path";
constexpr const char* kInvalidRestorePath = "invalid restore path";
constexpr const char* kBackupPointerNull = "backup pointer is null";

// Stores the message and refuses in one expression. The nullptr_t result converts to any handle
// pointer, so an export can return it directly.
std::nullptr_t refuse_null(const char* literal) {
  set_error(literal);
  return nullptr;
}

// A password argument under the export's literal: NULL with a length, or a failed secure copy,
// store the literal; bytes that are not UTF-8 are refused with their own text.
std::optional<SecureString> password_or(const uint8_t* ptr, size_t len, const char* literal) {
  // A view of the host's bytes, with no copy yet. An empty password is not refused at this step.
  auto bytes = tarnel::bindings::byte_argument(ptr, len);
  if (!bytes) {
    set_error(literal);
    return std::nullopt;
  }
  // Runs before the copy and returns without the literal, because the text check stores its own
  // message and set_error would replace it.
  if (!tarnel::bindings::password_is_text(*bytes)) return std::nullopt;
  // The cast merely views the bytes as characters. The one copy made here goes directly into the
  // SecureString, so the password does not pass through an ordinary string.
  auto copy = SecureString::try_from_slice(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!copy) {
    set_error(literal);
    return std::nullopt;
  }
  // Moved out of the result, so the caller ends up as the owner of the secure copy.
  return std::move(*copy);
}

// A path handed back to the host, its bytes made UTF-8.
TarnelBuffer path_buffer(const Result<std::string>& path) {
  // A failed lookup becomes a failed buffer here, which lets the exports pass on a path result
  // without checking it first.
  if (!path) return failed_buffer(path.error());
  return tarnel::bindings::text_buffer(tarnel::model::utf8_lossy(*path));
}

// Turns a numeric result into a plain return value, with zero for failure. Clearing the error on
// success is what gives a true zero its meaning: a vault with no backups returns 0 with no error,
// a failed count returns 0 with one.
template <class T>
T number_result(Result<T> value) {
  if (!value) {
    set_error(value.error());
    return 0;
  }
  tarnel::bindings::clear_error();
  return *value;
}

// Shared by backup and restore, so both answer with the same message describing the archive's
// vault file: its name, size, SHA-256 and creation time in Unix milliseconds.
TarnelBuffer manifest_buffer(const Result<tarnel::vault::VaultBackupManifest>& manifest) {
  if (!manifest) return failed_buffer(manifest.error());
  tarnel::bindings_proto::VaultBackupManifest message;
  message.set_format_version(manifest->format_version);
  message.set_created_at_ms(manifest->created_at_unix_ms);
  message.set_vault_file_name(manifest->vault_file_name);
  message.set_vault_size(manifest->vault_size);
  message.set_sha256(manifest->vault_sha256);
  return tarnel::bindings::protobuf_buffer(message);
}

}  // namespace

extern "C" {

// Makes the same open_or_create call as vault_directory_open_or_create. They differ in what a
// failed secure copy of the password reports: password_copy's own message here, kInvalidVaultInput
// there.
TARNEL_API VaultDirectoryHandle* vault_directory_open(const uint8_t* path_ptr, size_t path_len,
                                                      const uint8_t* password_ptr,
                                                      size_t password_len) noexcept {
  auto path = tarnel::bindings::text_argument(path_ptr, path_len);
  if (!path) return refuse_null(kInvalidVaultInput);
  auto password_bytes = tarnel::bindings::byte_argument(password_ptr, password_len);
  if (!password_bytes) return refuse_null(kInvalidVaultInput);
  // Returns without refuse_null, since the check has stored its own text. It has to run before the
  // copy, which would otherwise be made for bytes that are then refused.
  if (!tarnel::bindings::password_is_text(*password_bytes)) return nullptr;
  auto password = tarnel::bindings::password_copy(*password_bytes);
  if (!password) return nullptr;
  // The path is only a view of the host's buffer until now, so the vault is given a string of its
  // own.
  return handle_result<VaultDirectoryHandle>(
      VaultDirectory::open_or_create(std::string(*path), *password));
}

// Checks the path before the password, so when both are bad the path decides the outcome.
TARNEL_API VaultDirectoryHandle* vault_directory_open_or_create(const uint8_t* path_ptr,
                                                                size_t path_len,
                                                                const uint8_t* password_ptr,
                                                                size_t password_len) noexcept {
  auto path = tarnel::bindings::text_argument(path_ptr, path_len);
  if (!path) return refuse_null(kInvalidVaultInput);
  auto password = password_or(password_ptr, password_len, kInvalidVaultInput);
  if (!password) return nullptr;
  return handle_result<VaultDirectoryHandle>(
      VaultDirectory::open_or_create(std::string(*path), *password));
}

// Takes no path, which leaves the password as the one argument that can be refused here. The
// library works out the location.
TARNEL_API VaultDirectoryHandle* vault_directory_open_or_create_default(
    const uint8_t* password_ptr, size_t password_len) noexcept {
  auto password = password_or(password_ptr, password_len, kInvalidVaultPassword);
  if (!password) return nullptr;
  return handle_result<VaultDirectoryHandle>(VaultDirectory::open_or_create_default(*password));
}

// Takes a single password and passes it to VaultDirectory::replace along with the path. The host
// gets back a handle to the vault, to be released with vault_directory_free.
TARNEL_API VaultDirectoryHandle* vault_directory_replace(const uint8_t* path_ptr, size_t path_len,
                                                         const uint8_t* password_ptr,
                                                         size_t password_len) noexcept {
  auto path = tarnel::bindings::text_argument(path_ptr, path_len);
  if (!path) return refuse_null(kInvalidVaultInput);
  auto password = password_or(password_ptr, password_len, kInvalidVaultInput);
  if (!password) return nullptr;
  return handle_result<VaultDirectoryHandle>(
      VaultDirectory::replace(std::string(*path), *password));
}

// The replace call for the default location, with the password messages of
// vault_directory_open_or_create_default.
TARNEL_API VaultDirectoryHandle* vault_directory_replace_default(const uint8_t* password_ptr,
                                                                 size_t password_len) noexcept {
  auto password = password_or(password_ptr, password_len, kInvalidVaultPassword);
  if (!password) return nullptr;
  return handle_result<VaultDirectoryHandle>(VaultDirectory::replace_default(*password));
}

// Works from a path and not from an open handle. Both passwords are checked and copied before the
// change begins, so a bad new password returns with the vault untouched.
TARNEL_API bool vault_directory_change_password(const uint8_t* path_ptr, size_t path_len,
                                                const uint8_t* old_ptr, size_t old_len,
                                                const uint8_t* new_ptr, size_t new_len) noexcept {
  auto path = tarnel::bindings::text_argument(path_ptr, path_len);
  if (!path) {
    set_error(kInvalidVaultPasswordInput);
    return false;
  }
  auto current = password_or(old_ptr, old_len, kInvalidVaultPasswordInput);
  if (!current) return false;
  auto next = password_or(new_ptr, new_len, kInvalidVaultPasswordInput);
  if (!next) return false;
  return tarnel::bindings::bool_result(
      VaultDirectory::change_password(std::string(*path), *current, *next));
}

// As vault_directory_change_password for the default location, with the current password checked
// before the new one.
TARNEL_API bool vault_directory_change_default_password(const uint8_t* old_ptr, size_t old_len,
                                                        const uint8_t* new_ptr,
                                                        size_t new_len) noexcept {
  auto current = password_or(old_ptr, old_len, kInvalidVaultPasswordInput);
  if (!current) return false;
  auto next = password_or(new_ptr, new_len, kInvalidVaultPasswordInput);
  if (!next) return false;
  return tarnel::bindings::bool_result(VaultDirectory::change_default_password(*current, *next));
}

// Returns the directory as UTF-8 text in a buffer that the host must release.
TARNEL_API TarnelBuffer vault_directory_root(const VaultDirectoryHandle* vault) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  return path_buffer(vault->value.dir());
}

// Gives the version held by this open vault, while vault_structure_version_current gives the one
// the library is built with. Zero means failure.
TARNEL_API uint32_t vault_directory_structure_version(VaultDirectoryHandle* vault) noexcept {
  if (vault == nullptr) {
    set_error(kVaultHandleNull);
    return 0;
  }
  return number_result(vault->value.structure_version());
}

// Needs a path and the password but leaves no handle behind, so the host has nothing to free
// afterwards.
TARNEL_API uint32_t vault_directory_probe_structure_version(const uint8_t* path_ptr,
                                                            size_t path_len,
                                                            const uint8_t* password_ptr,
                                                            size_t password_len) noexcept {
  auto path = tarnel::bindings::text_argument(path_ptr, path_len);
  if (!path) {
    set_error(kInvalidVaultProbeInput);
    return 0;
  }
  auto password = password_or(password_ptr, password_len, kInvalidVaultProbeInput);
  if (!password) return 0;
  return number_result(VaultDirectory::probe_structure_version(std::string(*path), *password));
}

// Zero is both a possible count and the failure value. The last error tells which, since
// number_result clears it when the count succeeds.
TARNEL_API uint64_t vault_directory_backup_count(VaultDirectoryHandle* vault) noexcept {
  if (vault == nullptr) {
    set_error(kVaultHandleNull);
    return 0;
  }
  return number_result(vault->value.key_directory_backup_count());
}

// Refuses in the order handle, tarnel id, backup bytes. The id check stores its own message, so a
// call with a bad id and a null backup reports the id.
TARNEL_API bool vault_directory_store_backup(VaultDirectoryHandle* vault, const uint8_t* id_ptr,
                                             size_t id_len, const uint8_t* backup_ptr,
                                             size_t backup_len) noexcept {
  if (vault == nullptr) {
    set_error(kVaultHandleNull);
    return false;
  }
  auto id = tarnel::bindings::tarnel_id_argument(id_ptr, id_len);
  if (!id) return false;
  auto backup = tarnel::bindings::byte_argument(backup_ptr, backup_len);
  if (!backup) {
    set_error(kBackupPointerNull);
    return false;
  }
  // The backup is passed on as a view of the host's buffer, which has to stay unchanged until the
  // call returns.
  return tarnel::bindings::bool_result(vault->value.store_key_directory_backup(*id, *backup));
}

TARNEL_API TarnelBuffer vault_directory_load_backup(VaultDirectoryHandle* vault,
                                                    const uint8_t* id_ptr, size_t id_len) noexcept {
  if (vault == nullptr) return failed_buffer(kVaultHandleNull);
  auto id = tarnel::bindings::tarnel_id_argument(id_ptr, id_len);
  // The id's refusal is already stored, so the bare constant is returned to keep that message.
  if (!id) return tarnel::bindings::kFailedBuffer;
  auto bytes = vault->value.load_key_directory_backup(*id);
  if (!bytes) return failed_buffer(bytes.error());
  // The loaded bytes are a local that ends with this call, so the returned buffer must hold a copy
  // of its own.
  return tarnel::bindings::bytes_buffer(bytes->span());
}

// Ends the handle and the VaultDirectory inside it. The pointer must not be used again after this.
TARNEL_API void vault_directory_free(VaultDirectoryHandle* vault) noexcept {
  tarnel::bindings::free_handle(vault);
}

// Needs no handle or password, so the host can ask for it before any vault is open. It can still
// fail, and path_buffer then stores the reason.
TARNEL_API TarnelBuffer vault_default_directory(void) noexcept {
  return path_buffer(tarnel::vault::default_vault_dir());
}

TARNEL_API TarnelBuffer vault_default_path(void) noexcept {
  return path_buffer(tarnel::vault::default_vault_path());
}

// A constant of the library, so no vault is read. The last error is cleared because a host may
// check it after every call.
TARNEL_API uint32_t vault_structure_version_current(void) noexcept {
  tarnel::bindings::clear_error();
  return tarnel::vault::kVaultStructureVersion;
}

// Acts on the default vault and takes no password or handle. The path names the archive, and
// overwrite is passed on unchanged for the backup code to apply.
TARNEL_API TarnelBuffer vault_backup_default(const uint8_t* path_ptr, size_t path_len,
                                             bool overwrite) noexcept {
  auto path = tarnel::bindings::text_argument(path_ptr, path_len);
  if (!path) return failed_buffer(kInvalidBackupPath);
  return manifest_buffer(tarnel::vault::backup_default_vault(std::string(*path), overwrite));
}

// The counterpart of vault_backup_default: the path now names the archive to read from, and the
// manifest returned describes what was restored.
TARNEL_API TarnelBuffer vault_restore_default(const uint8_t* path_ptr, size_t path_len,
                                              bool overwrite) noexcept {
  auto path = tarnel::bindings::text_argument(path_ptr, path_len);
  if (!path) return failed_buffer(kInvalidRestorePath);
  return manifest_buffer(tarnel::vault::restore_default_vault(std::string(*path), overwrite));
}

}  // extern "C"
