// The read-only vault exports: the user's vault opened only to list profile names, contact
// names, form aliases and known tarnels, without the vault lock and without writing.

#include <optional>
#include <string>
#include <utility>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/last_error.h"
#include "bindings/messages.h"
#include "bindings/results.h"
#include "vault_api/read_only_vault_directory.h"

// The object behind the host's pointer. new_handle builds it by brace initialisation from the
// opened directory, so a further member without a default would have to be supplied there too.
struct ReadOnlyVaultHandle {
  tarnel::vault::ReadOnlyVaultDirectory value;
};

namespace {

using tarnel::bindings::failed_buffer;
using tarnel::bindings::set_error;
using tarnel::page_api::SecureString;

// Shared by the list exports, which test the handle before reaching through it.
constexpr const char* kReadOnlyVaultHandleNull = "read-only vault handle is null";

// The password's secure copy, or none with literal stored (also when the copy fails).
std::optional<SecureString> password_or(const uint8_t* ptr, size_t len, const char* literal) {
  auto bytes = tarnel::bindings::byte_argument(ptr, len);
  if (!bytes) {
    set_error(literal);
    return std::nullopt;
  }
  auto password = tarnel::bindings::password_copy(*bytes);
  // Replaces whatever text the failed copy may have left, so the host sees the same message for a
  // null pointer and for a failed copy. The empty optional is then returned as it is.
  if (!password) set_error(literal);
  return password;
}

}  // namespace

extern "C" {

// The path is checked first, so a bad path ends the call before a secure copy of the password is
// made. Both arguments share one failure text, which therefore does not say which of them was
// refused.
TARNEL_API ReadOnlyVaultHandle* vault_read_only_open(const uint8_t* path_ptr, size_t path_len,
                                                     const uint8_t* password_ptr,
                                                     size_t password_len) noexcept {
  constexpr const char* kInvalid = "invalid read-only vault input";
  auto path = tarnel::bindings::text_or(path_ptr, path_len, kInvalid);
  if (!path) return nullptr;
  auto password = password_or(password_ptr, password_len, kInvalid);
  if (!password) return nullptr;
  // On success the opened directory is moved into a new handle and the last error is cleared; on
  // failure the host gets NULL and the error from open. The local password copy ends with this
  // call either way.
  return tarnel::bindings::handle_result<ReadOnlyVaultHandle>(
      tarnel::vault::ReadOnlyVaultDirectory::open(std::string(*path), *password));
}

// Differs from vault_read_only_open in leaving the location to open_default and in having a
// failure text that names the password, the only argument that can be wrong.
TARNEL_API ReadOnlyVaultHandle* vault_read_only_open_default(const uint8_t* password_ptr,
                                                             size_t password_len) noexcept {
  auto password = password_or(password_ptr, password_len, "invalid read-only vault password");
  if (!password) return nullptr;
  return tarnel::bindings::handle_result<ReadOnlyVaultHandle>(
      tarnel::vault::ReadOnlyVaultDirectory::open_default(*password));
}

// The profile names a host sees are the names of the vault's private keys. The outcome is handed
// on without a check here.
TARNEL_API TarnelBuffer vault_read_only_list_profile_names(ReadOnlyVaultHandle* vault) noexcept {
  if (vault == nullptr) return failed_buffer(kReadOnlyVaultHandleNull);
  return tarnel::bindings::string_list_buffer(vault->value.list_private_key_names());
}

TARNEL_API TarnelBuffer vault_read_only_list_contact_names(ReadOnlyVaultHandle* vault) noexcept {
  if (vault == nullptr) return failed_buffer(kReadOnlyVaultHandleNull);
  return tarnel::bindings::string_list_buffer(vault->value.list_contact_names());
}

TARNEL_API TarnelBuffer vault_read_only_list_form_aliases(ReadOnlyVaultHandle* vault) noexcept {
  if (vault == nullptr) return failed_buffer(kReadOnlyVaultHandleNull);
  return tarnel::bindings::string_list_buffer(vault->value.list_form_aliases());
}

// Unlike the name lists, this result is opened here, because the message builder needs the vector
// itself and a failed read must become a failed buffer first.
TARNEL_API TarnelBuffer vault_read_only_list_known_tarnels(ReadOnlyVaultHandle* vault) noexcept {
  if (vault == nullptr) return failed_buffer(kReadOnlyVaultHandleNull);
  auto known = vault->value.list_known_tarnels();
  if (!known) return failed_buffer(known.error());
  return tarnel::bindings::protobuf_buffer(tarnel::bindings::known_tarnel_list_proto(*known));
}

// Deletes the object outright, so a handle may be freed once and must not be used by a list export
// afterwards; NULL is accepted.
TARNEL_API void vault_read_only_free(ReadOnlyVaultHandle* vault) noexcept {
  tarnel::bindings::free_handle(vault);
}

}  // extern "C"
