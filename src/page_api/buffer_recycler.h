#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel::page_api {

// Storage for large plaintext buffers. Blocks released here are kept (already wiped) for the
// next buffer of a similar size, up to a fixed budget for the whole process: memory touched
// for the first time costs a page fault per 4 KiB, and unmapping it again stalls every other
// thread of the process, which together cost more than the decryption or decompression that
// fills such a buffer.
namespace buffer_recycler {

// Requests below this go to the ordinary allocator.
inline constexpr size_t kMinRecycled = size_t{64} << 10;
// Blocks above this are never kept.
inline constexpr size_t kMaxRecycled = size_t{16} << 20;
// What the process keeps at most, over all kept blocks.
inline constexpr size_t kBudget = size_t{32} << 20;

// A block of at least n bytes (n at least kMinRecycled), 64-byte aligned, of unspecified
// content; capacity receives its true size (n rounded up to 64 KiB, and a block of 1 to 2 MiB
// up to 2 MiB). Throws std::bad_alloc like operator new.
uint8_t* take(size_t n, size_t& capacity);
// Gives back a block from take with its capacity; the caller has wiped it.
void give(uint8_t* block, size_t capacity) noexcept;
// Frees every kept block.
void release_all() noexcept;
// Bytes kept now.
size_t kept_bytes() noexcept;

}  // namespace buffer_recycler
}  // namespace tarnel::page_api
