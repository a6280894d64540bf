/*
 * Keeps free byte ranges in two indexes, by offset for merging and by size for best fit. Both must
 * change together, so a range taken out whole or in part leaves both, and what remains is put
 * back. Sums saturate at the top of the 64-bit range instead of wrapping.
 */
#include "tarnel_api/storage/free_slot.h"

#include <algorithm>

namespace tarnel::storage {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

uint64_t distance(uint64_t a, uint64_t b) noexcept {
  return a > b ? a - b : b - a;
}

}  // namespace

// The size entry goes first, because its key is read through the iterator that the second erase
// invalidates.
void FreeSpace::erase(std::map<uint64_t, uint64_t>::iterator it) {
  by_size_.erase({it->second, it->first});
  by_offset_.erase(it);
}

void FreeSpace::insert(uint64_t start, uint64_t length) {
  by_offset_.emplace(start, length);
  by_size_.emplace(length, start);
}

// With {0, 10} and {20, 5} held, adding {10, 10} absorbs the left range, then the right one, and
// stores {0, 25}.
void FreeSpace::add(uint64_t start, uint64_t length) {
  if (length == 0) return;
  uint64_t end = saturating_add(start, length);
  auto it = by_offset_.upper_bound(start);
  if (it != by_offset_.begin()) {
    auto left = std::prev(it);
    uint64_t left_end = saturating_add(left->first, left->second);
    if (left_end >= start) {
      start = left->first;
      end = std::max(end, left_end);
      erase(left);
    }
  }
  // Looked up afresh each round, since erase invalidates the iterator.
  for (it = by_offset_.lower_bound(start); it != by_offset_.end() && it->first <= end;
       it = by_offset_.lower_bound(start)) {
    end = std::max(end, saturating_add(it->first, it->second));
    erase(it);
  }
  insert(start, end - start);
}

void FreeSpace::truncate(uint64_t end) {
  // Only the ranges at the top can reach past end.
  while (!by_offset_.empty()) {
    auto last = std::prev(by_offset_.end());
    // A copy, because erase destroys the entry. truncate(100) cuts {80, 50} to {80, 20} and drops
    // {100, 10}.
    const auto [start, length] = *last;
    if (saturating_add(start, length) <= end) return;
    erase(last);
    if (start < end) insert(start, end - start);
  }
}

std::optional<FreeSlot> FreeSpace::allocate(uint64_t size) {
  // Pairs sort by length, then start, so this finds the smallest sufficient range.
  auto fit = by_size_.lower_bound({size, 0});
  if (fit == by_size_.end()) return std::nullopt;
  auto [length, start] = *fit;
  by_size_.erase(fit);
  by_offset_.erase(start);
  if (length > size) add(start + size, length - size);
  return FreeSlot{start, size};
}

std::optional<FreeSlot> FreeSpace::allocate_away_from(uint64_t size, uint64_t avoided_start,
                                                      uint64_t avoided_length) {
  const uint64_t avoided_end = saturating_add(avoided_start, avoided_length);
  for (auto it = by_offset_.begin(); it != by_offset_.end(); ++it) {
    auto [s, len] = *it;
    if (len < size) continue;
    uint64_t p = 0;
    // For size 20 avoiding {100, 50}, the range {90, 100} starts too near, so the slot moves up to
    // 150, leaving {90, 60} and {170, 20}.
    if (distance(s, avoided_start) >= avoided_length) {
      p = s;
    } else if (avoided_end <= saturating_add(s, len - size)) {
      p = std::max(s, avoided_end);
    } else {
      continue;
    }
    // Must precede the adds, which would otherwise merge the remainders back into the old range.
    erase(it);
    if (p > s) add(s, p - s);
    uint64_t slot_end = saturating_add(s, len);
    uint64_t taken_end = saturating_add(p, size);
    if (slot_end > taken_end) add(taken_end, slot_end - taken_end);
    return FreeSlot{p, size};
  }
  return std::nullopt;
}

void FreeSpace::replace_slots(std::span<const FreeSlot> slots) {
  clear();
  // Going through add lets the list be unsorted or overlapping.
  for (const FreeSlot& s : slots)
    add(s.start, s.length);
}

// The ascending order is what write_free_index expects of its input.
std::vector<FreeSlot> FreeSpace::slots() const {
  std::vector<FreeSlot> out;
  out.reserve(by_offset_.size());
  for (auto [start, length] : by_offset_)
    out.push_back({start, length});
  return out;
}

}  // namespace tarnel::storage
