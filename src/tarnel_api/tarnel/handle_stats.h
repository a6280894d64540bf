#pragma once

// What a handle counts for its caller: import times and page-cache use.

#include <cstdint>

namespace tarnel::engine {

__extension__ typedef unsigned __int128 u128;

// Elapsed nanoseconds of imports; the first counter is kept for the interface's layout and
// nothing adds to it.
struct ImportStats {
  u128 unused_nanos = 0;
  u128 source_read_nanos = 0;
  u128 compression_nanos = 0;
  u128 page_write_nanos = 0;
};

struct PageCacheStats {
  uint64_t capacity = 0;
  uint64_t bytes_in_use = 0;
  uint64_t pages = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

}  // namespace tarnel::engine
