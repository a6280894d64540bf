#include "platform/async_sync.h"

#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/io_faults.h"

namespace tarnel::platform {

namespace {

// The contexts given back, for the next taker. What is kept goes when the process ends.
class KeptContexts {
 public:
  std::optional<aio_context_t> take(size_t capacity, bool kept_only) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->second != capacity) continue;
        const aio_context_t context = it->first;
        kept_.erase(it);
        return context;
      }
      if (unavailable_ || kept_only) return std::nullopt;
    }
    aio_context_t context = 0;
    if (::syscall(SYS_io_setup, static_cast<long>(capacity), &context) == 0) return context;
    // A kernel without it or a sandbox that forbids it will not change its mind; contexts
    // used up (EAGAIN) may be free again for the next batch.
    if (errno == ENOSYS || errno == EPERM) {
      std::lock_guard lock(mutex_);
      unavailable_ = true;
    }
    return std::nullopt;
  }
  // False when the list cannot grow: the caller tears the context down instead.
  bool give(aio_context_t context, size_t capacity) noexcept {
    std::lock_guard lock(mutex_);
    try {
      kept_.emplace_back(context, capacity);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<aio_context_t, size_t>> kept_;
  bool unavailable_ = false;
};

KeptContexts& kept_contexts() {
  static KeptContexts contexts;
  return contexts;
}

}  // namespace

std::optional<AsyncSyncs> AsyncSyncs::take(size_t capacity) {
  auto context = kept_contexts().take(capacity, false);
  if (!context) return std::nullopt;
  return AsyncSyncs(static_cast<unsigned long>(*context), capacity);
}

std::optional<AsyncSyncs> AsyncSyncs::take_kept(size_t capacity) {
  auto context = kept_contexts().take(capacity, true);
  if (!context) return std::nullopt;
  return AsyncSyncs(static_cast<unsigned long>(*context), capacity);
}

AsyncSyncs::~AsyncSyncs() {
  if (live_ && !kept_contexts().give(static_cast<aio_context_t>(context_), capacity_)) {
    destroy();
  }
}

IoResult<size_t> AsyncSyncs::submit(std::span<const Request> requests, bool data_only) {
  const size_t n = std::min(requests.size(), kMaxBatch);
  std::array<iocb, kMaxBatch> blocks{};
  std::array<iocb*, kMaxBatch> pointers{};
  for (size_t i = 0; i < n; ++i) {
    blocks[i].aio_fildes = static_cast<uint32_t>(requests[i].fd);
    blocks[i].aio_lio_opcode = data_only ? IOCB_CMD_FDSYNC : IOCB_CMD_FSYNC;
    blocks[i].aio_data = requests[i].tag;
    pointers[i] = &blocks[i];
  }
  long r = 0;
  do {
    r = ::syscall(SYS_io_submit, context_, static_cast<long>(n), pointers.data());
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  return static_cast<size_t>(r);
}

IoResult<size_t> AsyncSyncs::reap(size_t min, std::span<Completion> out) {
  std::array<io_event, kMaxBatch> events{};
  const size_t most = std::min(out.size(), kMaxBatch);
  timespec no_wait{};
  const long r = ::syscall(SYS_io_getevents, context_, static_cast<long>(min),
                           static_cast<long>(most), events.data(), min == 0 ? &no_wait : nullptr);
  if (r < 0) return std::unexpected(errno);
  for (size_t i = 0; i < static_cast<size_t>(r); ++i) {
    int err = events[i].res < 0 ? static_cast<int>(-events[i].res) : 0;
    // A sync a test fails is failed as it ends, so that it counts once, in either path.
    if (const int injected = injected_fault(IoOp::Sync); injected != 0 && err == 0) {
      err = injected;
    }
    out[i] = Completion{events[i].data, err};
  }
  return static_cast<size_t>(r);
}

void AsyncSyncs::destroy() noexcept {
  if (!live_) return;
  (void)::syscall(SYS_io_destroy, context_);  // waits for what is still running
  live_ = false;
}

}  // namespace tarnel::platform
