#pragma once

// Read accesses: the scopes inside which secure memory may be read.

#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <vector>

#include "page_api/error.h"
#include "page_api/secure_heap.h"

namespace tarnel::page_api {

// One page a read access opened.
struct OpenPage {
  uint64_t arena;
  uint64_t page;
};

namespace detail {
class OutermostReadAccess;
}  // namespace detail

// The calling thread's scope for reading secrets. It holds the heap lock from start to end,
// opens each page read-only the first time a slice needs it, and closes them all when the
// outermost scope ends; views it hands out are valid until then and no longer.
class SecureReadAccess {
 public:
  SecureReadAccess(const SecureReadAccess&) = delete;
  SecureReadAccess& operator=(const SecureReadAccess&) = delete;

  // A read-only view of the allocation's first `len` bytes, after both canaries compared.
  [[nodiscard]] PageResult<std::span<const uint8_t>> slice(const SecureAllocation& a, uint64_t len);
  // Opens every page of these allocations' windows that is not open yet, touching pages of an
  // arena by one system call, so that slicing many secrets later opens nothing more. Handles
  // are validated as slice does; on an error the pages opened so far stay open to the end.
  [[nodiscard]] PageResult<void> open_windows(std::span<const SecureAllocation> allocations);

  // The pages opened so far, in the order they were opened.
  std::span<const OpenPage> pages() const noexcept { return pages_; }

 private:
  friend class detail::OutermostReadAccess;
  explicit SecureReadAccess(HeapLock lock);
  // Closes every opened page, then frees the allocations dropped during the access.
  void finish() noexcept;
  bool is_open(uint64_t arena, uint64_t page) const noexcept;
  // Opens pages that are not open yet, sorted by arena and page: each run of touching pages
  // by one call.
  [[nodiscard]] PageResult<void> open_sorted(std::span<const OpenPage> pages);

  HeapLock lock_;
  std::vector<OpenPage> pages_;
};

namespace detail {

// The calling thread's active read access, or null.
SecureReadAccess* active_read_access() noexcept;

// Queues the allocation for freeing at the end of the thread's read access; false (and nothing
// changed) when the thread has none.
bool defer_drop_in_read_access(const SecureAllocation& a) noexcept;
// Queues the allocation for freeing at the end of the thread's outermost free batch; false when
// the thread holds none (or the queue cannot grow).
bool defer_drop_in_batch(const SecureAllocation& a) noexcept;

// Takes the heap lock and installs the thread's access; ends it when destroyed.
class OutermostReadAccess {
 public:
  OutermostReadAccess();
  ~OutermostReadAccess();
  OutermostReadAccess(const OutermostReadAccess&) = delete;
  OutermostReadAccess& operator=(const OutermostReadAccess&) = delete;
  SecureReadAccess& access() noexcept { return access_; }
  // Ends the access as its normal end does, for work inside it that ran out of ordinary
  // memory: nothing changes the heap inside an access, and every page it opened was listed
  // before it opened, so they all close and the heap is left usable.
  void end_intact() noexcept;

 private:
  SecureReadAccess access_;
  bool ended_ = false;
};

}  // namespace detail

// While one lives, secure vectors the thread drops are freed together when the outermost ends,
// their pages opened by a few calls: dropping thousands of secrets one by one would cost two
// protection changes each. Their memory stays taken until then, so hold one only around drops.
class SecureFreeBatch {
 public:
  SecureFreeBatch() noexcept;
  ~SecureFreeBatch();
  SecureFreeBatch(const SecureFreeBatch&) = delete;
  SecureFreeBatch& operator=(const SecureFreeBatch&) = delete;
};

// Runs op(SecureReadAccess&) inside the calling thread's read access, creating one when there is
// none; a nested call reuses the outer access and takes no lock.
template <class F>
auto read_access(F&& op) {
  if (SecureReadAccess* active = detail::active_read_access()) {
    return std::invoke(std::forward<F>(op), *active);
  }
  detail::OutermostReadAccess scope;
  try {
    return std::invoke(std::forward<F>(op), scope.access());
  } catch (const std::bad_alloc&) {
    scope.end_intact();
    throw;
  }
}

}  // namespace tarnel::page_api
