// The session agent exports: running, starting, stopping and asking after the agent, caching
// and fetching keys in it, and registering secret activities. Each export checks its
// arguments, makes one agent client call and converts the result; a client failure stores
// the transport's own text.

#include <algorithm>
#include <optional>
#include <string_view>

#include "bindings/arguments.h"
#include "bindings/buffers.h"
#include "bindings/envelope.h"
#include "bindings/key_handles.h"
#include "bindings/last_error.h"
#include "bindings/results.h"
#include "proto/bindings.pb.h"
#include "vault_api/agent_client_services.h"
#include "vault_api/agent_log.h"
#include "vault_api/sleep_watcher.h"

// Opaque handle that the begin export returns and the end export takes back. It stays at global
// scope because the exported signatures name it, and the member's type is fully qualified because
// both structs share a name.
struct SecretActivityGuard {
  tarnel::vault::SecretActivityGuard value;
};

namespace {

using tarnel::bindings::clear_error;
using tarnel::bindings::failed_buffer;
using tarnel::bindings::set_error;
using tarnel::bindings::tarnel_id_argument;
using tarnel::bindings::text_or;
using tarnel::model::TarnelId;
using tarnel::page_api::SecureVec;
using tarnel::vault::AgentClient;
using tarnel::vault::IoOutcome;

// Covers content keys and the vault unlock secret. byte_argument accepts length 0 with any
// pointer, so only NULL with a positive length leads here.
constexpr const char* kKeyNull = "key pointer is null";
constexpr const char* kInvalidVaultId = "invalid vault id";
// Also stored when the vault text of an owner-key export is refused, and for a NULL signing key
// handle.
constexpr const char* kInvalidOwner = "invalid owner profile";
constexpr const char* kInvalidKind = "invalid activity kind";
constexpr const char* kUnknownKind = "unknown activity kind";

// The vault path and owner texts of the owner-key exports, or the refusal stored.
struct OwnerArguments {
  // Both views point into the caller's memory, so they must not outlive the export call that built
  // them.
  std::string_view vault;
  std::string_view owner;
};

// The vault text is checked first, and a refusal there returns before the owner text is looked at.
// Zero-length texts pass as empty views and are left for the client to judge.
std::optional<OwnerArguments> owner_arguments(const uint8_t* vault_ptr, size_t vault_len,
                                              const uint8_t* owner_ptr, size_t owner_len) {
  auto vault = text_or(vault_ptr, vault_len, kInvalidOwner);
  if (!vault) return std::nullopt;
  auto owner = text_or(owner_ptr, owner_len, kInvalidOwner);
  if (!owner) return std::nullopt;
  return OwnerArguments{*vault, *owner};
}

// Shared ending of the exports that return bool from a client call. Success clears the last error,
// so a text left by an earlier call cannot be taken for this one's.
bool client_result(const IoOutcome<void>& outcome) {
  if (!outcome) {
    set_error(outcome.error().text);
    return false;
  }
  clear_error();
  return true;
}

// The cached secret copied out of secure memory; {NULL, 0} with an empty last error when
// nothing is cached.
TarnelBuffer cached_secret_buffer(const IoOutcome<std::optional<SecureVec>>& cached) {
  if (!cached) return failed_buffer(cached.error().text);
  // The outer result says whether the call worked, the inner optional whether a secret was cached.
  // Both misses return the same buffer, so the cleared error is what tells "not cached" from a
  // failure. A cached secret of zero bytes goes on to the copy below and comes back as
  // kEmptyBufferPointer with length 0.
  if (!*cached) {
    clear_error();
    return tarnel::bindings::kFailedBuffer;
  }
  // The copy can still fail when the secure memory cannot be read; secure_bytes_buffer then
  // releases its block and stores the error itself.
  return tarnel::bindings::secure_bytes_buffer(**cached);
}

}  // namespace

