#pragma once

// Free slots and the free space they make up.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace tarnel::storage {

// One free byte range of the file: start and length.
struct FreeSlot {
  uint64_t start = 0;
  uint64_t length = 0;
  friend bool operator==(const FreeSlot&, const FreeSlot&) = default;
};

// The free page slots of one open tarnel: ranges that never overlap or touch, kept by offset
// and by size so that a best fit is one ordered lookup.
class FreeSpace {
 public:
  // Returns a range, merged with the ranges it overlaps or touches; length 0 is ignored.
  void add(uint64_t start, uint64_t length);
  // Best fit: the smallest range of at least size bytes (lowest start among equals); the
  // allocation takes its lower end.
  std::optional<FreeSlot> allocate(uint64_t size);
  // First fit in offset order whose start lies at least avoided_length away from
  // avoided_start, placed as low in that range as the distance allows.
  std::optional<FreeSlot> allocate_away_from(uint64_t size, uint64_t avoided_start,
                                             uint64_t avoided_length);
  // Gives up every byte at or past end: a range reaching past it is cut there.
  void truncate(uint64_t end);
  // Makes the set exactly the union of the listed ranges.
  void replace_slots(std::span<const FreeSlot> slots);

  // The ranges in ascending start order.
  std::vector<FreeSlot> slots() const;
  size_t size() const noexcept { return by_offset_.size(); }
  bool empty() const noexcept { return by_offset_.empty(); }
  void clear() noexcept {
    by_offset_.clear();
    by_size_.clear();
  }

 private:
  void erase(std::map<uint64_t, uint64_t>::iterator it);
  void insert(uint64_t start, uint64_t length);

  std::map<uint64_t, uint64_t> by_offset_;           // start -> length
  std::set<std::pair<uint64_t, uint64_t>> by_size_;  // (length, start)
};

}  // namespace tarnel::storage
