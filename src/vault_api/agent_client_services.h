#pragma once

// What the rest of the library asks of the session agent: caching and fetching tarnel content
// keys, the vault unlock key and owner signing keys under their entry names
// (agent_entry_names.h), listing, starting and stopping the agent, and registering secret
// activities. Every call opens its own connections through the transport; nothing is kept
// between calls, so any thread may call at any time.
//
// Which calls may start an agent: start, put (by tarnel id), the content-key puts of the
// ContentKeyStore and begin_secret_activity. Every other call only talks to an agent that
// already runs and, with none, finds nothing, stores nothing and succeeds.
//
// The auto-open scope decides whether anything of the vault may be remembered. With it Off,
// or when it cannot be read, the vault unlock key and owner signing keys are neither fetched
// nor stored, and the ContentKeyStore puts (through which vault-aware opens cache content
// keys) store nothing and start no agent. The keys handed to a put that stores nothing are
// wiped all the same.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "page_api/secure_string.h"
#include "page_api/secure_vec.h"
#include "platform/environment.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"
#include "vault_api/agent_client.h"
#include "vault_api/agent_protocol.h"
#include "vault_api/io_error.h"
#include "vault_api/secret_activity_guard.h"
#include "vault_api/secret_activity_kind.h"

namespace tarnel::vault {

// Where content keys of opened tarnels are cached. Vault-aware opening takes the store as a
// type parameter; AgentClient is the store of the library.
template <class S>
concept ContentKeyStore = requires(const S& store, const model::TarnelId& id,
                                   page_api::SecureVec key, std::string_view path, uint64_t ttl) {
  { store.get_content_key(id) } -> std::same_as<Result<std::optional<page_api::SecureVec>>>;
  { store.forget_content_key(id) } -> std::same_as<Status>;
  { store.forget_all_content_keys() } -> std::same_as<Status>;
  { store.put_content_key_for_path(id, std::move(key), path) } -> std::same_as<Status>;
  {
    store.put_content_key_for_path_with_ttl(id, std::move(key), path, ttl)
    } -> std::same_as<Status>;
  {
    store.get_read_only_content_key(id)
    } -> std::same_as<Result<std::optional<page_api::SecureVec>>>;
  { store.put_read_only_content_key_for_path(id, std::move(key), path) } -> std::same_as<Status>;
};

class AgentClient {
 public:
  explicit AgentClient(const platform::Environment& env = platform::process_environment(),
                       AgentLauncher& launcher = executable_agent_launcher()) noexcept
      : env_(&env), transport_(env, launcher) {}

  // ---- ContentKeyStore: transport failures become Io errors with the transport's text ----

  // The cached key; none when no agent runs, the agent misses or the entry expired.
  [[nodiscard]] Result<std::optional<page_api::SecureVec>> get_content_key(
      const model::TarnelId& id) const;
  // Forgets both entries of the id, the read-only one included.
  [[nodiscard]] Status forget_content_key(const model::TarnelId& id) const;
  // Drops every entry, the vault's unlock and owner signing keys included.
  [[nodiscard]] Status forget_all_content_keys() const;
  // Caches key (taken over) under the id with the tarnel's file path and the default lifetime,
  // starting an agent when none runs. Caching is best-effort: a vault-aware open treats a
  // failure here as a key not cached, never as a failed open.
  [[nodiscard]] Status put_content_key_for_path(const model::TarnelId& id, page_api::SecureVec key,
                                                std::string_view tarnel_path) const;
  [[nodiscard]] Status put_content_key_for_path_with_ttl(const model::TarnelId& id,
                                                         page_api::SecureVec key,
                                                         std::string_view tarnel_path,
                                                         uint64_t ttl_seconds) const;
  // A key unlocked through a contact slot, kept apart from the id's own entry so that it
  // never opens the tarnel for writing: a lookup by id (get_content_key, get) misses it.
  [[nodiscard]] Result<std::optional<page_api::SecureVec>> get_read_only_content_key(
      const model::TarnelId& id) const;
  [[nodiscard]] Status put_read_only_content_key_for_path(const model::TarnelId& id,
                                                          page_api::SecureVec key,
                                                          std::string_view tarnel_path) const;

  // ---- Content keys by tarnel id, without a path ----

  [[nodiscard]] IoOutcome<std::optional<page_api::SecureVec>> get(const model::TarnelId& id) const;
  // Copies key into secure memory before anything else; starts an agent when none runs.
  [[nodiscard]] IoOutcome<void> put(const model::TarnelId& id, std::span<const uint8_t> key) const;
  [[nodiscard]] IoOutcome<void> forget(const model::TarnelId& id) const;
  [[nodiscard]] IoOutcome<void> forget_all() const;
  [[nodiscard]] IoOutcome<std::vector<CachedTarnel>> list() const;

  // ---- The agent itself ----

  // Empties the cache and ends the agent.
  [[nodiscard]] IoOutcome<void> stop() const;
  // A compatible agent runs after this (an incompatible one is replaced).
  [[nodiscard]] IoOutcome<void> start() const;
  // Whether an agent answers with our protocol and version; every failure counts as no.
  [[nodiscard]] bool is_running() const noexcept;
  // Serves as the agent in the calling thread until it is stopped or idle.
  [[nodiscard]] IoOutcome<void> serve_agent() const;
  // Makes the agent directory when missing and checks that only the user can reach it.
  [[nodiscard]] IoOutcome<void> verify_agent_transport_security() const;

  // ---- The vault's keys, by its container path; governed by the auto-open scope ----

  // The cached vault password.
  [[nodiscard]] IoOutcome<std::optional<page_api::SecureVec>> get_vault_unlock_key(
      std::string_view container_path) const;
  // Caches password (taken over) with ttl_seconds (the default lifetime when none).
  [[nodiscard]] IoOutcome<void> put_vault_unlock_key(std::string_view container_path,
                                                     page_api::SecureString password,
                                                     std::optional<uint64_t> ttl_seconds) const;
  [[nodiscard]] IoOutcome<void> forget_vault_unlock_key(std::string_view container_path) const;
  // The cached key pair; a cached record that does not decode is InvalidData with its text.
  [[nodiscard]] IoOutcome<std::optional<keys::OwnerSigningKeyPair>> get_owner_signing_key(
      std::string_view container_path, std::string_view owner) const;
  [[nodiscard]] IoOutcome<void> put_owner_signing_key(std::string_view container_path,
                                                      std::string_view owner,
                                                      keys::OwnerSigningKeyPair key,
                                                      std::optional<uint64_t> ttl_seconds) const;
  [[nodiscard]] IoOutcome<void> forget_owner_signing_key(std::string_view container_path,
                                                         std::string_view owner) const;

  // ---- Secret activities ----

  // Registers this process's work of kind, starting an agent when none runs. Never fails: a
  // registration that did not happen gives a guard that sends nothing when it ends.
  [[nodiscard]] SecretActivityGuard begin_secret_activity(SecretActivityKind kind) const noexcept;

 private:
  // Whether the auto-open scope lets the vault's keys be remembered; an unreadable scope
  // does not.
  [[nodiscard]] bool scope_allows_remembering() const;

  const platform::Environment* env_;
  AgentTransport transport_;
};

static_assert(ContentKeyStore<AgentClient>);

// The tarnel error of a transport failure: Io with the failure's text.
Error io_to_core(const IoError& error);

}  // namespace tarnel::vault
