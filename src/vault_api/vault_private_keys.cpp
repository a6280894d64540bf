// A profile's keys: its contact key pair and owner signing key pair, each kept once as the
// current key and once per generation, and the session agent's copy of the signing key.

#include <algorithm>
#include <chrono>
#include <utility>

#include "vault_api/vault_directory.h"
#include "vault_api/vault_key_variables.h"
#include "vault_api/vault_listings.h"

namespace tarnel::vault {

namespace {

using keys::ContactKeyPair;
using keys::OwnerSigningKeyPair;
using page_api::SecureString;

std::string private_key_missing(std::string_view name) {
  return "vault private key " + std::string(name);
}

std::string generation_missing(std::string_view what, std::string_view name, uint16_t g) {
  return std::string(what) + std::string(name) + " generation " + std::to_string(g);
}

// Whether two pairs hold the same private record, compared without an early exit.
Result<bool> same_private_key(const ContactKeyPair& a, const ContactKeyPair& b) {
  auto ra = a.private_key_record();
  if (!ra) return std::unexpected(ra.error());
  auto rb = b.private_key_record();
  if (!rb) return std::unexpected(rb.error());
  auto same = ra->with_bytes([&](std::span<const uint8_t> x) {
    return rb->with_bytes([&](std::span<const uint8_t> y) {
      if (x.size() != y.size()) return false;
      uint8_t diff = 0;
      for (size_t i = 0; i < x.size(); ++i)
        diff = static_cast<uint8_t>(diff | (x[i] ^ y[i]));
      return diff == 0;
    });
  });
  if (!same) return std::unexpected(Error(same.error()));
  if (!*same) return std::unexpected(Error(same->error()));
  return **same;
}

}  // namespace

Status VaultDirectory::put_key_variable(Result<SecureString> value,
                                        const Result<model::VariableName>& variable) {
  if (!value) return std::unexpected(value.error());
  if (!variable) return std::unexpected(variable.error());
  return put_secret_variable_record(*variable, *value);
}

Result<bool> VaultDirectory::variable_exists(const Result<model::VariableName>& variable) {
  if (!variable) return std::unexpected(variable.error());
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  auto sensitivity = tarnel_.variable_sensitivity(*variable);
  if (!sensitivity) return std::unexpected(sensitivity.error());
  return sensitivity->has_value();
}

void VaultDirectory::forget_cached_owner_key(std::string_view name) const noexcept {
  // Runs on the way out of failed operations too: nothing it meets may end the process.
  try {
    (void)key_cache_->forget(container_path_, name);
  } catch (...) {
  }
}

Status VaultDirectory::store_private_key_current_only(std::string_view name,
                                                      const ContactKeyPair& key) {
  return put_key_variable(contact_key_value(key), private_key_variable_name(name));
}

Status VaultDirectory::store_private_key_generation(std::string_view name, uint16_t generation,
                                                    const ContactKeyPair& key) {
  return put_key_variable(contact_key_value(key),
                          private_key_generation_variable_name(name, generation));
}

Status VaultDirectory::store_owner_signing_key_generation(std::string_view name,
                                                          uint16_t generation,
                                                          const OwnerSigningKeyPair& key) {
  return put_key_variable(owner_key_value(key),
                          owner_signing_key_generation_variable_name(name, generation));
}

Result<ContactKeyPair> VaultDirectory::load_private_key(std::string_view name) {
  auto variable = private_key_variable_name(name);
  if (!variable) return std::unexpected(variable.error());
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  return load_contact_key_variable(tarnel_, *variable, private_key_missing(name));
}

Result<ContactKeyPair> VaultDirectory::load_private_key_generation(std::string_view name,
                                                                   uint16_t generation) {
  auto variable = private_key_generation_variable_name(name, generation);
  if (!variable) return std::unexpected(variable.error());
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  return load_contact_key_variable(tarnel_, *variable,
                                   generation_missing("vault private key ", name, generation));
}

Result<OwnerSigningKeyPair> VaultDirectory::load_owner_signing_key_generation(std::string_view name,
                                                                              uint16_t generation) {
  auto variable = owner_signing_key_generation_variable_name(name, generation);
  if (!variable) return std::unexpected(variable.error());
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  return load_owner_key_variable(tarnel_, *variable,
                                 generation_missing("vault owner signing key ", name, generation));
}

Result<bool> VaultDirectory::private_key_exists(std::string_view name) {
  return variable_exists(private_key_variable_name(name));
}

Result<bool> VaultDirectory::owner_signing_key_exists(std::string_view name) {
  return variable_exists(owner_signing_key_variable_name(name));
}

Status VaultDirectory::store_private_key(std::string_view name, const ContactKeyPair& key) {
  bool first = false;
  // One commit: a profile is never left with its current key alone.
  auto stored = in_one_commit([&]() -> Status {
    auto history = read_profile_history(name);
    if (!history) return std::unexpected(history.error());
    if (*history) {
      // Another key would leave the history, its copies and the current key disagreeing:
      // replacing a profile's key is a rotation. The same key again changes nothing.
      auto current = load_private_key_generation(name, (*history)->current_generation);
      if (!current && current.error().kind() == ErrorKind::NotFound) {
        current = load_private_key(name);
      }
      if (!current && current.error().kind() != ErrorKind::NotFound) {
        return std::unexpected(current.error());
      }
      bool same = false;
      if (current) {
        auto compared = same_private_key(key, *current);
        if (!compared) return std::unexpected(compared.error());
        same = *compared;
      }
      if (same) return {};
      return std::unexpected(Error::invalid_operation(
          "profile " + std::string(name) +
          " has a key history; use rotate_private_key to replace its key"));
    }
    if (auto r = store_private_key_current_only(name, key); !r) return r;
    auto written = write_first_generation(name, key);
    if (!written) return std::unexpected(written.error());
    first = true;
    return {};
  });
  if (stored && first) give_agent_owner_key(name);
  return stored;
}

void VaultDirectory::give_agent_owner_key(std::string_view name) {
  // Inside a larger operation the one that opened the commit does it, once that stands.
  if (in_one_commit_) return;
  (void)load_owner_signing_key(name);
}

Result<ProfileHistory> VaultDirectory::write_first_generation(std::string_view name,
                                                              const ContactKeyPair& key) {
  if (auto r = store_private_key_generation(name, 1, key); !r) return std::unexpected(r.error());
  // The key the vault holds (staged in this commit, maybe), not the agent's: the agent gets no
  // copy of a key whose commit could still fail (give_agent_owner_key, afterwards).
  auto signing_key = load_owner_signing_key_existing(name);
  if (!signing_key && signing_key.error().kind() == ErrorKind::NotFound) {
    signing_key = OwnerSigningKeyPair::generate();
    if (!signing_key) return std::unexpected(signing_key.error());
    if (auto r = store_owner_signing_key_current_only(name, *signing_key); !r) {
      return std::unexpected(r.error());
    }
  }
  if (!signing_key) return std::unexpected(signing_key.error());
  if (auto r = store_owner_signing_key_generation(name, 1, *signing_key); !r) {
    return std::unexpected(r.error());
  }
  const auto fingerprint = contact_fingerprint(key.public_key());
  ProfileHistory history;
  history.profile_name = std::string(name);
  history.current_generation = 1;
  history.generations.push_back(ProfileGeneration{
      .generation = 1,
      .status = ProfileGenerationStatus::Active,
      .created_at_unix_ms = unix_ms(std::chrono::system_clock::now()),
      .retired_at_unix_ms = std::nullopt,
      .fingerprint = std::vector<uint8_t>(fingerprint.begin(), fingerprint.end()),
  });
  if (auto r = write_profile_history(history); !r) return std::unexpected(r.error());
  return history;
}

Result<std::vector<std::string>> VaultDirectory::list_private_keys() {
  if (auto r = refresh_for_reading(); !r) return std::unexpected(r.error());
  return list_profile_names_in(tarnel_);
}

Status VaultDirectory::delete_private_key(std::string_view name) {
  bool profile = false;
  // Before the commit too: a process killed after it must not leave the agent a signing key
  // the vault no longer holds.
  if (auto exists = private_key_exists(name); exists && *exists) forget_cached_owner_key(name);
  // One commit: a profile is gone whole or stays whole.
  auto deleted = in_one_commit([&]() -> Status {
    auto history = read_profile_history(name);
    if (!history) return std::unexpected(history.error());
    auto exists = private_key_exists(name);
    if (!exists) return std::unexpected(exists.error());
    // A name that is no profile keeps whatever it has: "default" names the vault's own signing
    // key, which has no private key beside it.
    if (!*exists && !*history) return {};
    profile = true;
    if (*history) {
      for (const ProfileGeneration& g : (*history)->generations) {
        if (auto r = delete_secret_variable_record_if_exists(
                private_key_generation_variable_name(name, g.generation).value());
            !r) {
          return r;
        }
        if (auto r = delete_secret_variable_record_if_exists(
                owner_signing_key_generation_variable_name(name, g.generation).value());
            !r) {
          return r;
        }
      }
    }
    if (auto r = delete_record_if_exists(profile_history_record_path(name).value()); !r) return r;
    if (auto r = delete_record_if_exists(profile_email_record_path(name).value()); !r) return r;
    if (auto r =
            delete_secret_variable_record_if_exists(owner_signing_key_variable_name(name).value());
        !r) {
      return r;
    }
    return delete_secret_variable_record_if_exists(private_key_variable_name(name).value());
  });
  // Also when the commit failed, which may have made it durable all the same: the agent must
  // not keep a signing key the vault no longer holds.
  if (profile) forget_cached_owner_key(name);
  return deleted;
}

Status VaultDirectory::restore_private_key(std::string_view name, const ContactKeyPair& key,
                                           const OwnerSigningKeyPair* signing_key, bool overwrite) {
  bool replaced = false;
  if (signing_key != nullptr || overwrite) forget_cached_owner_key(name);
  auto restored = in_one_commit([&]() -> Status {
    auto exists = private_key_exists(name);
    if (!exists) return std::unexpected(exists.error());
    if (*exists && !overwrite) {
      return std::unexpected(Error::already_exists("vault profile " + std::string(name)));
    }
    if (*exists) {
      replaced = true;
      if (auto r = delete_private_key(name); !r) return r;
    }
    if (signing_key != nullptr) {
      replaced = true;
      if (auto r = store_owner_signing_key_current_only(name, *signing_key); !r) return r;
    }
    return store_private_key(name, key);
  });
  // A copy the agent took of an earlier key of this name would otherwise be used in place of
  // the restored one; it goes also when the commit fails, which may have made it durable.
  if (replaced) forget_cached_owner_key(name);
  if (restored) give_agent_owner_key(name);
  return restored;
}

Result<OwnerSigningKeyPair> VaultDirectory::load_owner_signing_key(std::string_view name) {
  if (auto ok = validate_record_name(name); !ok) return std::unexpected(ok.error());
  if (auto cached = key_cache_->get(container_path_, name); cached && *cached) {
    return std::move(**cached);
  }
  auto exists = owner_signing_key_exists(name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    auto fresh = OwnerSigningKeyPair::generate();
    if (!fresh) return std::unexpected(fresh.error());
    if (auto r = store_owner_signing_key_current_only(name, *fresh); !r) {
      return std::unexpected(r.error());
    }
  }
  // What the vault holds, read back, is what the caller gets and the agent keeps.
  auto key = load_owner_signing_key_existing(name);
  if (!key) return key;
  auto copy = key->try_clone();
  if (!copy) return std::unexpected(copy.error());
  (void)key_cache_->put(container_path_, name, std::move(*copy));
  return key;
}

}  // namespace tarnel::vault
