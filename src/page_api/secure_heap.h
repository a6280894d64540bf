#pragma once

// The secure heap that owns every secure allocation, and its lock.

#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "page_api/arena.h"
#include "page_api/error.h"

namespace tarnel::page_api {

// The handle of one secure allocation. It holds no pointer and is meaningful only together with
// the heap, which validates it on every use; a freed slot's generation moves on, so a stale
// handle never matches again.
struct SecureAllocation {
  uint64_t arena = 0;
  uint64_t slot = 0;
  uint64_t generation = 0;
  uint64_t offset = 0;      // first data byte from the region's data, stride * slot + 16
  uint64_t size_class = 0;  // the allocation's capacity, the arena's slot size
};

// The size class serving a request: powers of two from 64 to 4096, then whole pages.
[[nodiscard]] PageResult<uint64_t> size_class_for(uint64_t size) noexcept;

// A range of pages of one arena, [first, end).
struct PageRange {
  uint64_t first = 0;
  uint64_t end = 0;
};

// Bytes [start, start + len) of an allocation.
struct ByteRange {
  uint64_t start = 0;
  uint64_t len = 0;
};

// A non-owning reference to a callback over writable bytes; keeps the heap's work out of
// templates.
class MutableBytesFn {
 public:
  template <class F>
  explicit MutableBytesFn(F& f) noexcept
      : ctx_(&f), call_([](void* c, std::span<uint8_t> b) { (*static_cast<F*>(c))(b); }) {}
  void operator()(std::span<uint8_t> bytes) const { call_(ctx_, bytes); }

 private:
  void* ctx_;
  void (*call_)(void*, std::span<uint8_t>);
};

// The process's allocator of secure memory: arenas by size class, canary-framed slots, and
// pages opened only for the duration of one operation. Every member is called with the heap
// lock held (the process-wide heap is reached only through lock_secure_heap); tests may own a
// private instance.
class SecureHeap {
 public:
  SecureHeap() = default;
  SecureHeap(SecureHeap&&) noexcept = default;
  SecureHeap& operator=(SecureHeap&&) noexcept = default;
  SecureHeap(const SecureHeap&) = delete;
  SecureHeap& operator=(const SecureHeap&) = delete;

  [[nodiscard]] PageResult<SecureAllocation> allocate(uint64_t size);
  // allocate of bytes.size() holding a copy of bytes, the window opened once for both.
  [[nodiscard]] PageResult<SecureAllocation> allocate_copy(std::span<const uint8_t> bytes);
  // allocate of size whose first size bytes op writes, the window opened once for both.
  [[nodiscard]] PageResult<SecureAllocation> allocate_filled(uint64_t size, MutableBytesFn op);
  // Zeroes the data and both canaries and returns the slot; a damaged slot stays in use.
  [[nodiscard]] PageResult<void> free(const SecureAllocation& a);
  // free of each, with the pages of all of them opened together: touching pages by one call.
  // Every allocation that can be freed is; the first failure is returned.
  [[nodiscard]] PageResult<void> free_many(std::span<const SecureAllocation> allocations);
  [[nodiscard]] PageResult<void> write(const SecureAllocation& a, uint64_t start,
                                       std::span<const uint8_t> src);
  [[nodiscard]] PageResult<void> zero_range(const SecureAllocation& a, uint64_t start,
                                            uint64_t len);
  // Copies between two allocations (or two disjoint ranges of one) without the bytes ever
  // leaving secure memory.
  [[nodiscard]] PageResult<void> copy_range(const SecureAllocation& src, uint64_t src_start,
                                            const SecureAllocation& dst, uint64_t dst_start,
                                            uint64_t len);
  // A new allocation of the class of `len` holding the first `len` bytes.
  [[nodiscard]] PageResult<SecureAllocation> clone_allocation(const SecureAllocation& a,
                                                              uint64_t len);
  // One new allocation per range of src, each of the class of its length and holding those
  // bytes, like clone_allocation of each. Every page involved is opened once, touching pages
  // by one call, so that cutting a buffer into many secrets costs a few protection changes
  // instead of several per secret. All or nothing.
  [[nodiscard]] PageResult<std::vector<SecureAllocation>> clone_ranges(
      const SecureAllocation& src, std::span<const ByteRange> ranges);
  [[nodiscard]] PageResult<void> with_mut_slice(const SecureAllocation& a, uint64_t len,
                                                MutableBytesFn op);