extern "C" {

// ---- Running the agent ----

TARNEL_API bool vault_agent_serve(void) noexcept {
  // Exports that talk to the agent build a temporary AgentClient per call, so no client object
  // carries over from one call to the next.
  return client_result(AgentClient().serve_agent());
}

TARNEL_API bool vault_agent_start(void) noexcept {
  return client_result(AgentClient().start());
}

TARNEL_API bool vault_agent_stop(void) noexcept {
  return client_result(AgentClient().stop());
}

// False is an answer here, not a failure: this export neither stores nor clears the last error, so
// a text read afterwards may belong to an earlier call.
TARNEL_API bool vault_is_running(void) noexcept {
  return AgentClient().is_running();
}

TARNEL_API bool vault_agent_verify_transport(void) noexcept {
  return client_result(AgentClient().verify_agent_transport_security());
}

TARNEL_API TarnelBuffer vault_agent_sleep_support(void) noexcept {
  const auto support = tarnel::vault::agent_sleep_support();
  tarnel::bindings_proto::AgentSleepSupport message;
  message.set_sleep_notifications(support.sleep_notifications);
  message.set_clears_on_sleep(support.clears_on_sleep);
  message.set_idle_sleep_prevention(support.idle_sleep_prevention);
  return tarnel::bindings::protobuf_buffer(message);
}

TARNEL_API TarnelBuffer vault_agent_log_destination(void) noexcept {
  return tarnel::bindings::text_buffer(tarnel::vault::agent_log_destination());
}

TARNEL_API TarnelBuffer vault_agent_log_path(void) noexcept {
  // A missing path is replaced by a default text, so it comes back as a successful buffer with the
  // last error cleared, not as a failed one.
  return tarnel::bindings::text_buffer(tarnel::vault::agent_log_path().value_or(""));
}

// ---- Content keys by tarnel id ----

TARNEL_API bool vault_agent_put(const uint8_t* id_ptr, size_t id_len, const uint8_t* key_ptr,
                                size_t key_len) noexcept {
  auto id = tarnel_id_argument(id_ptr, id_len);
  if (!id) return false;
  auto key = tarnel::bindings::byte_argument(key_ptr, key_len);
  if (!key) {
    set_error(kKeyNull);
    return false;
  }
  return client_result(AgentClient().put(*id, *key));
}

TARNEL_API TarnelBuffer vault_agent_get(const uint8_t* id_ptr, size_t id_len) noexcept {
  auto id = tarnel_id_argument(id_ptr, id_len);
  // The stored refusal keeps this apart from "nothing cached": an id of 15 bytes leaves "tarnel id
  // must be 16 bytes", while a miss leaves the last error empty.
  if (!id) return tarnel::bindings::kFailedBuffer;
  return cached_secret_buffer(AgentClient().get(*id));
}

TARNEL_API bool vault_agent_forget(const uint8_t* id_ptr, size_t id_len) noexcept {
  auto id = tarnel_id_argument(id_ptr, id_len);
  if (!id) return false;
  return client_result(AgentClient().forget(*id));
}

TARNEL_API TarnelBuffer vault_agent_list(void) noexcept {
  auto listed = AgentClient().list();
  if (!listed) return failed_buffer(listed.error().text);
  tarnel::bindings_proto::AgentEntryList message;
  for (const auto& cached : *listed) {
    auto* entry = message.add_entries();
    entry->set_name(cached.name);
    if (cached.path) entry->set_path(*cached.path);
    // The flag separates an unknown time from an expired one. An entry with 0 ms left is sent as
    // known with 0; one without a value leaves both fields at their defaults, so readers must test
    // the flag before the number.
    if (cached.ms_left) {
      entry->set_time_left_known(true);
      entry->set_milliseconds_left(*cached.ms_left);
    }
  }
  return tarnel::bindings::protobuf_buffer(message);
}

TARNEL_API bool vault_forget_all(void) noexcept {
  return client_result(AgentClient().forget_all());
}

// ---- Vault unlock secret and owner signing keys ----

TARNEL_API bool vault_agent_put_vault_unlock_key(const uint8_t* vault_ptr, size_t vault_len,
                                                 const uint8_t* secret_ptr, size_t secret_len,
                                                 uint64_t ttl_seconds) noexcept {
  auto vault = text_or(vault_ptr, vault_len, kInvalidVaultId);
  if (!vault) return false;
  auto secret = tarnel::bindings::byte_argument(secret_ptr, secret_len);
  if (!secret) {
    set_error(kKeyNull);
    return false;
  }
  // The secret is taken as raw bytes with no UTF-8 check. password_copy stores its own error, so a
  // failure just returns. The secure copy is then moved into the client, while the caller's bytes
  // stay untouched and remain the caller's to wipe.
  auto password = tarnel::bindings::password_copy(*secret);
  if (!password) return false;
  return client_result(
      AgentClient().put_vault_unlock_key(*vault, std::move(*password), ttl_seconds));
}

TARNEL_API TarnelBuffer vault_agent_get_vault_unlock_key(const uint8_t* vault_ptr,
                                                         size_t vault_len) noexcept {
  auto vault = text_or(vault_ptr, vault_len, kInvalidVaultId);
  if (!vault) return tarnel::bindings::kFailedBuffer;
  return cached_secret_buffer(AgentClient().get_vault_unlock_key(*vault));
}

TARNEL_API bool vault_agent_forget_vault_unlock_key(const uint8_t* vault_ptr,
                                                    size_t vault_len) noexcept {
  auto vault = text_or(vault_ptr, vault_len, kInvalidVaultId);
  if (!vault) return false;
  return client_result(AgentClient().forget_vault_unlock_key(*vault));
}

TARNEL_API bool vault_agent_put_owner_signing_key(const uint8_t* vault_ptr, size_t vault_len,
                                                  const uint8_t* owner_ptr, size_t owner_len,
                                                  const SigningKeyHandle* key,
                                                  uint64_t ttl_seconds) noexcept {
  auto args = owner_arguments(vault_ptr, vault_len, owner_ptr, owner_len);
  if (!args) return false;
  // Must come before the clone, which dereferences the handle.
  if (key == nullptr) {
    set_error(kInvalidOwner);
    return false;
  }
  // The agent gets a copy; the caller's handle stays the caller's.
  auto copy = key->value.try_clone();
  if (!copy) {
    set_error(copy.error());
    return false;
  }
  return client_result(
      AgentClient().put_owner_signing_key(args->vault, args->owner, std::move(*copy), ttl_seconds));
}

// NULL has three causes: refused arguments, a client failure, or no cached key. The first two
// store a text and the last clears it, so callers must read the last error to tell them apart. A
// non-NULL handle belongs to the caller.
TARNEL_API SigningKeyHandle* vault_agent_get_owner_signing_key(const uint8_t* vault_ptr,
                                                               size_t vault_len,
                                                               const uint8_t* owner_ptr,
                                                               size_t owner_len) noexcept {
  auto args = owner_arguments(vault_ptr, vault_len, owner_ptr, owner_len);
  if (!args) return nullptr;
  auto cached = AgentClient().get_owner_signing_key(args->vault, args->owner);
  if (!cached) {
    set_error(cached.error().text);
    return nullptr;
  }
  if (!*cached) {
    clear_error();
    return nullptr;
  }
  return tarnel::bindings::new_handle<SigningKeyHandle>(std::move(**cached));
}

TARNEL_API bool vault_agent_forget_owner_signing_key(const uint8_t* vault_ptr, size_t vault_len,
                                                     const uint8_t* owner_ptr,
                                                     size_t owner_len) noexcept {
  auto args = owner_arguments(vault_ptr, vault_len, owner_ptr, owner_len);
  if (!args) return false;
  return client_result(AgentClient().forget_owner_signing_key(args->vault, args->owner));
}

// ---- Secret activities ----

TARNEL_API SecretActivityGuard* vault_agent_begin_activity(const uint8_t* kind_ptr,
                                                           size_t kind_len) noexcept {
  auto text = text_or(kind_ptr, kind_len, kInvalidKind);
  if (!text) return nullptr;
  // Bytes that are not text were refused above with kInvalidKind; readable text that names no
  // activity gets kUnknownKind. A zero-length name passes the text check and is decided by this
  // lookup.
  auto kind = tarnel::vault::secret_activity_from_name(*text);
  if (!kind) {
    set_error(kUnknownKind);
    return nullptr;
  }
  // The client is a temporary that ends with this statement, while the guard lives on in the
  // handle until vault_agent_end_activity. The guard therefore must not depend on this client
  // object staying alive.
  return tarnel::bindings::new_handle<SecretActivityGuard>(
      AgentClient().begin_secret_activity(*kind));
}

TARNEL_API void vault_agent_end_activity(SecretActivityGuard* guard) noexcept {
  // The guard's destructor unregisters it, once.
  tarnel::bindings::free_handle(guard);
}

}  // extern "C"
