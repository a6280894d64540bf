#pragma once

#include <cstdint>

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

}  // namespace tarnel::page_api::testing
