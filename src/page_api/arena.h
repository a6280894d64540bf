#pragma once

// Arenas: the locked regions that secure allocations are carved from, slot by slot.

#include <cstdint>
#include <optional>
#include <vector>

#include "page_api/error.h"
#include "page_api/memory_region.h"

namespace tarnel::page_api {

// The smallest region requested for a new arena: one mapping and one lock serve hundreds of
// small secrets.
inline constexpr uint64_t kAllocationChunkBytes = 65536;
// Bytes of each canary, in front of and behind every slot's data.
inline constexpr uint64_t kCanaryBytes = 16;

// Per-slot bookkeeping.
struct SlotMeta {
  uint64_t generation = 0;
  uint8_t in_use = 0;
};

// One region cut into equal slots, each framed by a front and a back canary. Arenas hold no lock
// of their own: the secure heap serialises every call.
class Arena {
 public:
  // A region of `region_bytes` cut into slots of `slot_size` data bytes; slots are handed out
  // lowest index first while the arena is young.
  [[nodiscard]] static PageResult<Arena> create(uint64_t slot_size, uint64_t region_bytes) noexcept;

  // Makes one data page readable (or readable and writable).
  [[nodiscard]] PageResult<void> protect_page(uint64_t page, bool writable) noexcept;
  // Makes one data page inaccessible again.
  [[nodiscard]] PageResult<void> close_page(uint64_t page) noexcept;
  // The same over the data pages [first, end) at once: one system call for the whole range.
  [[nodiscard]] PageResult<void> protect_pages(uint64_t first, uint64_t end,
                                               bool writable) noexcept;
  [[nodiscard]] PageResult<void> close_pages(uint64_t first, uint64_t end) noexcept;

  // Takes the most recently freed slot (or the lowest never-used one); none when full.
  std::optional<uint64_t> take_slot() noexcept;
  // Marks the slot free and makes it the next one handed out.
  void free(uint64_t slot);

  uint64_t slot_size() const noexcept { return slot_size_; }
  uint64_t stride() const noexcept { return stride_; }
  uint64_t slot_count() const noexcept { return meta_.size(); }
  bool has_free_slot() const noexcept { return !free_.empty(); }
  const MemoryRegion& region() const noexcept { return region_; }
  SlotMeta& meta(uint64_t slot) noexcept { return meta_[slot]; }
  const SlotMeta& meta(uint64_t slot) const noexcept { return meta_[slot]; }

 private:
  Arena(MemoryRegion region, uint64_t slot_size, uint64_t slots);
  [[nodiscard]] PageResult<void> set_page(uint64_t page, int prot) noexcept;
  [[nodiscard]] PageResult<void> set_pages(uint64_t first, uint64_t end, int prot) noexcept;

  MemoryRegion region_;
  std::vector<SlotMeta> meta_;
  std::vector<uint64_t> free_;
  uint64_t slot_size_;
  uint64_t stride_;
};

}  // namespace tarnel::page_api
