/*
 * Hands out fixed-size slots for secrets from locked arenas whose pages stay closed except while
 * an operation works on them. A handle names an arena, a slot and a generation; operations
 * validate it, compute the pages its slot covers, open them, compare the canaries on both sides of
 * the data, do their work and close the pages again. Batch operations merge the pages of many
 * slots into runs to save system calls. One process-wide heap sits behind a mutex, reached through
 * lock_secure_heap, and an exception that unwinds through a held lock marks it unusable.
 */
#include "page_api/secure_heap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "page_api/canary.h"
#include "page_api/secure_access.h"
#include "page_api/wipe.h"

namespace tarnel::page_api {

namespace {

constexpr uint64_t kLargestSmallClass = 4096;
constexpr uint64_t kSmallestClass = 64;

struct GlobalHeap {
  std::mutex mutex;
  SecureHeap heap;
  // Set when an exception unwinds through a held lock, after which the heap's state can no longer
  // be relied on. It is read and written under the mutex, so relaxed ordering is enough.
  std::atomic<bool> poisoned{false};
};

// The heap lives for the whole process and is never destroyed: secure vectors with static
// storage may still free into it while the process exits.
GlobalHeap& global_heap() {
  // Raw storage with placement new means no destructor is registered for exit. The function-local
  // static pointer makes the construction happen once even when threads race to the first call.
  alignas(GlobalHeap) static unsigned char storage[sizeof(GlobalHeap)];
  static GlobalHeap* heap = ::new (storage) GlobalHeap();
  return *heap;
}

bool same_allocation(const SecureAllocation& a, const SecureAllocation& b) noexcept {
  return a.arena == b.arena && a.slot == b.slot;
}

// Both words are folded into one result, so the comparison does not stop early at a first
// mismatch. memcpy is used because the back canary's address need not suit a direct 64-bit load.
bool words_equal(const uint8_t* at, const Canary& c) noexcept {
  uint64_t w1 = 0;
  uint64_t w2 = 0;
  std::memcpy(&w1, at, sizeof w1);
  std::memcpy(&w2, at + sizeof w1, sizeof w2);
  return ((w1 ^ c.w1) | (w2 ^ c.w2)) == 0;
}

void store_canary(uint8_t* at, const Canary& c) noexcept {
  std::memcpy(at, &c.w1, sizeof c.w1);
  std::memcpy(at + sizeof c.w1, &c.w2, sizeof c.w2);
}

Canary canary_of(const SecureAllocation& a, bool back) noexcept {
  return expected_canary(a.arena, a.slot, a.generation, a.size_class, back);
}

// A range [start, start + len) must lie inside the allocation's size class.
bool range_fits(uint64_t start, uint64_t len, uint64_t size_class) noexcept {
  // The first test keeps the sum from wrapping. For a class of 64, start 60 with len 4 fits and
  // len 5 does not; start 64 with len 0 is accepted as an empty range.
  return start <= UINT64_MAX - len && start + len <= size_class;
}

// The pages of several windows, merged per arena into runs of touching pages so that each run
// is opened and closed by one system call. Whatever it opened it closes when destroyed, unless
// close() already did.
class PageRuns {
 public:
  explicit PageRuns(SecureHeap& heap) noexcept : heap_(heap) {}
  PageRuns(const PageRuns&) = delete;
  PageRuns& operator=(const PageRuns&) = delete;
  ~PageRuns() { (void)close(); }

  // Add every window before calling open: open sorts and merges the list, and opened_ then counts
  // a prefix of that order.
  void add(uint64_t arena, PageRange range) { runs_.push_back({arena, range}); }

  [[nodiscard]] PageResult<void> open(bool writable) noexcept {
    // Sorting puts windows that can merge next to each other. In one arena, [0,2), [1,3), [3,4)
    // and [6,7) become [0,4) and [6,7), which takes two calls instead of four.
    std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) {
      return a.arena != b.arena ? a.arena < b.arena : a.range.first < b.range.first;
    });
    size_t kept = 0;
    for (const Run& run : runs_) {
      if (kept > 0 && runs_[kept - 1].arena == run.arena &&
          run.range.first <= runs_[kept - 1].range.end) {
        // The larger end wins because sorting looks only at the first page: after [0,5), a window
        // [1,2) must not shorten the run.
        runs_[kept - 1].range.end = std::max(runs_[kept - 1].range.end, run.range.end);
      } else {
        // The merged list is built in place. kept never passes the element being read, so no
        // unread run is overwritten and no memory is needed.
        runs_[kept++] = run;
      }
    }
    runs_.resize(kept);
    for (const Run& run : runs_) {
      // A failed call may have changed some of its pages: it counts as opened, so that
      // closing covers it.
      ++opened_;
      if (auto r = heap_.open_pages(run.arena, run.range, writable); !r) return r;
    }
    return {};
  }

