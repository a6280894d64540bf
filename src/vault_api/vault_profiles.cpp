// A profile's e-mail address and its generation history, and the rotation to a new key pair.

#include <algorithm>
#include <chrono>
#include <utility>

#include "vault_api/profile_email_record.h"
#include "vault_api/vault_directory.h"

namespace tarnel::vault {

namespace {

using keys::ContactKeyPair;
using keys::OwnerSigningKeyPair;

Error no_profile(std::string_view name) {
  return Error::not_found("vault private key " + std::string(name));
}

}  // namespace

// Gives an empty optional when there is no address record. The profile itself is not looked up, so
// an unknown name gives the same answer as a profile without an address.
Result<std::optional<std::string>> VaultDirectory::profile_email(std::string_view name) {
  auto path = profile_email_record_path(name);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_record_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<std::string>();
  auto email = decode_profile_email((*bytes)->span());
  if (!email) return std::unexpected(email.error());
  return std::optional<std::string>(std::move(*email));
}

Status VaultDirectory::store_profile_email(std::string_view name, std::string_view email) {
  // An address stored for a name with neither key nor history would outlive delete_private_key,
  // which returns early for such a name.
  auto exists = private_key_exists(name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected(no_profile(name));
  auto record = encode_profile_email(email);
  if (!record) return std::unexpected(record.error());
  return put_record_with_replace(profile_email_record_path(name).value(), *record, true);
}

// Callers take an empty optional to mean that no history was started and may then write generation
// 1. A record that does not decode is therefore an error, never an empty result.
Result<std::optional<ProfileHistory>> VaultDirectory::read_profile_history(std::string_view name) {
  auto path = profile_history_record_path(name);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_record_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<ProfileHistory>();
  auto history = decode_profile_history((*bytes)->span(), name);
  if (!history) return std::unexpected(history.error());
  return std::optional<ProfileHistory>(std::move(*history));
}

// Writes the whole record in place of the old one, under the name held in the history itself, so
// profile_name must be set before the call.
Status VaultDirectory::write_profile_history(const ProfileHistory& history) {
  auto path = profile_history_record_path(history.profile_name);
  if (!path) return std::unexpected(path.error());
  auto record = encode_profile_history(history);
  if (!record) return std::unexpected(record.error());
  return put_record_with_replace(*path, *record, true);
}

// Returns the stored history or, for a profile that has only a current key, starts one with that
// key as generation 1. A name without a private key fails with the error of load_private_key.
Result<ProfileHistory> VaultDirectory::ensure_profile_history(std::string_view name) {
  std::optional<ProfileHistory> out;
  bool first = false;
  auto ensured = in_one_commit([&]() -> Status {
    auto history = read_profile_history(name);
    if (!history) return std::unexpected(history.error());
    if (*history) {
      out = std::move(**history);
      return {};
    }
    auto key = load_private_key(name);
    if (!key) return std::unexpected(key.error());
    auto written = write_first_generation(name, *key);
    if (!written) return std::unexpected(written.error());
    out = std::move(*written);
    first = true;
    return {};
  });
  if (!ensured) return std::unexpected(ensured.error());
  // Reached only once the commit succeeded. When rotate_private_key is the caller, its own commit
  // is still open and give_agent_owner_key does nothing.
  if (first) give_agent_owner_key(name);
  return std::move(*out);
}

// Can write to the vault although it reads like a query: a profile without a history gets one
// here.
Result<ProfileHistory> VaultDirectory::list_profile_generations(std::string_view name) {
  return ensure_profile_history(name);
}

Result<ProfileHistory> VaultDirectory::rotate_private_key(std::string_view name) {
  std::optional<ProfileHistory> out;
  bool changing = false;
  // Before the commit too: a process killed after it must not leave the agent the old key.
  if (auto exists = private_key_exists(name); exists && *exists) forget_cached_owner_key(name);
  // One commit: the current keys, their generation copies and the history change together.
  auto rotated = in_one_commit([&]() -> Status {
    // Must come before the new keys are stored: a profile without a history first gets its present
    // key saved as generation 1, and the new key then becomes generation 2.
    auto history = ensure_profile_history(name);
    if (!history) return std::unexpected(history.error());
    // Taking the highest number makes the next one independent of the order of the list.
    uint16_t highest = 0;
    for (const ProfileGeneration& g : history->generations)
      highest = std::max(highest, g.generation);
    // Past the last number there is none to give: the copies of an existing generation are
    // never written over.
    if (highest == kMaxProfileGenerations ||
        history->generations.size() >= kMaxProfileGenerations) {
      return std::unexpected(
          Error::security_limit("profile " + std::string(name) + " key generations are exhausted"));
    }
    // One clock reading serves both uses, so the old generation retires at the very millisecond
    // the new one is created.
    const uint64_t now = unix_ms(std::chrono::system_clock::now());
    for (ProfileGeneration& g : history->generations) {
      // With 1 retired and 2 active, 2 is retired now, 1 keeps its earlier retirement time, and 3
      // is added below as the active one.
      if (g.status == ProfileGenerationStatus::Active) {
        g.status = ProfileGenerationStatus::Retired;
        g.retired_at_unix_ms = now;
      }
    }
    const auto generation = static_cast<uint16_t>(highest + 1);
    auto key = ContactKeyPair::generate();
    if (!key) return std::unexpected(key.error());
    auto signing_key = OwnerSigningKeyPair::generate();
    if (!signing_key) return std::unexpected(signing_key.error());

    // Set after both pairs exist and before the first store. A failure up to here has replaced no
    // key, while any later one still makes the agent drop its copy, which a reader may have put
    // back since the first forget.
    changing = true;
    if (auto r = store_private_key_current_only(name, *key); !r) return r;
    if (auto r = store_owner_signing_key_current_only(name, *signing_key); !r) return r;
    if (auto r = store_private_key_generation(name, generation, *key); !r) return r;
    if (auto r = store_owner_signing_key_generation(name, generation, *signing_key); !r) return r;
    const auto fingerprint = contact_fingerprint(key->public_key());
    history->generations.push_back(ProfileGeneration{
        .generation = generation,
        .status = ProfileGenerationStatus::Active,
        .created_at_unix_ms = now,
        .retired_at_unix_ms = std::nullopt,
        .fingerprint = std::vector<uint8_t>(fingerprint.begin(), fingerprint.end()),
    });
    // store_private_key compares a given key with the copy of this generation, so a stale number
    // would make it refuse the profile's own current key.
    history->current_generation = generation;
    if (auto r = write_profile_history(*history); !r) return r;
    out = std::move(*history);
    return {};
  });
  // The agent's copy goes, whatever happened: a failed commit may have become durable.
  if (changing) forget_cached_owner_key(name);
  // The new signing key is not handed to the agent here. The next load_owner_signing_key that
  // finds no cached copy reads it from the vault and caches it.
  if (!rotated) return std::unexpected(rotated.error());
  return std::move(*out);
}

}  // namespace tarnel::vault
