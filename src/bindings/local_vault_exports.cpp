// The vault-aware exports: tarnel files opened and created through the local vault, which
// signs with the vault's default owner signing key, falls back on the vault's key-directory
// copies and caches content keys in the session agent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/arguments.h"
#include "bindings/key_handles.h"
#include "bindings/last_error.h"
#include "bindings/results.h"
#include "bindings/tarnel_handle.h"
#include "bindings/vault_handle.h"
#include "page_api/secure_vec.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "vault_api/vault.h"

namespace {

using tarnel::bindings::byte_argument;
using tarnel::bindings::handle_result;
using tarnel::bindings::kVaultHandleNull;
using tarnel::bindings::set_error;
using tarnel::engine::TarnelOpen;
using tarnel::engine::TarnelProtection;
using tarnel::page_api::SecureString;
using tarnel::page_api::SecureVec;
using tarnel::vault::local_vault;

// One text for unusable paths, passwords, keys and null key handles alike: the host learns that an
// argument was refused, not which one.
constexpr const char* kInvalidVaultInput = "invalid vault input";

// The local vault has no state: its handle is a fixed value that owns nothing.
LocalVaultHandle* const kLocalVault = reinterpret_cast<LocalVaultHandle*>(uintptr_t{1});

// The password argument copied into secure memory, or none with the refusal stored: NULL with
// a positive length is invalid input; bytes that are not UTF-8 are refused before anything
// is copied.
std::optional<SecureString> password_argument(const uint8_t* ptr, size_t len) {
  auto bytes = byte_argument(ptr, len);
  if (!bytes) {
    set_error(kInvalidVaultInput);
    return std::nullopt;
  }
  // password_is_text stores its own refusal, so the plain return keeps that text instead of
  // replacing it with the general one. The copy on the next line can also come back empty, and the
  // callers treat both cases the same way.
  if (!tarnel::bindings::password_is_text(*bytes)) return std::nullopt;
  return tarnel::bindings::password_copy(*bytes);
}

// The content key argument's secure copy, or none with the refusal stored (a short key is
// refused before it is copied).
std::optional<SecureVec> content_key_argument(std::span<const uint8_t> key) {
  if (!tarnel::bindings::content_key_length_ok(key)) return std::nullopt;
  auto secure = SecureVec::try_from_slice(key);
  if (!secure) {
    set_error(secure.error());
    return std::nullopt;
  }
  return std::move(*secure);
}

// Lets a check in create_for_contact store its refusal and leave in one return statement; the null
// it returns is the failure value of the exports that create a tarnel.
TarnelHandle* refuse(const char* text) {
  set_error(text);
  return nullptr;
}

struct PathAndPassword {
  std::string path;
  SecureString password;
};

// The checks of the exports that take a path and a password, in parameter order; none with
// the refusal stored.
std::optional<PathAndPassword> path_and_password(const LocalVaultHandle* vault,
                                                 const uint8_t* path_ptr, size_t path_len,
                                                 const uint8_t* password_ptr, size_t password_len) {
  // The handle is only compared with null, since the work goes through local_vault(). Testing it
  // first means a null vault is reported even when the path or password is bad too, and no
  // password has been copied by then.
  if (vault == nullptr) {
    set_error(kVaultHandleNull);
    return std::nullopt;
  }
  auto path = tarnel::bindings::host_path_argument(path_ptr, path_len);
  if (!path) {
    set_error(kInvalidVaultInput);
    return std::nullopt;
  }
  auto password = password_argument(password_ptr, password_len);
  if (!password) return std::nullopt;
  return PathAndPassword{std::move(*path), std::move(*password)};
}

// The signing key is checked along with these but not carried: the exports read it through their
// own pointer, which they may do only after path_and_key has returned a value.
struct PathAndKey {
  std::string path;
  SecureVec key;
};

// The same for a path, a raw content key and a signing key.
std::optional<PathAndKey> path_and_key(const LocalVaultHandle* vault, const uint8_t* path_ptr,
                                       size_t path_len, const uint8_t* key_ptr, size_t key_len,
                                       const SigningKeyHandle* signing_key) {
  if (vault == nullptr) {
    set_error(kVaultHandleNull);
    return std::nullopt;
  }
  auto path = tarnel::bindings::host_path_argument(path_ptr, path_len);
  auto key = byte_argument(key_ptr, key_len);
  // These three share one refusal, so they are tested together. The key's length is judged only
  // afterwards: a short key with a null signing key gives the general text, and the key is not
  // copied into secure memory until the other arguments have passed.
  if (!path || !key || signing_key == nullptr) {
    set_error(kInvalidVaultInput);
    return std::nullopt;
  }
  auto secure = content_key_argument(*key);
  if (!secure) return std::nullopt;
  return PathAndKey{std::move(*path), std::move(*secure)};
}

// A new tarnel with one contact slot, made whole or staged, after the checks in parameter order.
TarnelHandle* create_for_contact(LocalVaultHandle* vault, const uint8_t* path_ptr, size_t path_len,
                                 const ContactPublicKeyHandle* public_key, const uint8_t* name_ptr,
                                 size_t name_len, const SigningKeyHandle* signing_key,
                                 bool staged) {
  // The order of these returns decides which error the host sees: vault, then path and public key,
  // then name, then signing key. An invalid name together with a null signing key is reported as
  // the name.
  if (vault == nullptr) return refuse(kVaultHandleNull);
  auto path = tarnel::bindings::host_path_argument(path_ptr, path_len);
  if (!path || public_key == nullptr) return refuse(kInvalidVaultInput);
  // NULL is no name whatever the length; otherwise the bytes, empty included, must be UTF-8.
  std::optional<std::string> name;
  // NULL with length 5 leaves name without a value, while a non-null pointer with length 0 gives a
  // name that is present but empty; TarnelProtection::contact receives these as different values.
  if (name_ptr != nullptr) {
    auto text = tarnel::bindings::text_argument(name_ptr, name_len);
    if (!text) return refuse("invalid contact name");
    name = std::string(*text);
  }
  if (signing_key == nullptr) return refuse(kInvalidVaultInput);
  auto protection = TarnelProtection::contact(std::move(name), public_key->value);
  // staged picks the vault call and nothing else, so both kinds of creation pass the same checks.
  // std::move stands in both branches, but only the chosen one is evaluated, so protection is
  // moved from once.
  return handle_result<TarnelHandle>(staged
                                         ? local_vault().create_tarnel_staged_with_signing_key(
                                               *path, std::move(protection), signing_key->value)
                                         : local_vault().create_tarnel_with_signing_key(
                                               *path, std::move(protection), signing_key->value));
}

}  // namespace