  // Closes every run opened, all of them even after a failure; the first failure is returned.
  [[nodiscard]] PageResult<void> close() noexcept {
    bool failed = false;
    Error first = Error::ProtectionFailed;
    // Counting opened_ down to zero, failures included, makes a second call do nothing, so the
    // destructor is harmless after an explicit close.
    for (; opened_ > 0; --opened_) {
      const Run& run = runs_[opened_ - 1];
      auto closed = heap_.close_pages(run.arena, run.range);
      if (!closed && !failed) {
        failed = true;
        first = closed.error();
      }
    }
    if (failed) return std::unexpected(first);
    return {};
  }

 private:
  struct Run {
    uint64_t arena;
    PageRange range;
  };
  SecureHeap& heap_;
  std::vector<Run> runs_;
  size_t opened_ = 0;
};

}  // namespace

// Small sizes round up to a power of two from 64 to 4096, larger ones to whole pages. So 0 gives
// 64, 100 gives 128, and 5000 gives 8192 with 4096-byte pages. Only the page rounding can
// overflow.
PageResult<uint64_t> size_class_for(uint64_t size) noexcept {
  if (size <= kLargestSmallClass) {
    uint64_t c = kSmallestClass;
    while (c < size)
      c <<= 1;
    return c;
  }
  const uint64_t page = page_size();
  const uint64_t rem = size % page;
  if (rem == 0) return size;
  if (size > UINT64_MAX - (page - rem)) return std::unexpected(Error::CapacityOverflow);
  return size + (page - rem);
}

// Rejects handles that name no slot, a slot not in use, or a slot since handed out again, which
// the generation reveals. It reads only bookkeeping, so no page has to be open, and it must come
// before any use of the handle's arena index.
PageResult<void> SecureHeap::validate(const SecureAllocation& a) const noexcept {
  if (a.arena >= arenas_.size()) return std::unexpected(Error::CorruptAllocation);
  const Arena& arena = arenas_[a.arena];
  if (a.slot >= arena.slot_count()) return std::unexpected(Error::CorruptAllocation);
  const SlotMeta& meta = arena.meta(a.slot);
  if (meta.in_use == 0 || meta.generation != a.generation) {
    return std::unexpected(Error::CorruptAllocation);
  }
  return {};
}

// Computes the half-open page range covering the data and both canaries. With 4096-byte pages and
// 16 canary bytes, offset 4048 and class 64 span bytes 4032 to 4128, hence pages [0,2). The sums
// are tested for overflow first, and an offset too small to leave room for the front canary is
// reported as corrupt.
PageResult<PageRange> SecureHeap::window(const SecureAllocation& a) const noexcept {
  if (a.size_class > UINT64_MAX - kCanaryBytes ||
      a.offset > UINT64_MAX - kCanaryBytes - a.size_class) {
    return std::unexpected(Error::CapacityOverflow);
  }
  if (a.offset < kCanaryBytes) return std::unexpected(Error::CorruptAllocation);
  const uint64_t page = page_size();
  const uint64_t end_byte = a.offset + a.size_class + kCanaryBytes;
  return PageRange{(a.offset - kCanaryBytes) / page,
                   end_byte / page + (end_byte % page != 0 ? 1 : 0)};
}

uint8_t* SecureHeap::data_of(const SecureAllocation& a) const noexcept {
  return arenas_[a.arena].region().data() + a.offset;
}

// Reads the canaries directly, so the caller must already have opened the allocation's window; on
// closed pages this would fault. check_canaries is the variant that opens and closes them itself.
PageResult<void> SecureHeap::check_canaries_at(const SecureAllocation& a) const noexcept {
  const uint8_t* data = data_of(a);
  if (!words_equal(data - kCanaryBytes, canary_of(a, false)) ||
      !words_equal(data + a.size_class, canary_of(a, true))) {
    return std::unexpected(Error::CorruptAllocation);
  }
  return {};
}

