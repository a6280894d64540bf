#pragma once

// Pages shared between the workers of one parallel pass.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tarnel_api/file_format/page.h"
#include "tarnel_api/model/fast_hash.h"

namespace tarnel::storage {

// Decoded pages that several read-only copies of one handle share while they work side by
// side (the extraction workers): a page one of them opened is not opened again by the others.
// Pages are immutable once decoded, so a page found here is the page its reader would have
// decoded itself. Thread-safe; the oldest pages leave first once the budget of bytes or of
// pages is passed.
class SharedPageSet {
 public:
  // Not noexcept: an empty deque already allocates.
  explicit SharedPageSet(uint64_t budget, size_t max_pages = SIZE_MAX)
      : budget_(budget), max_pages_(max_pages) {}

  std::shared_ptr<const file_format::DecodedPage> find(uint64_t offset) const;
  void publish(uint64_t offset, std::shared_ptr<const file_format::DecodedPage> page);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<const file_format::DecodedPage>, model::FastHash>
      pages_;
  std::deque<std::pair<uint64_t, uint64_t>> order_;  // offset and size, oldest first
  uint64_t budget_;
  size_t max_pages_;
  uint64_t used_ = 0;
};

}  // namespace tarnel::storage