extern "C" {

// Cannot fail and allocates nothing: each call returns the same handle. Its value 1 serves to
// differ from null, the one thing the exports test; it is not the address of an object and must
// never be dereferenced.
TARNEL_API LocalVaultHandle* vault_local(void) noexcept {
  return kLocalVault;
}

// There is nothing to release, so a second call or a NULL argument does nothing either, and the
// handle keeps working in later calls.
TARNEL_API void vault_free(LocalVaultHandle* vault) noexcept {
  (void)vault;
}

TARNEL_API TarnelHandle* vault_open_tarnel_password(LocalVaultHandle* vault,
                                                    const uint8_t* path_ptr, size_t path_len,
                                                    const uint8_t* password_ptr,
                                                    size_t password_len) noexcept {
  auto args = path_and_password(vault, path_ptr, path_len, password_ptr, password_len);
  if (!args) return nullptr;
  // args lives until this function returns, so the path and password stay valid throughout the
  // vault call.
  return handle_result<TarnelHandle>(
      local_vault().open_tarnel_with(args->path, TarnelOpen::password(args->password)));
}

TARNEL_API TarnelHandle* vault_open_tarnel_content_key(
    LocalVaultHandle* vault, const uint8_t* path_ptr, size_t path_len, const uint8_t* key_ptr,
    size_t key_len, const SigningKeyHandle* signing_key) noexcept {
  auto args = path_and_key(vault, path_ptr, path_len, key_ptr, key_len, signing_key);
  if (!args) return nullptr;
  // The key is moved out of args while the path is still read from it. The two are separate
  // members, so the order in which the arguments are evaluated does not matter.
  return handle_result<TarnelHandle>(local_vault().open_tarnel_with_signing_key(
      args->path, TarnelOpen::key(std::move(args->key)), signing_key->value));
}

TARNEL_API TarnelHandle* vault_create_tarnel_password(LocalVaultHandle* vault,
                                                      const uint8_t* path_ptr, size_t path_len,
                                                      const uint8_t* password_ptr,
                                                      size_t password_len) noexcept {
  auto args = path_and_password(vault, path_ptr, path_len, password_ptr, password_len);
  if (!args) return nullptr;
  // No signing key is passed here, unlike the content key and contact exports, which refuse a null
  // one.
  return handle_result<TarnelHandle>(
      local_vault().create_tarnel(args->path, TarnelProtection::password(args->password)));
}

TARNEL_API TarnelHandle* vault_create_tarnel_password_staged(LocalVaultHandle* vault,
                                                             const uint8_t* path_ptr,
                                                             size_t path_len,
                                                             const uint8_t* password_ptr,
                                                             size_t password_len) noexcept {
  auto args = path_and_password(vault, path_ptr, path_len, password_ptr, password_len);
  if (!args) return nullptr;
  return handle_result<TarnelHandle>(
      local_vault().create_tarnel_staged(args->path, TarnelProtection::password(args->password)));
}

TARNEL_API TarnelHandle* vault_create_tarnel_content_key(
    LocalVaultHandle* vault, const uint8_t* path_ptr, size_t path_len, const uint8_t* key_ptr,
    size_t key_len, const SigningKeyHandle* signing_key) noexcept {
  auto args = path_and_key(vault, path_ptr, path_len, key_ptr, key_len, signing_key);
  if (!args) return nullptr;
  return handle_result<TarnelHandle>(local_vault().create_tarnel_with_signing_key(
      args->path, TarnelProtection::key(std::move(args->key)), signing_key->value));
}

TARNEL_API TarnelHandle* vault_create_tarnel_contact(LocalVaultHandle* vault,
                                                     const uint8_t* path_ptr, size_t path_len,
                                                     const ContactPublicKeyHandle* public_key,
                                                     const uint8_t* name_ptr, size_t name_len,
                                                     const SigningKeyHandle* signing_key) noexcept {
  return create_for_contact(vault, path_ptr, path_len, public_key, name_ptr, name_len, signing_key,
                            false);
}

TARNEL_API TarnelHandle* vault_create_tarnel_contact_staged(
    LocalVaultHandle* vault, const uint8_t* path_ptr, size_t path_len,
    const ContactPublicKeyHandle* public_key, const uint8_t* name_ptr, size_t name_len,
    const SigningKeyHandle* signing_key) noexcept {
  return create_for_contact(vault, path_ptr, path_len, public_key, name_ptr, name_len, signing_key,
                            true);
}

// Closes no TarnelHandle: it asks the session agent to forget the content key of the tarnel at
// this path. The agent is asked by tarnel id, so the id is read from the path first; if that
// fails, the agent is not asked and the result is false.
TARNEL_API bool vault_close_tarnel(LocalVaultHandle* vault, const uint8_t* path_ptr,
                                   size_t path_len) noexcept {
  if (vault == nullptr) {
    set_error(kVaultHandleNull);
    return false;
  }
  auto path = tarnel::bindings::host_path_argument(path_ptr, path_len);
  if (!path) {
    set_error("invalid vault path");
    return false;
  }
  auto id = tarnel::engine::Tarnel::read_tarnel_id(*path);
  if (!id) {
    set_error(id.error());
    return false;
  }
  return tarnel::bindings::bool_result(tarnel::vault::AgentClient().forget_content_key(*id));
}

// Takes no path and reads no tarnel id, so it also covers keys whose tarnel can no longer be read,
// which vault_close_tarnel cannot do.
TARNEL_API bool vault_close_all(LocalVaultHandle* vault) noexcept {
  if (vault == nullptr) {
    set_error(kVaultHandleNull);
    return false;
  }
  return tarnel::bindings::bool_result(tarnel::vault::AgentClient().forget_all_content_keys());
}

// Makes no handle; the outcome is only a bool. ttl_seconds is passed on unchecked, 0 included, so
// any limit on it is for the vault to apply.
TARNEL_API bool vault_cache_tarnel_password(LocalVaultHandle* vault, const uint8_t* path_ptr,
                                            size_t path_len, const uint8_t* password_ptr,
                                            size_t password_len, uint64_t ttl_seconds) noexcept {
  auto args = path_and_password(vault, path_ptr, path_len, password_ptr, password_len);
  if (!args) return false;
  return tarnel::bindings::bool_result(
      local_vault().cache_tarnel_password_for_duration(args->path, args->password, ttl_seconds));
}

}  // extern "C"
