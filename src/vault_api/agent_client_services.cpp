/*
 * Turns the library's requests for remembered keys into requests to the session agent, choosing
 * for each one an entry name or a tarnel id, a file path and a lifetime. Storing the vault's keys,
 * or content keys through the ContentKeyStore calls, first consults the auto-open scope and
 * reports success without sending anything when that forbids it; forgetting skips the check. A
 * miss is an empty optional inside a successful outcome, distinct from a transport failure. The
 * ContentKeyStore calls convert transport failures to the library's own error type, while the
 * others pass IoError through.
 */
#include "vault_api/agent_client_services.h"

#include <utility>

#include "platform/process.h"
#include "tarnel_api/model/utf8.h"
#include "vault_api/agent_entry_names.h"
#include "vault_api/agent_server.h"
#include "vault_api/agent_socket_dir.h"
#include "vault_api/auto_open_scope.h"

namespace tarnel::vault {

namespace {

using page_api::SecureVec;

Status to_status(IoOutcome<void>&& outcome) {
  if (!outcome) return std::unexpected(io_to_core(outcome.error()));
  return {};
}

}  // namespace

// Only the text survives: the kind of failure (TimedOut or InvalidData, for instance) is lost, so
// callers of the ContentKeyStore calls cannot branch on it.
Error io_to_core(const IoError& error) {
  return Error::io(error.text);
}

// Evaluated anew by each gated call, with no answer kept in the client. Any scope other than Off
// allows remembering.
bool AgentClient::scope_allows_remembering() const {
  auto scope = auto_open_scope(*env_);
  return scope && *scope != AutoOpenScope::Off;
}

// ---- ContentKeyStore ----

Result<std::optional<SecureVec>> AgentClient::get_content_key(const model::TarnelId& id) const {
  auto key = transport_.get(id);
  if (!key) return std::unexpected(io_to_core(key.error()));
  // Moves the inner optional out, so a miss passes through as success with no key.
  return std::move(*key);
}

// The two entries go in separate requests. If the first fails, the second is not attempted, so
// after an error the read-only entry may still be cached.
Status AgentClient::forget_content_key(const model::TarnelId& id) const {
  if (auto r = to_status(transport_.forget(id)); !r) return r;
  return to_status(transport_.forget_named(read_only_content_entry_name(id)));
}

Status AgentClient::forget_all_content_keys() const {
  return to_status(transport_.forget_all());
}

Status AgentClient::put_content_key_for_path(const model::TarnelId& id, SecureVec key,
                                             std::string_view tarnel_path) const {
  return put_content_key_for_path_with_ttl(id, std::move(key), tarnel_path, kDefaultTtlSeconds);
}

Status AgentClient::put_content_key_for_path_with_ttl(const model::TarnelId& id, SecureVec key,
                                                      std::string_view tarnel_path,
                                                      uint64_t ttl_seconds) const {
  // With nothing to be remembered, no agent is started to remember it; key is wiped on return.
  if (!scope_allows_remembering()) return {};
  // The path sent is text: one that is not valid UTF-8 is converted lossily and may differ from
  // the file's real name.
  return to_status(transport_.put(id, key, model::utf8_lossy(tarnel_path), ttl_seconds));
}

Result<std::optional<SecureVec>> AgentClient::get_read_only_content_key(
    const model::TarnelId& id) const {
  auto key = transport_.get_named(read_only_content_entry_name(id));
  if (!key) return std::unexpected(io_to_core(key.error()));
  return std::move(*key);
}

Status AgentClient::put_read_only_content_key_for_path(const model::TarnelId& id, SecureVec key,
                                                       std::string_view tarnel_path) const {
  if (!scope_allows_remembering()) return {};
  // As the put by id: an agent is started when none runs.
  if (auto started = transport_.ensure_agent(); !started) {
    // This must be reported here: with no agent listening, put_named would succeed and store
    // nothing, hiding the failed start.
    return std::unexpected(io_to_core(started.error()));
  }
  // An agent that ends after ensure_agent still makes this succeed with nothing stored, so success
  // does not prove that the key is cached.
  return to_status(transport_.put_named(read_only_content_entry_name(id), key,
                                        model::utf8_lossy(tarnel_path), kDefaultTtlSeconds));
}

// ---- Content keys by tarnel id ----

IoOutcome<std::optional<SecureVec>> AgentClient::get(const model::TarnelId& id) const {
  return transport_.get(id);
}

// Unlike the ContentKeyStore puts, this one does not consult the auto-open scope, so it stores the
// key even when that is Off.
IoOutcome<void> AgentClient::put(const model::TarnelId& id, std::span<const uint8_t> key) const {
  auto secure = SecureVec::try_from_slice(key);
  if (!secure) return std::unexpected(IoError::secure_memory(secure.error()));
  // The two empty values are the path and the lifetime.
  return transport_.put(id, *secure, std::nullopt, std::nullopt);
}

IoOutcome<void> AgentClient::forget(const model::TarnelId& id) const {
  return transport_.forget(id);
}

IoOutcome<void> AgentClient::forget_all() const {
  return transport_.forget_all();
}

IoOutcome<std::vector<CachedTarnel>> AgentClient::list() const {
  return transport_.list();
}

// ---- The agent itself ----

IoOutcome<void> AgentClient::stop() const {
  return transport_.stop();
}

IoOutcome<void> AgentClient::start() const {
  return transport_.ensure_agent();
}

// The transport calls may throw, for example when memory runs out; without the catch, an exception
// leaving this noexcept function would end the process.
bool AgentClient::is_running() const noexcept {
  try {
    auto compatible = transport_.existing_agent_is_compatible();
    return compatible && *compatible;
  } catch (...) {
    return false;
  }
}

IoOutcome<void> AgentClient::serve_agent() const {
  AgentServices services;
  services.env = env_;
  services.own_process = true;
  // The qualification is needed: inside the class, the plain name finds this member, which takes
  // no arguments, and not the free function.
  return vault::serve_agent(services);
}

IoOutcome<void> AgentClient::verify_agent_transport_security() const {
  auto dir = socket_dir(*env_);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return prepare_socket_dir(*dir);
}

// ---- The vault's keys ----

IoOutcome<std::optional<SecureVec>> AgentClient::get_vault_unlock_key(
    std::string_view container_path) const {
  // The caller sees the same result as for a key that is not cached, and so needs no separate case
  // for a forbidding scope.
  if (!scope_allows_remembering()) return std::optional<SecureVec>();
  return transport_.get_named(vault_unlock_entry_name(container_path));
}

IoOutcome<void> AgentClient::put_vault_unlock_key(std::string_view container_path,
                                                  page_api::SecureString password,
                                                  std::optional<uint64_t> ttl_seconds) const {
  if (!scope_allows_remembering()) return {};
  // The frame carries its own copy of the password; this one is wiped on return.
  return transport_.put_named(vault_unlock_entry_name(container_path), password.bytes(),
                              std::nullopt, ttl_seconds);
}

// Not gated by the scope, so a password cached before the scope was turned Off can still be
// removed.
IoOutcome<void> AgentClient::forget_vault_unlock_key(std::string_view container_path) const {
  return transport_.forget_named(vault_unlock_entry_name(container_path));
}

IoOutcome<std::optional<keys::OwnerSigningKeyPair>> AgentClient::get_owner_signing_key(
    std::string_view container_path, std::string_view owner) const {
  using Found = std::optional<keys::OwnerSigningKeyPair>;
  if (!scope_allows_remembering()) return Found();
  auto record = transport_.get_named(owner_signing_entry_name(container_path, owner));
  if (!record) return std::unexpected(std::move(record.error()));
  // The outcome holds an optional, so both layers must be tested before the double dereference
  // below: first for a transport failure, then for a miss.
  if (!*record) return Found();
  // A record that does not decode stays in the agent; it expires like any other entry.
  auto key = keys::OwnerSigningKeyPair::from_private_key_record(std::move(**record));
  if (!key) return std::unexpected(IoError::invalid_data(key.error().message()));
  return Found(std::move(*key));
}

IoOutcome<void> AgentClient::put_owner_signing_key(std::string_view container_path,
                                                   std::string_view owner,
                                                   keys::OwnerSigningKeyPair key,
                                                   std::optional<uint64_t> ttl_seconds) const {
  if (!scope_allows_remembering()) return {};
  auto record = key.private_key_record();
  // A key pair that cannot be turned into a record is reported as InvalidData, and nothing is sent
  // to the agent.
  if (!record) return std::unexpected(IoError::invalid_data(record.error().message()));
  return transport_.put_named(owner_signing_entry_name(container_path, owner), *record,
                              std::nullopt, ttl_seconds);
}

IoOutcome<void> AgentClient::forget_owner_signing_key(std::string_view container_path,
                                                      std::string_view owner) const {
  return transport_.forget_named(owner_signing_entry_name(container_path, owner));
}

// ---- Secret activities ----

SecretActivityGuard AgentClient::begin_secret_activity(SecretActivityKind kind) const noexcept {
  try {
    const auto pid = static_cast<uint32_t>(platform::process_id());
    auto token = transport_.register_secret_activity(kind);
    // The guard gets the token together with the pid, the pair that unregister_secret_activity
    // needs to name this registration.
    if (token) return SecretActivityGuard(transport_, *token, pid);
  } catch (...) {
    // Memory ran out: the secret work goes on untracked, as after any failed registration.
  }
  // Reached both when registration returns an error and when something throws.
  return SecretActivityGuard();
}

}  // namespace tarnel::vault