  // Both take a handle their caller already validated.
  [[nodiscard]] PageResult<void> check_canaries(const SecureAllocation& a);
  [[nodiscard]] PageResult<void> write_canaries(const SecureAllocation& a);

  // Handle validation: arena and slot in range, slot in use, same generation.
  [[nodiscard]] PageResult<void> validate(const SecureAllocation& a) const noexcept;
  // Every page holding a byte of the allocation's canaries or data.
  [[nodiscard]] PageResult<PageRange> window(const SecureAllocation& a) const noexcept;
  // Compares both canaries; the window's pages must be readable.
  [[nodiscard]] PageResult<void> check_canaries_at(const SecureAllocation& a) const noexcept;
  // Opens the pages of bytes [offset + start, offset + start + len) of an arena.
  [[nodiscard]] PageResult<PageRange> unprotect_pages(uint64_t arena, uint64_t offset,
                                                      uint64_t start, uint64_t len,
                                                      bool writable) noexcept;
  [[nodiscard]] PageResult<void> open_pages(uint64_t arena, PageRange range,
                                            bool writable) noexcept;
  // Closes pages last to first, stopping at the first failure.
  [[nodiscard]] PageResult<void> close_pages(uint64_t arena, PageRange range) noexcept;

  uint8_t* data_of(const SecureAllocation& a) const noexcept;
  uint64_t arena_count() const noexcept { return arenas_.size(); }
  Arena& arena(uint64_t index) noexcept { return arenas_[index]; }
  const Arena& arena(uint64_t index) const noexcept { return arenas_[index]; }

 private:
  template <class Op>
  [[nodiscard]] PageResult<void> mutate(const SecureAllocation& a, Op&& op);
  // Steps of allocate before the canaries: a slot taken and its handle built; its bytes are
  // zero. give_back_reserved returns such a slot, untouched, to its arena.
  [[nodiscard]] PageResult<SecureAllocation> reserve(uint64_t size);
  void give_back_reserved(const SecureAllocation& a) noexcept;
  // Frames a reserved slot and copies bytes into it; its window must be open for writing.
  void frame_and_fill(const SecureAllocation& a, const uint8_t* bytes, uint64_t len) noexcept;

  std::vector<Arena> arenas_;
  // Arena indices of each size class in ascending order, so that allocation looks only at
  // arenas of the class it needs.
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> by_class_;
};

// Names pages an operation opened; closes them when it ends, however it ends.
class PageReprotectGuard {
 public:
  PageReprotectGuard(SecureHeap& heap, uint64_t arena, PageRange range) noexcept
      : heap_(&heap), arena_(arena), range_(range) {}
  PageReprotectGuard(const PageReprotectGuard&) = delete;
  PageReprotectGuard& operator=(const PageReprotectGuard&) = delete;
  // A destructor has no one to tell: closing is best effort on the way out of a failure.
  ~PageReprotectGuard() {
    if (armed_) (void)heap_->close_pages(arena_, range_);
  }
  // Closes the pages now and disarms the guard.
  [[nodiscard]] PageResult<void> protect() noexcept {
    armed_ = false;
    return heap_->close_pages(arena_, range_);
  }

 private:
  SecureHeap* heap_;
  uint64_t arena_;
  PageRange range_;
  bool armed_ = true;
};

// The process's heap under its lock. A guard that ends while an exception unwinds through it
// poisons the lock: the heap may be half-changed, so every later lock aborts the process.
class HeapLock {
 public:
  HeapLock(HeapLock&&) noexcept = default;
  HeapLock& operator=(HeapLock&&) = delete;
  ~HeapLock();

  SecureHeap& heap() const noexcept { return *heap_; }
  SecureHeap* operator->() const noexcept { return heap_; }
  // Lets the lock go while an exception is on its way out, for a holder that knows the heap
  // is as it should be: otherwise the heap is marked broken.
  void release_intact() noexcept {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  friend HeapLock lock_secure_heap();
  HeapLock(std::unique_lock<std::mutex> lock, SecureHeap* heap) noexcept;

  std::unique_lock<std::mutex> lock_;
  SecureHeap* heap_;
  int exceptions_;
};

// Waits for the process-wide heap lock (creating the heap on first use).
HeapLock lock_secure_heap();
// The same, or ReadAccessActive when the calling thread is inside a read access: that thread
// already holds the lock, and the lock is not re-entrant.
[[nodiscard]] PageResult<HeapLock> lock_secure_heap_for_mutation();

}  // namespace tarnel::page_api
