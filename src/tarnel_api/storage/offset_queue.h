#pragma once

// Page offsets in the order they arrived, taken from the front: the page cache's eviction
// order. A vector with a moving start, not a std::deque: a tarnel handle moves its cache
// when it is returned, that move may not fail, and libstdc++'s deque allocates a new map in
// its move constructor.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarnel::storage {

class OffsetQueue {
 public:
  using const_iterator = std::vector<uint64_t>::const_iterator;

  bool empty() const noexcept { return head_ == items_.size(); }
  size_t size() const noexcept { return items_.size() - head_; }
  // Only when not empty.
  uint64_t front() const noexcept { return items_[head_]; }
  void push_back(uint64_t offset) { items_.push_back(offset); }
  // Only when not empty. What was taken is dropped once it is most of the vector, so the
  // vector stays within twice what is queued.
  void pop_front() noexcept {
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactAt && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() noexcept {
    items_.clear();
    head_ = 0;
  }
  void swap(OffsetQueue& other) noexcept {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }
  const_iterator begin() const noexcept {
    return items_.begin() + static_cast<std::ptrdiff_t>(head_);
  }
  const_iterator end() const noexcept { return items_.end(); }

 private:
  static constexpr size_t kCompactAt = 1024;
  std::vector<uint64_t> items_;
  size_t head_ = 0;
};

}  // namespace tarnel::storage