// One system call per range: every protection change makes the kernel flush the TLBs of every
// CPU the process runs on, so a page at a time made large allocations slow to touch.
PageResult<void> SecureHeap::open_pages(uint64_t arena, PageRange range, bool writable) noexcept {
  // The arena index is used unchecked, so it must come from a handle that was validated or just
  // reserved.
  Arena& ar = arenas_[arena];
  auto opened = ar.protect_pages(range.first, range.end, writable);
  if (!opened) {
    // A failed call may have changed some pages: leave nothing open behind it.
    (void)ar.close_pages(range.first, range.end);
    return opened;
  }
  return {};
}

PageResult<void> SecureHeap::close_pages(uint64_t arena, PageRange range) noexcept {
  return arenas_[arena].close_pages(range.first, range.end);
}

// Opens only the pages under a part of the data, unlike window, which also covers the canaries.
// With 4096-byte pages, offset 16, start 4000 and len 200 cover bytes 4016 to 4216, hence pages
// [0,2). The range is returned so that the caller can close exactly those pages.
PageResult<PageRange> SecureHeap::unprotect_pages(uint64_t arena, uint64_t offset, uint64_t start,
                                                  uint64_t len, bool writable) noexcept {
  if (offset > UINT64_MAX - start || offset + start > UINT64_MAX - len) {
    return std::unexpected(Error::CapacityOverflow);
  }
  const uint64_t page = page_size();
  const uint64_t begin = offset + start;
  const uint64_t end = begin + len;
  const PageRange range{begin / page, end / page + (end % page != 0 ? 1 : 0)};
  auto opened = open_pages(arena, range, writable);
  if (!opened) return std::unexpected(opened.error());
  return range;
}

// The common path for changing data in place. The caller validates the handle and checks bounds;
// op then receives the first data byte, and runs only if both canaries match, so a damaged slot is
// not written to. A failure to close the pages is reported ahead of a canary mismatch.
template <class Op>
PageResult<void> SecureHeap::mutate(const SecureAllocation& a, Op&& op) {
  auto win = window(a);
  if (!win) return std::unexpected(win.error());
  auto opened = open_pages(a.arena, *win, true);
  if (!opened) return opened;
  PageReprotectGuard guard(*this, a.arena, *win);
  PageResult<void> result = check_canaries_at(a);
  if (result) op(data_of(a));
  auto closed = guard.protect();
  if (!closed) return closed;
  return result;
}

// Takes a slot without touching its data pages: the first arena of the class with room is used, or
// a new one is created. The slot has no canaries yet, so the caller must write them before the
// handle is used, or return it with give_back_reserved.
PageResult<SecureAllocation> SecureHeap::reserve(uint64_t size) {
  auto cls = size_class_for(size);
  if (!cls) return std::unexpected(cls.error());
  const uint64_t size_class = *cls;

  std::vector<uint64_t>* indices = nullptr;
  for (auto& entry : by_class_) {
    if (entry.first == size_class) {
      indices = &entry.second;
      break;
    }
  }
  uint64_t arena_index = UINT64_MAX;
  if (indices != nullptr) {
    for (uint64_t i : *indices) {
      if (arenas_[i].has_free_slot()) {
        arena_index = i;
        break;
      }
    }
  }
  if (arena_index == UINT64_MAX) {
    if (size_class > UINT64_MAX - 2 * kCanaryBytes) return std::unexpected(Error::CapacityOverflow);
    // An allocation larger than a chunk gets a region big enough for itself and its two canaries.
    const uint64_t region_bytes = std::max(kAllocationChunkBytes, size_class + 2 * kCanaryBytes);
    auto created = Arena::create(size_class, region_bytes);
    if (!created) return std::unexpected(created.error());
    if (created->slot_count() == 0) return std::unexpected(Error::AllocationFailed);
    try {
      // If a later step throws, the empty entry stays behind and the next request for this class
      // simply finds and fills it.
      if (indices == nullptr) {
        by_class_.emplace_back(size_class, std::vector<uint64_t>{});
        indices = &by_class_.back().second;
      }
      // Room for the index is made before the arena is stored, so the final push_back cannot throw
      // and leave an arena that no class list knows.
      indices->reserve(indices->size() + 1);
      arenas_.push_back(std::move(*created));
      indices->push_back(arenas_.size() - 1);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::AllocationFailed);
    }
    arena_index = arenas_.size() - 1;
  }

  Arena& arena = arenas_[arena_index];
  // The dereference relies on the checks above: the arena either reported a free slot or is new
  // with at least one slot.
  const uint64_t slot = *arena.take_slot();
  SlotMeta& meta = arena.meta(slot);
  meta.in_use = 1;
  // A new generation makes handles from the slot's earlier use fail validation. Zero is skipped
  // when the counter wraps, so no live handle carries generation 0.
  meta.generation += 1;
  if (meta.generation == 0) meta.generation = 1;
  return SecureAllocation{arena_index, slot, meta.generation, arena.stride() * slot + kCanaryBytes,
                          size_class};
}

