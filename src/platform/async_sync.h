#pragma once

// The kernel's asynchronous fsync: many files' syncs started at once and reaped as they end,
// so that they share the file system's journal commits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/files.h"

namespace tarnel::platform {

// One context of the kernel's asynchronous I/O, for syncs only. Contexts are kept for reuse
// when dropped: making one is quick, but tearing one down waits for a grace period of the
// kernel's, tens of milliseconds under load.
class AsyncSyncs {
 public:
  // The most requests one submit takes and one reap returns.
  static constexpr size_t kMaxBatch = 64;

  struct Request {
    int fd = -1;
    uint64_t tag = 0;  // handed back with the completion
  };
  struct Completion {
    uint64_t tag = 0;
    int err = 0;  // the sync's error number, 0 when it went well
  };

  // A context for up to capacity syncs in flight; nullopt where the kernel has none (or a
  // sandbox forbids it), and the caller syncs one by one.
  static std::optional<AsyncSyncs> take(size_t capacity);
  // Only a context kept from an earlier taker, never a new one.
  static std::optional<AsyncSyncs> take_kept(size_t capacity);

  AsyncSyncs(AsyncSyncs&& other) noexcept
      : context_(other.context_), capacity_(other.capacity_), live_(other.live_) {
    other.live_ = false;
  }
  AsyncSyncs& operator=(AsyncSyncs&&) = delete;
  AsyncSyncs(const AsyncSyncs&) = delete;
  AsyncSyncs& operator=(const AsyncSyncs&) = delete;
  // Kept for the next taker; whatever was submitted must have been reaped.
  ~AsyncSyncs();

  // Starts the syncs of up to kMaxBatch requests (data only, or data and metadata); how many
  // from the front the kernel took, or its error number. A file system without asynchronous
  // fsync refuses them.
  [[nodiscard]] IoResult<size_t> submit(std::span<const Request> requests, bool data_only);
  // Takes at least min finished syncs (0: only those already done) into out (at most
  // kMaxBatch); how many were taken.
  [[nodiscard]] IoResult<size_t> reap(size_t min, std::span<Completion> out);
  // Waits for what is still running and tears the context down: after a failed reap, when
  // nothing more is known of what runs.
  void destroy() noexcept;

 private:
  AsyncSyncs(unsigned long context, size_t capacity) noexcept
      : context_(context), capacity_(capacity), live_(true) {}

  unsigned long context_;
  size_t capacity_;
  bool live_;
};

}  // namespace tarnel::platform
