#pragma once

// The lock that serialises every change of the vault, across processes and within a thread.

#include <cstdint>
#include <optional>
#include <string>

#include "tarnel_api/model/error.h"
#include "tarnel_api/storage/file_lock.h"

namespace tarnel::vault {

// The guard of one vault operation. The outermost guard of a thread holds the file lock on the
// vault's container (scope "vault"); guards made while it lives only count, so that an
// operation built from others takes the operating-system lock once.
class VaultFileLock {
 public:
  // The directory is the vault directory; the container in it need not exist yet.
  [[nodiscard]] static Result<VaultFileLock> acquire(const std::string& dir);

  VaultFileLock(VaultFileLock&& other) noexcept;
  VaultFileLock& operator=(VaultFileLock&&) = delete;
  VaultFileLock(const VaultFileLock&) = delete;
  VaultFileLock& operator=(const VaultFileLock&) = delete;
  ~VaultFileLock();

  // Whether this guard took the operating-system lock (the outermost one of its thread).
  bool holds_lock() const noexcept { return lock_.has_value(); }
  // The guards alive on the calling thread.
  static uint64_t depth() noexcept;

 private:
  explicit VaultFileLock(std::optional<storage::ScopedFileLock> lock) noexcept;

  std::optional<storage::ScopedFileLock> lock_;
  bool counted_ = false;
};

}  // namespace tarnel::vault