// Wipes nothing and checks no canaries. Once data bytes have been written, a slot has to go back
// through free instead.
void SecureHeap::give_back_reserved(const SecureAllocation& a) noexcept {
  // The data bytes were never touched, so the slot can go straight back.
  arenas_[a.arena].free(a.slot);
}

// The window must be open for writing. A len of 0 writes only the canaries, and bytes may then be
// null.
void SecureHeap::frame_and_fill(const SecureAllocation& a, const uint8_t* bytes,
                                uint64_t len) noexcept {
  uint8_t* data = data_of(a);
  store_canary(data - kCanaryBytes, canary_of(a, false));
  store_canary(data + a.size_class, canary_of(a, true));
  if (len != 0) std::memcpy(data, bytes, static_cast<size_t>(len));
}

PageResult<SecureAllocation> SecureHeap::allocate(uint64_t size) {
  auto handle = reserve(size);
  if (!handle) return handle;
  auto written = write_canaries(*handle);
  if (!written) {
    give_back_reserved(*handle);
    return std::unexpected(written.error());
  }
  return handle;
}

PageResult<SecureAllocation> SecureHeap::allocate_copy(std::span<const uint8_t> bytes) {
  auto copy = [&](std::span<uint8_t> data) {
    if (!bytes.empty()) std::memcpy(data.data(), bytes.data(), bytes.size());
  };
  return allocate_filled(bytes.size(), MutableBytesFn(copy));
}

// Lets op write the secret directly into locked memory, so the caller needs no ordinary buffer for
// it. op sees exactly the requested size, not the rounded class, and the pages are opened once for
// both canaries and data.
PageResult<SecureAllocation> SecureHeap::allocate_filled(uint64_t size, MutableBytesFn op) {
  auto handle = reserve(size);
  if (!handle) return handle;
  auto win = window(*handle);
  if (!win) {
    give_back_reserved(*handle);
    return std::unexpected(win.error());
  }
  if (auto opened = open_pages(handle->arena, *win, true); !opened) {
    give_back_reserved(*handle);
    return std::unexpected(opened.error());
  }
  PageReprotectGuard guard(*this, handle->arena, *win);
  // The canaries go in before op runs, because free below accepts the slot only if they match.
  frame_and_fill(*handle, nullptr, 0);
  op(std::span<uint8_t>(data_of(*handle), static_cast<size_t>(size)));
  // op has already written its bytes, so this path uses free, which wipes, rather than
  // give_back_reserved.
  if (auto closed = guard.protect(); !closed) {
    (void)free(*handle);
    return std::unexpected(closed.error());
  }
  return handle;
}

PageResult<void> SecureHeap::write_canaries(const SecureAllocation& a) {
  auto win = window(a);
  if (!win) return std::unexpected(win.error());
  auto opened = open_pages(a.arena, *win, true);
  if (!opened) return opened;
  PageReprotectGuard guard(*this, a.arena, *win);
  uint8_t* data = data_of(a);
  store_canary(data - kCanaryBytes, canary_of(a, false));
  store_canary(data + a.size_class, canary_of(a, true));
  return guard.protect();
}

