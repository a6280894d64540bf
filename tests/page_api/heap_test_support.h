#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "page_api/secure_heap.h"

namespace tarnel::page_api::testing {

// Flips one byte at `rel` bytes from the allocation's first data byte, behind the heap's back.
inline void flip_byte(SecureHeap& heap, const SecureAllocation& a, int64_t rel) {
  const uint64_t pos = static_cast<uint64_t>(static_cast<int64_t>(a.offset) + rel);
  const uint64_t page = pos / page_size();
  ASSERT_TRUE(heap.arena(a.arena).protect_page(page, true));
  heap.arena(a.arena).region().data()[pos] ^= 0x5A;
  ASSERT_TRUE(heap.arena(a.arena).close_page(page));
}

// The same on the process's heap.
inline void flip_global_byte(const SecureAllocation& a, int64_t rel) {
  HeapLock lock = lock_secure_heap();
  flip_byte(lock.heap(), a, rel);
}

// The raw bytes [from, from + len) of an arena's region, read behind the heap's back: canaries
// and free slots included.
inline std::vector<uint8_t> raw_bytes(SecureHeap& heap, uint64_t arena, uint64_t from,
                                      uint64_t len) {
  std::vector<uint8_t> out;
  const Arena& ar = heap.arena(arena);
  const uint64_t first = from / page_size();
  const uint64_t end = (from + len + page_size() - 1) / page_size();
  for (uint64_t p = first; p < end; ++p)
    EXPECT_TRUE(heap.arena(arena).protect_page(p, false));
  out.assign(ar.region().data() + from, ar.region().data() + from + len);
  for (uint64_t p = first; p < end; ++p)
    EXPECT_TRUE(heap.arena(arena).close_page(p));
  return out;
}

// How many bytes of [from, to) an ordinary heap block still holds as non-zero after it was
// released (the allocator keeps its own links in the first bytes of a free block, so `from`
// skips them). Call it right after the release: it allocates nothing, so nothing can have
// reused the block, and a small block stays mapped in the allocator's cache. The address
// sanitizer would refuse a read of freed memory, so this one is unchecked.
__attribute__((no_sanitize("address"))) inline size_t nonzero_released_bytes(const uint8_t* block,
                                                                             size_t from,
                                                                             size_t to) {
  size_t nonzero = 0;
  for (size_t i = from; i < to; ++i)
    nonzero += static_cast<const volatile uint8_t*>(block)[i] != 0 ? 1 : 0;
  return nonzero;
}

}  // namespace tarnel::page_api::testing
