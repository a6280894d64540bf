#pragma once

// A platform secret store in memory, for the tests of what is built on the store: it counts
// what it was asked, can be made unreachable, and can fail its next operations with a text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/secret_store.h"

namespace tarnel::testing {

class FakeSecretStore final : public platform::SecretStore {
 public:
  using Key = std::pair<std::string, std::string>;

  std::string_view backend() const noexcept override { return "Fake Store"; }
  bool available() override { return reachable; }

  platform::SecretStoreResult<platform::SecretEntry> entry(std::string_view service,
                                                           std::string_view account) override {
    ++entries;
    if (!reachable) return std::unexpected(platform::SecretStoreError{"no store here"});
    return platform::SecretEntry{std::string(service), std::string(account)};
  }
  platform::SecretStoreResult<bool> read(const platform::SecretEntry& entry,
                                         const platform::SecretSink& sink) override {
    ++reads;
    if (failing) return std::unexpected(platform::SecretStoreError{*failing});
    auto it = items.find({entry.service, entry.account});
    if (it == items.end()) return false;
    sink(std::span(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size()));
    return true;
  }
  platform::SecretStoreResult<void> store(const platform::SecretEntry& entry,
                                          std::span<const uint8_t> secret) override {
    ++stores;
    if (failing) return std::unexpected(platform::SecretStoreError{*failing});
    items[{entry.service, entry.account}] =
        std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
    return {};
  }
  platform::SecretStoreResult<bool> remove(const platform::SecretEntry& entry) override {
    ++removes;
    if (failing) return std::unexpected(platform::SecretStoreError{*failing});
    return items.erase({entry.service, entry.account}) > 0;
  }

  // Every operation the store was asked for, entries included.
  int calls() const { return entries + reads + stores + removes; }

  std::map<Key, std::string> items;
  bool reachable = true;
  // Set: read, store and remove fail with this text.
  std::optional<std::string> failing;
  int entries = 0;
  int reads = 0;
  int stores = 0;
  int removes = 0;
};

}  // namespace tarnel::testing
