#pragma once

// The lock files that keep two writers off one container or vault.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "tarnel_api/model/error.h"

namespace tarnel::storage {

// Who takes a lock: container files, or the vault's own file. Both use the same lock file.
enum class LockScope : uint8_t { Tarnel = 0, Vault = 1 };

// "tarnel" or "vault".
std::string_view scope_text(LockScope scope) noexcept;

namespace file_lock {

// How long an acquisition waits when TARNEL_LOCK_TIMEOUT_MS is absent or unusable.
inline constexpr uint64_t kDefaultTimeoutMs = 30'000;
// The pause between two attempts while the lock is busy.
inline constexpr uint64_t kRetryIntervalMs = 100;

// "/v/a.tnlx" gives "/v/.a.tnlx.lock"; a path without a final name gives path + ".lock".
std::string lock_path_for(std::string_view path);

// The key that identifies a lock within this process: the real path of the parent directory
// joined with the final name (not followed), so that every spelling of one file is one key.
std::string canonical_lock_key(std::string_view path);

// The value of the first "key=value" line of a holder record.
std::optional<std::string> metadata_value(std::string_view record, std::string_view key);

// The timeout a TARNEL_LOCK_TIMEOUT_MS text stands for (absent: nullopt).
uint64_t parse_timeout_ms(std::optional<std::string_view> text) noexcept;
// The timeout the environment asks for now.
uint64_t timeout_from_environment();

// " by pid P since T" for a holder record, or empty when it could not be read.
std::string holder_text(std::optional<std::string_view> record);
// Milliseconds since 1970 as "YYYY-MM-DD hh:mm:ss" UTC, rounded to the nearest second.
std::string render_unix_ms(std::string_view value);

}  // namespace file_lock

// An advisory exclusive lock on the lock file beside a protected file, re-entrant within one
// thread: a thread that holds a path gets a nested guard at once. Releasing happens when the
// guard is destroyed; guards of one thread are to be destroyed in reverse order.
class ScopedFileLock {
 public:
  // Waits up to TARNEL_LOCK_TIMEOUT_MS (default 30 s).
  [[nodiscard]] static Result<ScopedFileLock> acquire(std::string_view path, LockScope scope);
  [[nodiscard]] static Result<ScopedFileLock> acquire_with_timeout(std::string_view path,
                                                                   LockScope scope,
                                                                   uint64_t timeout_ms);
  // As acquire, for a store that writes the file. A file has one writer per thread: a thread
  // whose writer holds the path already is refused at once (LockUnavailable), since two
  // writers would commit over each other and waiting could never end. Nesting into a guard
  // that is not a writer's (the vault's own) stays allowed.
  [[nodiscard]] static Result<ScopedFileLock> acquire_for_writer(std::string_view path,
                                                                 LockScope scope);

  ScopedFileLock(ScopedFileLock&& other) noexcept;
  ScopedFileLock& operator=(ScopedFileLock&&) = delete;
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;
  ~ScopedFileLock();

  const std::string& lock_path() const noexcept { return lock_path_; }
  // Whether this guard took the lock (as opposed to a nested guard).
  bool owns_file() const noexcept { return static_cast<bool>(fd_); }

 private:
  ScopedFileLock(std::string lock_path, std::string key, uint64_t thread,
                 platform::UniqueFd fd) noexcept
      : lock_path_(std::move(lock_path)),
        key_(std::move(key)),
        thread_(thread),
        fd_(std::move(fd)) {}
  void release() noexcept;

  std::string lock_path_;
  std::string key_;        // the re-entrancy key
  uint64_t thread_ = 0;    // the acquiring thread, whose count this guard holds
  platform::UniqueFd fd_;  // open only in the owning guard
  bool writer_ = false;    // taken by acquire_for_writer
  bool moved_ = false;
};

}  // namespace tarnel::storage
