#pragma once

// The user's platform secret store: small secrets kept for the user by the desktop session,
// one item for each service and account. On Linux this is the Secret Service (gnome-keyring,
// KeePassXC, KWallet) on the session bus; tests put a fake in its place. There is no fallback:
// a store that cannot be reached fails, and nothing is written anywhere else instead.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace tarnel::platform {

// A failure of the store: what failed, with the store's own explanation where it gave one.
struct SecretStoreError {
  std::string text;
};

template <class T>
using SecretStoreResult = std::expected<T, SecretStoreError>;

// The item of one service and account, as SecretStore::entry made it.
struct SecretEntry {
  std::string service;
  std::string account;
};

// Is handed a secret's bytes while the store's own copy still exists; that copy is wiped and
// freed once the sink returns, so a sink copies what it keeps (into secure memory).
using SecretSink = std::function<void(std::span<const uint8_t>)>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The store's name, as a status shows it.
  [[nodiscard]] virtual std::string_view backend() const noexcept = 0;
  // Whether the store can be reached now; finding out starts no bus and no store.
  [[nodiscard]] virtual bool available() = 0;
  // The entry of service and account: fails when they cannot name an item (empty, not UTF-8,
  // a NUL byte) or when there is no session to reach a store in.
  [[nodiscard]] virtual SecretStoreResult<SecretEntry> entry(std::string_view service,
                                                             std::string_view account) = 0;
  // Hands the item's secret to sink: false, without calling sink, when there is no such item.
  [[nodiscard]] virtual SecretStoreResult<bool> read(const SecretEntry& entry,
                                                     const SecretSink& sink) = 0;
  // Creates the item holding secret, or replaces the secret of the item that exists.
  [[nodiscard]] virtual SecretStoreResult<void> store(const SecretEntry& entry,
                                                      std::span<const uint8_t> secret) = 0;
  // Deletes the item: false when there was none.
  [[nodiscard]] virtual SecretStoreResult<bool> remove(const SecretEntry& entry) = 0;
};

// The backend name of the Secret Service store.
inline constexpr std::string_view kSecretServiceBackend = "Secret Service";

// How long one operation of the Secret Service may take, an unlock prompt the user answers
// included, and how long the reachability check may take.
inline constexpr uint64_t kSecretServiceWaitMs = 60'000;
inline constexpr uint64_t kSecretServiceProbeWaitMs = 2'000;

// The session bus address the process would use: DBUS_SESSION_BUS_ADDRESS when set and not
// empty, else the socket $XDG_RUNTIME_DIR/bus when there is one; empty when there is neither.
std::string session_bus_address(const Environment& env);

// The Secret Service on the session bus, through libsecret. env must be the process's own
// environment (libsecret reads that one) except in tests that never reach a bus. With no
// session bus address every operation fails at once, before libsecret is called, so that no
// bus is ever launched for it; available() also asks the bus, without activating anything,
// whether a Secret Service runs or can be started on it. Each operation is bounded by
// kSecretServiceWaitMs. Safe to use from any thread.
std::unique_ptr<SecretStore> secret_service_store(const Environment& env = process_environment());

}  // namespace tarnel::platform
