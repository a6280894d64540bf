/*
 * Takes secret memory straight from the kernel and gives it back wiped. create maps a run of pages
 * with a guard page at each end, opens and locks only the middle, zeroes it and closes it again,
 * so a finished region cannot be read until its protection is changed. The object owns the mapping
 * through its base pointer: a move transfers it and nulls the source, and release undoes the steps
 * of create.
 */
#include "page_api/memory_region.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "page_api/wipe.h"

namespace tarnel::page_api {

namespace {

constexpr uint64_t kFallbackPageSize = 4096;

// Locking goes straight to the kernel: sanitizer runtimes replace mlock with a no-op, and the
// limit must bite in every build for the lock to mean anything.
int lock_pages(void* data, size_t len) noexcept {
  return static_cast<int>(syscall(SYS_mlock, data, len));
}
void unlock_pages(void* data, size_t len) noexcept {
  (void)syscall(SYS_munlock, data, len);
}

// Rounds up to a whole number of pages; false when the result does not fit 64 bits.
bool round_to_pages(uint64_t size, uint64_t& out) noexcept {
  const uint64_t page = page_size();
  const uint64_t rem = size % page;
  if (rem == 0) {
    out = size;
    return true;
  }
  // With 4096-byte pages, a size of 5000 leaves rem 904 and pad 3192, so out becomes 8192.
  const uint64_t pad = page - rem;
  if (size > UINT64_MAX - pad) return false;
  out = size + pad;
  return true;
}

}  // namespace

uint64_t page_size() noexcept {
  static const uint64_t size = [] {
    const long v = sysconf(_SC_PAGESIZE);
    return v <= 0 ? kFallbackPageSize : static_cast<uint64_t>(v);
  }();
  return size;
}

void raise_memlock_limit_once() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return;
    if (limit.rlim_cur == limit.rlim_max) return;
    // A process may raise its soft limit up to the hard one without privilege. The result can be
    // ignored because lock_pages reports whether locking really works.
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_MEMLOCK, &limit);
  });
}

PageResult<MemoryRegion> MemoryRegion::create(uint64_t size) noexcept {
  uint64_t len = 0;
  if (!round_to_pages(size, len)) return std::unexpected(Error::CapacityOverflow);
  const uint64_t page = page_size();
  // Tested before adding the two guard pages, so the sum cannot wrap: 8192 data bytes become a
  // 16384-byte mapping.
  if (len > UINT64_MAX - 2 * page) return std::unexpected(Error::CapacityOverflow);
  const uint64_t map_len = len + 2 * page;
  if (map_len > SIZE_MAX) return std::unexpected(Error::CapacityOverflow);

  raise_memlock_limit_once();
  // The whole mapping starts inaccessible and only the middle is opened below, so the guards need
  // no call of their own.
  void* base =
      mmap(nullptr, static_cast<size_t>(map_len), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::unexpected(Error::AllocationFailed);
  auto* bytes = static_cast<uint8_t*>(base);
  uint8_t* data = bytes + page;
  const auto data_len = static_cast<size_t>(len);
  if (mprotect(data, data_len, PROT_READ | PROT_WRITE) != 0) {
    munmap(base, static_cast<size_t>(map_len));
    return std::unexpected(Error::ProtectionFailed);
  }
  // There is deliberately no fallback to unlocked memory: secrets must never reach swap.
  if (lock_pages(data, data_len) != 0) {
    munmap(base, static_cast<size_t>(map_len));
    return std::unexpected(Error::WeakAllocationDisabled);
  }
  // Secrets must not reach a core dump either; a kernel without the advice still works.
  (void)madvise(base, static_cast<size_t>(map_len), MADV_DONTDUMP);
  memset(data, 0, data_len);
  if (mprotect(data, data_len, PROT_NONE) != 0) {
    unlock_pages(data, data_len);
    munmap(base, static_cast<size_t>(map_len));
    return std::unexpected(Error::ProtectionFailed);
  }
  return MemoryRegion(bytes, len, map_len);
}

MemoryRegion::MemoryRegion(uint8_t* base, uint64_t len, uint64_t map_len) noexcept
    : base_(base), data_(base + page_size()), len_(len), map_len_(map_len) {}

MemoryRegion::MemoryRegion(MemoryRegion&& other) noexcept
    : base_(other.base_), data_(other.data_), len_(other.len_), map_len_(other.map_len_) {
  // A null base makes release return at once, so the moved-from object cannot unmap pages it no
  // longer owns.
  other.base_ = nullptr;
  other.data_ = nullptr;
  other.len_ = 0;
  other.map_len_ = 0;
}

MemoryRegion& MemoryRegion::operator=(MemoryRegion&& other) noexcept {
  if (this != &other) {
    release();
    base_ = other.base_;
    data_ = other.data_;
    len_ = other.len_;
    map_len_ = other.map_len_;
    other.base_ = nullptr;
    other.data_ = nullptr;
    other.len_ = 0;
    other.map_len_ = 0;
  }
  return *this;
}

MemoryRegion::~MemoryRegion() {
  release();
}

// Used by the destructor and by move assignment. The pages must be writable before the wipe, or it
// would fault, and the wipe comes before unlocking so that secrets never sit in swappable pages.
void MemoryRegion::release() noexcept {
  if (base_ == nullptr) return;
  const auto data_len = static_cast<size_t>(len_);
  if (mprotect(data_, data_len, PROT_READ | PROT_WRITE) == 0) wipe_bytes(data_, data_len);
  unlock_pages(data_, data_len);
  munmap(base_, static_cast<size_t>(map_len_));
  base_ = nullptr;
  data_ = nullptr;
  len_ = 0;
  map_len_ = 0;
}

}  // namespace tarnel::page_api
