/*
 * Cuts one memory region into equal slots and tracks the free ones as a stack of indexes. create
 * sizes the slots and fills the stack; take_slot and free then pop and push it. The page methods
 * change access through mprotect, counting pages from the region's start, not by slot. Taking or
 * freeing a slot changes no page protection.
 */
#include "page_api/arena.h"

#include <sys/mman.h>

#include <new>

namespace tarnel::page_api {

PageResult<Arena> Arena::create(uint64_t slot_size, uint64_t region_bytes) noexcept {
  if (slot_size > UINT64_MAX - 2 * kCanaryBytes) return std::unexpected(Error::CapacityOverflow);
  auto region = MemoryRegion::create(region_bytes);
  if (!region) return std::unexpected(region.error());
  // With 32-byte slots the stride is 32 + 2 * 16 = 64, so 65536 bytes give 1024 slots; the check
  // above also keeps this divisor from wrapping to zero.
  const uint64_t slots = region_bytes / (slot_size + 2 * kCanaryBytes);
  try {
    return Arena(std::move(*region), slot_size, slots);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::AllocationFailed);
  }
}

Arena::Arena(MemoryRegion region, uint64_t slot_size, uint64_t slots)
    : region_(std::move(region)),
      meta_(static_cast<size_t>(slots)),
      slot_size_(slot_size),
      stride_(slot_size + 2 * kCanaryBytes) {
  // Room for every index up front means free never reallocates, provided each slot is freed once
  // per take.
  free_.reserve(static_cast<size_t>(slots));
  // Pushed in descending order so that slot 0 ends on top of the stack.
  for (uint64_t i = slots; i > 0; --i)
    free_.push_back(i - 1);
}

PageResult<void> Arena::set_page(uint64_t page, int prot) noexcept {
  const uint64_t size = page_size();
  if (page > UINT64_MAX / size) return std::unexpected(Error::CapacityOverflow);
  const uint64_t offset = page * size;
  if (offset >= region_.len()) return std::unexpected(Error::ProtectionFailed);
  if (mprotect(region_.data() + offset, static_cast<size_t>(size), prot) != 0) {
    return std::unexpected(Error::ProtectionFailed);
  }
  return {};
}

PageResult<void> Arena::set_pages(uint64_t first, uint64_t end, int prot) noexcept {
  if (first >= end) return {};
  const uint64_t size = page_size();
  // Bounding end also bounds first and the length, so offset + len, which equals end * size,
  // cannot wrap below.
  if (end > UINT64_MAX / size) return std::unexpected(Error::CapacityOverflow);
  const uint64_t offset = first * size;
  const uint64_t len = (end - first) * size;
  if (offset + len > region_.len()) return std::unexpected(Error::ProtectionFailed);
  if (mprotect(region_.data() + offset, static_cast<size_t>(len), prot) != 0) {
    return std::unexpected(Error::ProtectionFailed);
  }
  return {};
}

PageResult<void> Arena::protect_pages(uint64_t first, uint64_t end, bool writable) noexcept {
  return set_pages(first, end, writable ? PROT_READ | PROT_WRITE : PROT_READ);
}

PageResult<void> Arena::close_pages(uint64_t first, uint64_t end) noexcept {
  return set_pages(first, end, PROT_NONE);
}

PageResult<void> Arena::protect_page(uint64_t page, bool writable) noexcept {
  return set_page(page, writable ? PROT_READ | PROT_WRITE : PROT_READ);
}

PageResult<void> Arena::close_page(uint64_t page) noexcept {
  return set_page(page, PROT_NONE);
}

std::optional<uint64_t> Arena::take_slot() noexcept {
  if (free_.empty()) return std::nullopt;
  const uint64_t slot = free_.back();
  free_.pop_back();
  return slot;
}

// The slot must be a taken index below slot_count(), as nothing here checks it; its generation is
// left unchanged.
void Arena::free(uint64_t slot) {
  meta_[slot].in_use = 0;
  free_.push_back(slot);
}

}  // namespace tarnel::page_api