// Does not validate the handle; callers do that first.
PageResult<void> SecureHeap::check_canaries(const SecureAllocation& a) {
  auto win = window(a);
  if (!win) return std::unexpected(win.error());
  auto opened = open_pages(a.arena, *win, false);
  if (!opened) return opened;
  PageReprotectGuard guard(*this, a.arena, *win);
  auto result = check_canaries_at(a);
  auto closed = guard.protect();
  if (!closed) return closed;
  return result;
}

// Checks, wipes and closes before the slot returns to its arena, so a slot is never reusable while
// its pages are open or its secret remains. If the canaries are damaged or the pages do not close,
// the slot stays in use and the error is returned.
PageResult<void> SecureHeap::free(const SecureAllocation& a) {
  if (auto valid = validate(a); !valid) return valid;
  auto win = window(a);
  if (!win) return std::unexpected(win.error());
  auto opened = open_pages(a.arena, *win, true);
  if (!opened) return opened;
  PageReprotectGuard guard(*this, a.arena, *win);
  auto result = check_canaries_at(a);
  if (result) {
    uint8_t* data = data_of(a);
    wipe_bytes(data, static_cast<size_t>(a.size_class));
    wipe_bytes(data - kCanaryBytes, kCanaryBytes);
    wipe_bytes(data + a.size_class, kCanaryBytes);
  }
  auto closed = guard.protect();
  if (!closed) return closed;
  if (!result) return result;
  arenas_[a.arena].free(a.slot);
  return {};
}

