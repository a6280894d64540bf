/*
 * Lets threads look up and publish decoded pages under one mutex, dropping the longest-published
 * ones once payload bytes or page count pass their limits.
 */
#include "tarnel_api/storage/shared_page_set.h"

#include <utility>

namespace tarnel::storage {
namespace {

uint64_t payload_bytes(const file_format::DecodedPage& page) {
  uint64_t n = 0;
  for (const auto& object : page.objects)
    n += object.payload.len();
  return n;
}

}  // namespace

std::shared_ptr<const file_format::DecodedPage> SharedPageSet::find(uint64_t offset) const {
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(offset);
  return it == pages_.end() ? nullptr : it->second;
}

void SharedPageSet::publish(uint64_t offset, std::shared_ptr<const file_format::DecodedPage> page) {
  const uint64_t size = payload_bytes(*page);
  // Such a page would push out the others and then itself.
  if (size > budget_) return;
  // Dropped outside the lock: releasing a page wipes its plaintext.
  std::vector<std::shared_ptr<const file_format::DecodedPage>> dropped;
  {
    std::lock_guard lock(mutex_);
    // The first publisher wins; a later one adds no order_ entry, so its bytes are not counted
    // twice.
    if (!pages_.try_emplace(offset, std::move(page)).second) return;
    order_.emplace_back(offset, size);
    used_ += size;
    while ((used_ > budget_ || order_.size() > max_pages_) && !order_.empty()) {
      // With a budget of 100 and pages of 60 and 50, the 60 leaves.
      const auto [old, old_size] = order_.front();
      order_.pop_front();
      used_ -= old_size;
      if (auto it = pages_.find(old); it != pages_.end()) {
        dropped.push_back(std::move(it->second));
        pages_.erase(it);
      }
    }
  }
}

}  // namespace tarnel::storage
