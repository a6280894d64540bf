#pragma once

// What the tests of the vault's record operations share: an opened vault in a scratch
// directory, a recording owner-key cache in place of the session agent, and a snapshot of
// everything a vault holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_test_support.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "vault_api/owner_key_cache.h"
#include "vault_api/vault_directory.h"

namespace tarnel::vault::testing {

inline page_api::SecureString secret(std::string_view text) {
  return page_api::SecureString::try_from_slice(text).value();
}

inline keys::ContactKeyPair new_contact_key() {
  return keys::ContactKeyPair::generate().value();
}

inline keys::OwnerSigningKeyPair new_signing_key() {
  return keys::OwnerSigningKeyPair::generate().value();
}

inline std::string record_hex(const page_api::SecureVec& record) {
  return record.with_bytes([](std::span<const uint8_t> b) { return crypto::hex::encode_hex(b); })
      .value();
}

inline std::string private_hex(const keys::ContactKeyPair& key) {
  return record_hex(key.private_key_record().value());
}

inline std::string private_hex(const keys::OwnerSigningKeyPair& key) {
  return record_hex(key.private_key_record().value());
}

// The session agent's cache as a map, with a log of the calls made to it.
class FakeOwnerKeyCache final : public OwnerKeyCache {
 public:
  Result<std::optional<keys::OwnerSigningKeyPair>> get(std::string_view path,
                                                       std::string_view owner) const override {
    log_.push_back("get " + std::string(owner));
    if (fail_) return std::unexpected(Error::io("agent unreachable"));
    auto it = keys_.find(key_of(path, owner));
    if (it == keys_.end()) return std::optional<keys::OwnerSigningKeyPair>();
    return std::optional(it->second.try_clone().value());
  }
  Status put(std::string_view path, std::string_view owner,
             keys::OwnerSigningKeyPair key) const override {
    log_.push_back("put " + std::string(owner));
    if (fail_) return std::unexpected(Error::io("agent unreachable"));
    keys_.insert_or_assign(key_of(path, owner), std::move(key));
    return {};
  }
  Status forget(std::string_view path, std::string_view owner) const override {
    log_.push_back("forget " + std::string(owner));
    if (fail_) return std::unexpected(Error::io("agent unreachable"));
    keys_.erase(key_of(path, owner));
    return {};
  }

  // The private record of the cached key, as hex; none when nothing is cached.
  std::optional<std::string> cached(std::string_view path, std::string_view owner) const {
    auto it = keys_.find(key_of(path, owner));
    if (it == keys_.end()) return std::nullopt;
    return private_hex(it->second);
  }
  void set_failing(bool fail) { fail_ = fail; }
  std::vector<std::string> take_log() { return std::exchange(log_, {}); }

 private:
  static std::string key_of(std::string_view path, std::string_view owner) {
    std::string k(path);
    k += '\0';
    k += owner;
    return k;
  }

  mutable std::map<std::string, keys::OwnerSigningKeyPair> keys_;
  mutable std::vector<std::string> log_;
  bool fail_ = false;
};

// Every file (path to the SHA-256 of its content) and every variable (name to the sensitivity
// and the SHA-256 of its value) of a tarnel.
struct VaultState {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> variables;
  friend bool operator==(const VaultState&, const VaultState&) = default;
};

inline std::string digest_hex(std::span<const uint8_t> bytes) {
  return crypto::hex::encode_hex(crypto::sha256(bytes));
}

inline VaultState snapshot(const engine::TarnelCore& t) {
  VaultState state;
  model::ListOptions everything(model::TarnelPath::from_api("/", true).value());
  everything.recursive = true;
  auto listing = t.list(std::move(everything)).value();
  while (auto e = listing.next()) {
    if (e->kind != 0) continue;
    auto bytes = t.get_file(e->path);
    state.files[e->path.text()] = bytes ? digest_hex(bytes->span()) : bytes.error().message();
  }
  const auto variables = t.list_variables().value();
  for (const auto& [name, sensitivity] : variables) {
    if (sensitivity == model::VariableSensitivity::Secret) {
      auto h =
          t.with_secret_variable(name, [](const page_api::SecureString& s) {
             return s.bytes().with_bytes([](std::span<const uint8_t> b) { return digest_hex(b); });
           }).value();
      state.variables[name.text()] = "secret " + h->value();
    } else {
      auto text = t.get_variable(name).value().value();
      state.variables[name.text()] =
          "plain " + digest_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    }
  }
  return state;
}

// The vault as its container on disk has it, read without a password.
inline VaultState durable_snapshot(const VaultDirectory& v) {
  auto reopened = v.tarnel().reopen();
  EXPECT_TRUE(reopened) << reopened.error().message();
  return snapshot(*reopened);
}

// A directory in memory when the system has one: there a sync costs nothing, which the tests
// that fail every sync of an operation in turn need, since they are about what the vault does
// when one fails, not about the disk.
inline std::filesystem::path memory_backed_temp_directory() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

class VaultOperationsTest : public ::testing::Test {
 protected:
  explicit VaultOperationsTest(
      const std::filesystem::path& base = std::filesystem::temp_directory_path())
      : scratch_(base) {}

  void SetUp() override {
    auto v = VaultDirectory::open_or_create(scratch_ / "vault", secret("vault pw"));
    ASSERT_TRUE(v) << v.error().message();
    vault_.emplace(std::move(*v));
    vault_->use_owner_key_cache(cache_);
  }

  VaultDirectory& v() { return *vault_; }
  std::optional<std::string> cached(std::string_view owner) const {
    return cache_.cached(vault_->container_path(), owner);
  }

  ScratchDirectory scratch_;
  FakeOwnerKeyCache cache_;
  std::optional<VaultDirectory> vault_;
};

}  // namespace tarnel::vault::testing
