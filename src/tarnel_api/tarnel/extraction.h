#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// One file of a parallel extraction: its ordinal among the file entries (which keeps the
// temporary names of concurrent workers apart) and the entry, borrowed from the handle.
struct ExtractionJob {
  uint64_t number = 0;
  const toc::TocEntry* entry = nullptr;
};

// The threads a parallel extraction pass may still start: each worker holds one of the pass's
// share, and the extra writers of a worker's large file take theirs from what is left.
class ExtractionThreads {
 public:
  explicit ExtractionThreads(size_t free) noexcept : free_(free) {}
  // Takes up to most of the free threads; returns how many it took.
  size_t take(size_t most) noexcept {
    size_t free = free_.load();
    while (free != 0) {
      const size_t n = std::min(free, most);
      if (free_.compare_exchange_weak(free, free - n)) return n;
    }
    return 0;
  }
  void give(size_t n) noexcept { free_.fetch_add(n); }

 private:
  std::atomic<size_t> free_;
};

// The largest number of workers an extraction starts, whatever the policy allows.
inline constexpr size_t kMaxExtractionWorkers = 4;
// Fewer file entries than this are extracted on the calling thread, unless they hold at least
// kMinParallelExtractionBytes: a few hundred files of a megabyte are worth several workers.
inline constexpr size_t kMinParallelExtractionFiles = 256;
inline constexpr uint64_t kMinParallelExtractionBytes = uint64_t{16} << 20;

// Splits the jobs into at most worker_count non-empty lists. Jobs whose entries start in the
// same page (so in the same compression frame) stay together, in job order, so one worker opens
// that page and decodes its frames; groups go, in ascending page offset (then files whose
// chunks name no page, by frame id, then files without content), to the list holding the
// fewest jobs.
std::vector<std::vector<ExtractionJob>> group_parallel_extraction_jobs(
    std::span<const ExtractionJob> jobs, size_t worker_count);

}  // namespace tarnel::engine
