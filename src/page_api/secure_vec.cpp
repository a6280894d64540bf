/*
 * Keeps each vector's bytes in at most one heap allocation, described by a handle and a length.
 * Operations that change or copy bytes plan the capacity from those two fields, take the heap lock
 * once, grow if needed, and move the length only after the heap call succeeds. Reads go through a
 * read access instead, which already holds the lock, so locking operations fail inside one. A
 * nonzero length implies an allocation, and several methods dereference the handle on that ground.
 */
#include "page_api/secure_vec.h"

#include <algorithm>
#include <new>

#include "page_api/wipe.h"

namespace tarnel::page_api {

namespace {

constexpr uint64_t kMinimumCapacity = 64;
// The highest power of two in 64 bits; doubling it would wrap to 0 and the growth loop would never
// end.
constexpr uint64_t kLargestDoublable = uint64_t{1} << 63;

// Wipes a vector's bytes and its spare capacity, then hands its buffer back.
void wipe_and_release(std::vector<uint8_t>& source) noexcept {
  wipe_bytes(source.data(), source.capacity());
  std::vector<uint8_t>().swap(source);
}

// The first test stops the sum from wrapping: start UINT64_MAX with len 2 would add up to 1 and
// seem to fit. An empty range starting exactly at the limit is accepted.
bool range_within(uint64_t start, uint64_t len, uint64_t limit) noexcept {
  return start <= UINT64_MAX - len && start + len <= limit;
}

}  // namespace

// A moved-from std::optional stays engaged, so exchange is used to empty the source; otherwise
// both vectors would free the same slot.
SecureVec::SecureVec(SecureVec&& other) noexcept
    : allocation_(std::exchange(other.allocation_, std::nullopt)),
      len_(std::exchange(other.len_, 0)) {}

SecureVec& SecureVec::operator=(SecureVec&& other) noexcept {
  // Without this test a self-move would release the vector's own bytes before taking them over.
  if (this != &other) {
    release();
    allocation_ = std::exchange(other.allocation_, std::nullopt);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

SecureVec::~SecureVec() {
  release();
}

void SecureVec::release() noexcept {
  if (!allocation_) return;
  const SecureAllocation a = *allocation_;
  // The vector is emptied before the handle is given away, so a second release finds nothing to
  // do.
  allocation_.reset();
  len_ = 0;
  // Must come before the lock below: inside a read access this thread already holds it, and it is
  // not re-entrant. A true result from either deferral means the free is left to it.
  if (detail::defer_drop_in_read_access(a)) return;
  if (detail::defer_drop_in_batch(a)) return;
  HeapLock lock = lock_secure_heap();
  (void)lock->free(a);
}

PageResult<SecureVec> SecureVec::try_from_slice(std::span<const uint8_t> bytes) {
  // Returns before locking, so making an empty vector works even inside a read access.
  if (bytes.empty()) return SecureVec();
  auto lock = lock_secure_heap_for_mutation();
  if (!lock) return std::unexpected(lock.error());
  auto a = lock->heap().allocate_copy(bytes);
  if (!a) return std::unexpected(a.error());
  return SecureVec(*a, bytes.size());
}

PageResult<SecureVec> SecureVec::filled(uint64_t len, MutableBytesFn op) {
  if (len == 0) {
    // op runs even when there is nothing to write, so callers can rely on its side effects.
    op(std::span<uint8_t>());
    return SecureVec();
  }
  auto lock = lock_secure_heap_for_mutation();
  if (!lock) return std::unexpected(lock.error());
  auto a = lock->heap().allocate_filled(len, op);
  if (!a) return std::unexpected(a.error());
  return SecureVec(*a, len);
}

PageResult<SecureVec> SecureVec::filled_reserving(uint64_t len, uint64_t capacity,
                                                  MutableBytesFn op) {
  // A capacity below len is harmless, as the larger one wins. With len 0 and capacity 100 the
  // vector gets an allocation but op sees an empty span.
  const uint64_t reserved = std::max(len, capacity);
  if (reserved == 0) return filled(0, op);
  auto lock = lock_secure_heap_for_mutation();
  if (!lock) return std::unexpected(lock.error());
  // A fresh allocation is zero: only the first len bytes are handed to op.
  auto first = [&](std::span<uint8_t> bytes) { op(bytes.first(static_cast<size_t>(len))); };
  // MutableBytesFn only points at first, which must therefore outlive this call.
  auto a = lock->heap().allocate_filled(reserved, MutableBytesFn(first));
  if (!a) return std::unexpected(a.error());
  return SecureVec(*a, len);
}

PageResult<SecureVec> SecureVec::try_from_vec(std::vector<uint8_t>&& source) {
  auto result = try_from_slice(source);
  // Runs after success and failure alike; the secure copy, if made, no longer depends on the
  // source.
  wipe_and_release(source);
  return result;
}

PageResult<SecureVec> SecureVec::try_clone() const {
  if (!allocation_) return SecureVec();
  auto lock = lock_secure_heap_for_mutation();
  if (!lock) return std::unexpected(lock.error());
  // The class follows the length, so a 4096-byte allocation truncated to 10 bytes clones into one
  // of 64.
  auto copy = lock->heap().clone_allocation(*allocation_, len_);
  if (!copy) return std::unexpected(copy.error());
  return SecureVec(*copy, len_);
}

PageResult<SecureVec> SecureVec::try_clone_range(uint64_t start, uint64_t len) const {
  if (!range_within(start, len, len_)) return std::unexpected(Error::CapacityOverflow);
  SecureVec out;
  // Growing an empty vector sizes the copy by doubling from 64: a range of 9000 bytes asks for
  // 16384.
  if (auto extended = out.try_extend_secure_range(*this, start, len); !extended) {
    return std::unexpected(extended.error());
  }
  return out;
}

PageResult<std::vector<SecureVec>> SecureVec::try_clone_ranges(
    std::span<const ByteRange> ranges) const {
  std::vector<SecureVec> out;
  std::vector<ByteRange> filled;
  // Both vectors get their full size before any secure memory is taken, so the push_back calls
  // below cannot reallocate and running out of ordinary memory leaves no copies to undo.
  try {
    out.resize(ranges.size());
    filled.reserve(ranges.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::AllocationFailed);
  }
  for (const ByteRange& r : ranges) {
    if (!range_within(r.start, r.len, len_)) return std::unexpected(Error::CapacityOverflow);
    // An empty range is an empty vector, which owns no allocation.
    if (r.len != 0) filled.push_back(r);
  }
  if (filled.empty()) return out;
  auto lock = lock_secure_heap_for_mutation();
  if (!lock) return std::unexpected(lock.error());
  // At least one nonempty range passed the check against len_, so the vector has an allocation to
  // dereference.
  auto copies = lock->heap().clone_ranges(*allocation_, filled);
  if (!copies) return std::unexpected(copies.error());
  size_t next = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Copies exist only for nonempty ranges, so next advances separately from i: for lengths 5, 0,
    // 7 the copies go to out[0] and out[2], and out[1] stays empty.
    if (ranges[i].len != 0) out[i] = SecureVec((*copies)[next++], ranges[i].len);
  }
  return out;
}

// Doubles from the current capacity, or from 64 if that is larger. With capacity 64, length 60 and
// 100 more bytes, 160 are needed, so 64 goes to 128 and then 256.
PageResult<uint64_t> SecureVec::planned_capacity(uint64_t additional) const noexcept {
  if (len_ > UINT64_MAX - additional) return std::unexpected(Error::CapacityOverflow);
  const uint64_t needed = len_ + additional;
  const uint64_t current = capacity();
  if (needed <= current) return uint64_t{0};
  uint64_t next = std::max(kMinimumCapacity, current);
  while (next < needed) {
    if (next >= kLargestDoublable) return std::unexpected(Error::CapacityOverflow);
    next <<= 1;
  }
  return next;
}

// The caller holds the heap lock, hence the heap parameter. The handle changes only at the end, so
// on any failure the vector keeps its old one and the fresh slot is given back. The length is left
// to the caller.
PageResult<void> SecureVec::grow_locked(SecureHeap& heap, uint64_t new_capacity) {
  auto fresh = heap.allocate(new_capacity);
  if (!fresh) return std::unexpected(fresh.error());
  if (allocation_) {
    if (auto copied = heap.copy_range(*allocation_, 0, *fresh, 0, len_); !copied) {
      (void)heap.free(*fresh);
      return copied;
    }
    if (auto freed = heap.free(*allocation_); !freed) {
      (void)heap.free(*fresh);
      return freed;
    }
  }
  allocation_ = *fresh;
  return {};
}

PageResult<void> SecureVec::ensure_capacity(uint64_t additional) {
  auto plan = planned_capacity(additional);
  if (!plan) return std::unexpected(plan.error());
  // The additional bytes count from the length, not the capacity; when they already fit, no lock
  // is taken.
  if (*plan == 0) return {};
  auto lock = lock_secure_heap_for_mutation();
  if (!lock) return std::unexpected(lock.error());
  return grow_locked(lock->heap(), *plan);
}

PageResult<void> SecureVec::try_extend_from_slice(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  auto plan = planned_capacity(bytes.size());
  if (!plan) return std::unexpected(plan.error());
  auto lock = lock_secure_heap_for_mutation();
  if (!lock) return std::unexpected(lock.error());
  SecureHeap& heap = lock->heap();
  if (*plan != 0) {
    if (auto grown = grow_locked(heap, *plan); !grown) return grown;
  }
  // The handle is set here: either growth just made one, or the nonempty input fitted into an
  // existing capacity.
  if (auto written = heap.write(*allocation_, len_, bytes); !written) return written;
  len_ += bytes.size();
  return {};
}

PageResult<void> SecureVec::try_extend_from_secure(const SecureVec& other) {
  return try_extend_secure_range(other, 0, other.len_);
}

// other may be this vector, since the source ends at or before the old length, where the
// destination begins. Appending 40 bytes to themselves grows 64 to 128, copies [0, 40) to [40, 80)
// and ends with length 80.
PageResult<void> SecureVec::try_extend_secure_range(const SecureVec& other, uint64_t start,
                                                    uint64_t len) {
  if (!range_within(start, len, other.len_)) return std::unexpected(Error::CapacityOverflow);
  if (len == 0) return {};
  auto plan = planned_capacity(len);
  if (!plan) return std::unexpected(plan.error());
  auto lock = lock_secure_heap_for_mutation();
  if (!lock) return std::unexpected(lock.error());
  SecureHeap& heap = lock->heap();
  if (*plan != 0) {
    if (auto grown = grow_locked(heap, *plan); !grown) return grown;
  }
  // Read other's handle only now: when other is this vector, growing replaced it.
  if (auto copied = heap.copy_range(*other.allocation_, start, *allocation_, len_, len); !copied) {
    return copied;
  }
  len_ += len;
  return {};
}

PageResult<void> SecureVec::try_push(uint8_t byte) {
  // Takes the lock for every byte; a run of bytes is cheaper as one slice.
  return try_extend_from_slice(std::span<const uint8_t>(&byte, 1));
}

PageResult<void> SecureVec::truncate(uint64_t new_len) {
  if (new_len >= len_) return {};
  if (allocation_) {
    auto lock = lock_secure_heap_for_mutation();
    if (!lock) return std::unexpected(lock.error());
    // Zeroing comes before the length changes: cutting 100 to 30 clears [30, 100), and a failure
    // leaves the length at 100.
    if (auto zeroed = lock->heap().zero_range(*allocation_, new_len, len_ - new_len); !zeroed) {
      return zeroed;
    }
  }
  len_ = new_len;
  return {};
}

PageResult<void> SecureVec::resize_zeroed(uint64_t new_len) {
  if (new_len <= len_) return truncate(new_len);
  auto plan = planned_capacity(new_len - len_);
  if (!plan) return std::unexpected(plan.error());
  auto lock = lock_secure_heap_for_mutation();
  if (!lock) return std::unexpected(lock.error());
  SecureHeap& heap = lock->heap();
  if (*plan != 0) {
    if (auto grown = grow_locked(heap, *plan); !grown) return grown;
  }
  // Clears the new range before the length exposes it, so the result does not rest on what the
  // spare bytes held.
  if (auto zeroed = heap.zero_range(*allocation_, len_, new_len - len_); !zeroed) return zeroed;
  len_ = new_len;
  return {};
}

PageResult<void> SecureVec::zeroize() {
  if (allocation_) {
    auto lock = lock_secure_heap_for_mutation();
    if (!lock) return std::unexpected(lock.error());
    // Covers the full size class rather than the length, so spare bytes are cleared too, even when
    // the length is already 0.
    if (auto zeroed = lock->heap().zero_range(*allocation_, 0, allocation_->size_class); !zeroed) {
      return zeroed;
    }
  }
  len_ = 0;
  return {};
}

PageResult<std::span<const uint8_t>> SecureVec::view_in(SecureReadAccess& access) const {
  // An allocation with length 0 also yields an empty span, without asking the access for a slice.
  if (!allocation_ || len_ == 0) return std::span<const uint8_t>();
  return access.slice(*allocation_, len_);
}

PageResult<void> SecureVec::run_mut(MutableBytesFn op) {
  if (!allocation_ || len_ == 0) {
    // op must run here too: with_mut_bytes takes its result from an optional that only op fills,
    // and reads it after every success.
    op(std::span<uint8_t>());
    return {};
  }
  auto lock = lock_secure_heap_for_mutation();
  if (!lock) return std::unexpected(lock.error());
  return lock->heap().with_mut_slice(*allocation_, len_, op);
}

}  // namespace tarnel::page_api