// Frees as many handles as it can with few protection changes: bad handles are noted and skipped,
// the rest are opened together, wiped, closed and only then returned to their arenas. When memory
// runs out or the pages cannot be opened together, it falls back to calling free for each handle.
// Of the errors noted along the way, the first is kept.
PageResult<void> SecureHeap::free_many(std::span<const SecureAllocation> allocations) {
  std::optional<Error> failure;
  auto note = [&](Error e) {
    if (!failure) failure = e;
  };
  auto one_by_one = [&](std::span<const SecureAllocation> list) -> PageResult<void> {
    for (const SecureAllocation& a : list) {
      if (auto freed = free(a); !freed) note(freed.error());
    }
    if (failure) return std::unexpected(*failure);
    return {};
  };
  std::vector<SecureAllocation> valid;
  std::vector<bool> wiped;
  PageRuns runs(*this);
  try {
    valid.reserve(allocations.size());
    for (const SecureAllocation& a : allocations) {
      auto win =
          validate(a) ? window(a) : PageResult<PageRange>(std::unexpect, Error::CorruptAllocation);
      if (!win) {
        note(win.error());
        continue;
      }
      valid.push_back(a);
    }
    // A handle listed twice is freed once: its slot must not go back to the arena twice.
    std::sort(valid.begin(), valid.end(), [](const SecureAllocation& x, const SecureAllocation& y) {
      return x.arena != y.arena ? x.arena < y.arena : x.slot < y.slot;
    });
    valid.erase(std::unique(valid.begin(), valid.end(),
                            [](const SecureAllocation& x, const SecureAllocation& y) {
                              return x.arena == y.arena && x.slot == y.slot;
                            }),
                valid.end());
    // Dereferencing is sound because handles without a valid window were left out above.
    for (const SecureAllocation& a : valid)
      runs.add(a.arena, *window(a));
    // Made before any page opens: past that point nothing may fail for want of memory.
    wiped.assign(valid.size(), false);
  } catch (const std::bad_alloc&) {
    return one_by_one(allocations);
  }
  if (auto opened = runs.open(true); !opened) {
    (void)runs.close();
    // The runs are closed first because free opens and closes each window itself. Errors noted
    // earlier are still reported.
    return one_by_one(valid);
  }
  for (size_t i = 0; i < valid.size(); ++i) {
    const SecureAllocation& a = valid[i];
    if (!check_canaries_at(a)) {
      // Left untouched and in use, as free leaves a damaged slot.
      note(Error::CorruptAllocation);
      continue;
    }
    uint8_t* data = data_of(a);
    wipe_bytes(data, static_cast<size_t>(a.size_class));
    wipe_bytes(data - kCanaryBytes, kCanaryBytes);
    wipe_bytes(data + a.size_class, kCanaryBytes);
    wiped[i] = true;
  }
  // Slots whose pages did not close stay in use.
  if (auto closed = runs.close(); !closed) return std::unexpected(closed.error());
  for (size_t i = 0; i < valid.size(); ++i) {
    // Slots with damaged canaries were not wiped and are passed over.
    if (wiped[i]) arenas_[valid[i].arena].free(valid[i].slot);
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

PageResult<void> SecureHeap::write(const SecureAllocation& a, uint64_t start,
                                   std::span<const uint8_t> src) {
  if (auto valid = validate(a); !valid) return valid;
  if (!range_fits(start, src.size(), a.size_class)) {
    return std::unexpected(Error::CapacityOverflow);
  }
  return mutate(a, [&](uint8_t* data) {
    if (!src.empty()) std::memcpy(data + start, src.data(), src.size());
  });
}

PageResult<void> SecureHeap::zero_range(const SecureAllocation& a, uint64_t start, uint64_t len) {
  if (auto valid = validate(a); !valid) return valid;
  if (!range_fits(start, len, a.size_class)) return std::unexpected(Error::CapacityOverflow);
  return mutate(a, [&](uint8_t* data) { wipe_bytes(data + start, static_cast<size_t>(len)); });
}

// Both allocations are checked in full first, then only the pages holding the copied bytes are
// opened. Damage is therefore reported before a range error, and a zero-length copy still checks
// both handles.
PageResult<void> SecureHeap::copy_range(const SecureAllocation& src, uint64_t src_start,
                                        const SecureAllocation& dst, uint64_t dst_start,
                                        uint64_t len) {
  if (auto valid = validate(src); !valid) return valid;
  if (auto valid = validate(dst); !valid) return valid;
  if (auto ok = check_canaries(src); !ok) return ok;
  if (!same_allocation(src, dst)) {
    if (auto ok = check_canaries(dst); !ok) return ok;
  }
  if (!range_fits(src_start, len, src.size_class) || !range_fits(dst_start, len, dst.size_class)) {
    return std::unexpected(Error::CapacityOverflow);
  }
  if (len == 0) return {};

  if (same_allocation(src, dst)) {
    // One allocation: open the span of both ranges writable once.
    const uint64_t lo = std::min(src_start, dst_start);
    // With starts 10 and 50 and len 20, lo is 10 and hi is 70, so 60 bytes are opened. The
    // additions cannot wrap because range_fits accepted both ranges.
    const uint64_t hi = std::max(src_start, dst_start) + len;
    auto pages = unprotect_pages(src.arena, src.offset, lo, hi - lo, true);
    if (!pages) return std::unexpected(pages.error());
    PageReprotectGuard guard(*this, src.arena, *pages);
    uint8_t* data = data_of(src);
    // The two ranges may overlap, which memcpy does not allow.
    std::memmove(data + dst_start, data + src_start, static_cast<size_t>(len));
    return guard.protect();
  }

  // The source is opened before the destination: if the slots share a page, the later call leaves
  // it writable for the copy.
  auto src_pages = unprotect_pages(src.arena, src.offset, src_start, len, false);
  if (!src_pages) return std::unexpected(src_pages.error());
  PageReprotectGuard guard_a(*this, src.arena, *src_pages);
  auto dst_pages = unprotect_pages(dst.arena, dst.offset, dst_start, len, true);
  if (!dst_pages) return std::unexpected(dst_pages.error());
  PageReprotectGuard guard_b(*this, dst.arena, *dst_pages);
  std::memcpy(data_of(dst) + dst_start, data_of(src) + src_start, static_cast<size_t>(len));
  if (auto closed = guard_b.protect(); !closed) return closed;
  return guard_a.protect();
}

PageResult<SecureAllocation> SecureHeap::clone_allocation(const SecureAllocation& a, uint64_t len) {
  if (auto valid = validate(a); !valid) return std::unexpected(valid.error());
  if (len > a.size_class) {
    // A damaged source is reported before a length it could not hold.
    if (auto ok = check_canaries(a); !ok) return std::unexpected(ok.error());
    return std::unexpected(Error::CapacityOverflow);
  }
  const std::array<ByteRange, 1> whole{ByteRange{0, len}};
  auto copies = clone_ranges(a, whole);
  if (!copies) return std::unexpected(copies.error());
  return copies->front();
}

// Makes one new allocation per range, in the same order, or none at all. Ranges are checked before
// anything is reserved, all slots are reserved before any page opens, and every failure after that
// gives the reserved slots back.
PageResult<std::vector<SecureAllocation>> SecureHeap::clone_ranges(
    const SecureAllocation& src, std::span<const ByteRange> ranges) {
  if (auto valid = validate(src); !valid) return std::unexpected(valid.error());
  auto src_window = window(src);
  if (!src_window) return std::unexpected(src_window.error());
  for (const ByteRange& r : ranges) {
    if (!range_fits(r.start, r.len, src.size_class)) {
      return std::unexpected(Error::CapacityOverflow);
    }
  }
  std::vector<SecureAllocation> out;
  try {
    // With the space set aside, push_back below cannot throw. Otherwise a slot just reserved could
    // be lost, since give_back_all sees only what is in out.
    out.reserve(ranges.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::AllocationFailed);
  }
  // Last taken, first given back: the free stacks end as they were.
  auto give_back_all = [&] {
    for (auto it = out.rbegin(); it != out.rend(); ++it)
      give_back_reserved(*it);
    out.clear();
  };
  // The source is opened first: a page it shares with a copy is then opened for writing too.
  PageRuns source(*this);
  PageRuns copies(*this);
  try {
    source.add(src.arena, *src_window);
    for (const ByteRange& r : ranges) {
      auto handle = reserve(r.len);
      if (!handle) {
        give_back_all();
        return std::unexpected(handle.error());
      }
      out.push_back(*handle);
      auto win = window(*handle);
      if (!win) {
        give_back_all();
        return std::unexpected(win.error());
      }
      copies.add(handle->arena, *win);
    }
  } catch (const std::bad_alloc&) {
    give_back_all();
    return std::unexpected(Error::AllocationFailed);
  }
  PageResult<void> ready = source.open(false);
  if (ready) ready = copies.open(true);
  if (ready) ready = check_canaries_at(src);
  if (!ready) {
    (void)copies.close();
    (void)source.close();
    give_back_all();
    return std::unexpected(ready.error());
  }
  const uint8_t* from = data_of(src);
  for (size_t i = 0; i < out.size(); ++i)
    frame_and_fill(out[i], from + ranges[i].start, ranges[i].len);
  // Both sets are closed before either result is examined, so a failure in one does not leave the
  // other open.
  auto closed = copies.close();
  auto closed_source = source.close();
  if (!closed || !closed_source) {
    // The copies hold their bytes; they go back wiped.
    for (const SecureAllocation& a : out)
      (void)free(a);
    return std::unexpected(!closed ? closed.error() : closed_source.error());
  }
  return out;
}

// op sees only the first len bytes, and not at all if a canary is damaged.
PageResult<void> SecureHeap::with_mut_slice(const SecureAllocation& a, uint64_t len,
                                            MutableBytesFn op) {
  if (auto valid = validate(a); !valid) return valid;
  if (len > a.size_class) return std::unexpected(Error::CapacityOverflow);
  return mutate(a, [&](uint8_t* data) { op(std::span<uint8_t>(data, static_cast<size_t>(len))); });
}

HeapLock::HeapLock(std::unique_lock<std::mutex> lock, SecureHeap* heap) noexcept
    : lock_(std::move(lock)), heap_(heap), exceptions_(std::uncaught_exceptions()) {}

HeapLock::~HeapLock() {
  // Poisons only if an exception began after this lock was taken and is still unwinding; one
  // already in flight at construction does not count. The flag is set while the mutex is still
  // held, so the next thread to lock sees it.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
    global_heap().poisoned.store(true, std::memory_order_relaxed);
  }
}

HeapLock lock_secure_heap() {
  GlobalHeap& g = global_heap();
  std::unique_lock<std::mutex> lock(g.mutex);
  if (g.poisoned.load(std::memory_order_relaxed)) std::abort();
  return HeapLock(std::move(lock), &g.heap);
}

PageResult<HeapLock> lock_secure_heap_for_mutation() {
  // The thread's read access already holds the mutex, which is not recursive, so locking again
  // would deadlock. An error is returned instead.
  if (detail::active_read_access() != nullptr) return std::unexpected(Error::ReadAccessActive);
  return lock_secure_heap();
}

}  // namespace tarnel::page_api
