#pragma once

// Taking back pages a handle staged or wrote for content that did not come to stand.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tarnel_api/storage/free_slot.h"

namespace tarnel::engine {

class TarnelCore;

// Gives one handle's pages back to its free space and page cache.
class StagedPages {
 public:
  explicit StagedPages(TarnelCore& t) noexcept : t_(t) {}

  // Undoes the pages a failed file write staged or wrote: staged ones are dropped, and every
  // slot that lies inside the stored bytes becomes free again.
  void discard(std::span<const storage::FreeSlot> pages);
  // Drops a page staged past the stored end. Its range is free only where pages still staged
  // lie beyond it; from the new virtual end on, free space is given up, since that end is
  // where the next page goes.
  void drop_unwritten(uint64_t offset, uint64_t length, uint64_t stored_len);

  // Where the store ended and how many free slots were taken, before a write that may write
  // its pages as they fill (bulk import).
  struct Mark {
    std::optional<uint64_t> stored_len;
    size_t reused = 0;
  };
  Mark mark() const;
  // After that write failed and discarded its pages: what it appended past the mark is cut
  // off, what it wrote into the free slots taken since is zeroed, and both are synced, as a
  // failed commit does; free space past the new end is given up. Only where pages were written
  // as they filled; best effort, since the failure may fail these writes too.
  void give_back(const Mark& mark);

 private:
  TarnelCore& t_;
};

}  // namespace tarnel::engine
