/*
 * Counts the live guards of each thread so that only an acquire finding the count at zero takes
 * the storage lock. Every counted guard lowers the count once, in its destructor.
 */
#include "vault_api/vault_lock.h"

#include <limits>
#include <utility>

#include "vault_api/vault_directory.h"

namespace tarnel::vault {

namespace {

thread_local uint64_t vault_lock_depth = 0;

void increment_depth() noexcept {
  if (vault_lock_depth != std::numeric_limits<uint64_t>::max()) ++vault_lock_depth;
}

void decrement_depth() noexcept {
  if (vault_lock_depth != 0) --vault_lock_depth;
}

}  // namespace

VaultFileLock::VaultFileLock(std::optional<storage::ScopedFileLock> lock) noexcept
    : lock_(std::move(lock)), counted_(true) {}

VaultFileLock::VaultFileLock(VaultFileLock&& other) noexcept
    : lock_(std::move(other.lock_)), counted_(other.counted_) {
  // Moving from an optional leaves it engaged, so without the reset the emptied guard would still
  // answer true to holds_lock.
  other.lock_.reset();
  other.counted_ = false;
}

VaultFileLock::~VaultFileLock() {
  if (!counted_) return;
  lock_.reset();
  decrement_depth();
}

uint64_t VaultFileLock::depth() noexcept {
  return vault_lock_depth;
}

Result<VaultFileLock> VaultFileLock::acquire(const std::string& dir) {
  const uint64_t before = vault_lock_depth;
  increment_depth();
  if (before != 0) return VaultFileLock(std::nullopt);
  auto lock = storage::ScopedFileLock::acquire(join_vault_path(dir, kVaultContainerName),
                                               storage::LockScope::Vault);
  if (!lock) {
    // No guard exists to undo the increment. Left at 1, the count would make the thread's next
    // acquire skip the file lock.
    decrement_depth();
    return std::unexpected(lock.error());
  }
  return VaultFileLock(std::optional<storage::ScopedFileLock>(std::move(*lock)));
}

}  // namespace tarnel::vault
