// The vault handle's lifecycle exports: opening (creating when absent) and freeing.

#include <string>

#include "bindings/arguments.h"
#include "bindings/last_error.h"
#include "bindings/results.h"
#include "bindings/vault_handle.h"

namespace {

using tarnel::bindings::set_error;

constexpr const char* kInvalidVaultInput = "invalid vault input";

}  // namespace

extern "C" {

TARNEL_API VaultDirectoryHandle* vault_directory_open(const uint8_t* path_ptr, size_t path_len,
                                                      const uint8_t* password_ptr,
                                                      size_t password_len) noexcept {
  auto path = tarnel::bindings::text_argument(path_ptr, path_len);
  if (!path) {
    set_error(kInvalidVaultInput);
    return nullptr;
  }
  auto password_bytes = tarnel::bindings::byte_argument(password_ptr, password_len);
  if (!password_bytes) {
    set_error(kInvalidVaultInput);
    return nullptr;
  }
  if (!tarnel::bindings::password_is_text(*password_bytes)) return nullptr;
  auto password = tarnel::bindings::password_copy(*password_bytes);
  if (!password) return nullptr;
  return tarnel::bindings::handle_result<VaultDirectoryHandle>(
      tarnel::vault::VaultDirectory::open_or_create(std::string(*path), *password));
}

TARNEL_API void vault_directory_free(VaultDirectoryHandle* vault) noexcept {
  tarnel::bindings::free_handle(vault);
}

}  // extern "C"
