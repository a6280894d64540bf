#include "page_api/buffer_recycler.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARNEL_ASAN 1
#endif
#ifdef TARNEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tarnel::page_api::buffer_recycler {
namespace {

// A kept block is poisoned under the address sanitizer, so that a use after release is still
// reported although the memory stays allocated.
void mark_kept(uint8_t* bytes, size_t capacity) noexcept {
#ifdef TARNEL_ASAN
  ASAN_POISON_MEMORY_REGION(bytes, capacity);
#else
  (void)bytes;
  (void)capacity;
#endif
}

void mark_taken(uint8_t* bytes, size_t capacity) noexcept {
#ifdef TARNEL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(bytes, capacity);
#else
  (void)bytes;
  (void)capacity;
#endif
}

constexpr std::align_val_t kAlignment{64};
// Sizes are rounded up to this, so that buffers of nearby sizes fit each other's blocks.
constexpr size_t kGranule = size_t{64} << 10;
constexpr size_t kMaxBlocks = 32;

struct Block {
  uint8_t* bytes = nullptr;
  size_t capacity = 0;
};

struct Pool {
  std::mutex mutex;
  std::array<Block, kMaxBlocks> blocks{};  // the first count are kept, oldest first
  size_t count = 0;
  size_t kept = 0;
};

Pool& pool() {
  // Never destroyed: buffers released during static destruction still find it.
  static Pool* const p = new Pool;
  return *p;
}

// Blocks of half this size and more are mapped on their own at a huge-page boundary, so that
// the kernel can back them with huge pages: one fault per 2 MiB instead of one per 4 KiB.
constexpr size_t kHugePage = size_t{2} << 20;

uint8_t* map_block(size_t n) {
  void* p =
      ::mmap(nullptr, n + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* raw = static_cast<uint8_t*>(p);
  const auto at = reinterpret_cast<uintptr_t>(raw);
  auto* aligned = raw + ((kHugePage - (at & (kHugePage - 1))) & (kHugePage - 1));
  if (aligned != raw) ::munmap(raw, static_cast<size_t>(aligned - raw));
  const size_t tail = static_cast<size_t>(raw + n + kHugePage - (aligned + n));
  if (tail != 0) ::munmap(aligned + n, tail);
  (void)::madvise(aligned, n, MADV_HUGEPAGE);
  return aligned;
}

// Mapped blocks are exactly those of at least this size.
constexpr size_t kMappedMin = kHugePage / 2;

void free_block(uint8_t* bytes, size_t capacity) noexcept {
  mark_taken(bytes, capacity);
  if (capacity >= kMappedMin) {
    ::munmap(bytes, capacity);
  } else {
    ::operator delete(bytes, kAlignment);
  }
}

}  // namespace

uint8_t* take(size_t n, size_t& capacity) {
  if (n > SIZE_MAX - kHugePage * 2) throw std::bad_alloc();
  const size_t rounded = (n + kGranule - 1) / kGranule * kGranule;
  // The kernel backs only whole huge pages that a mapping covers: a block of 1 to 2 MiB
  // would take a page fault per 4 KiB, so it is given the whole huge page.
  const size_t fresh = rounded >= kMappedMin ? std::max(rounded, kHugePage) : rounded;
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    // The smallest kept block that fits and wastes at most half of itself, or no more than a
    // new block would.
    size_t best = p.count;
    for (size_t i = 0; i < p.count; ++i) {
      const size_t c = p.blocks[i].capacity;
      if (c >= n && (c / 2 <= n || c <= fresh) &&
          (best == p.count || c < p.blocks[best].capacity)) {
        best = i;
      }
    }
    if (best != p.count) {
      Block b = p.blocks[best];
      for (size_t i = best + 1; i < p.count; ++i)
        p.blocks[i - 1] = p.blocks[i];
      --p.count;
      p.kept -= b.capacity;
      capacity = b.capacity;
      mark_taken(b.bytes, b.capacity);
      return b.bytes;
    }
  }
  if (fresh >= kMappedMin) {
    capacity = fresh;
    return map_block(capacity);
  }
  auto* bytes = static_cast<uint8_t*>(::operator new(rounded, kAlignment));
  capacity = rounded;
  return bytes;
}

void give(uint8_t* block, size_t capacity) noexcept {
  if (block == nullptr) return;
  if (capacity > kMaxRecycled) return free_block(block, capacity);
  std::array<Block, kMaxBlocks> evicted{};
  size_t evicted_count = 0;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    // The oldest blocks make room for the newest.
    while (p.count != 0 && (p.count == kMaxBlocks || p.kept + capacity > kBudget)) {
      evicted[evicted_count++] = p.blocks[0];
      p.kept -= p.blocks[0].capacity;
      for (size_t i = 1; i < p.count; ++i)
        p.blocks[i - 1] = p.blocks[i];
      --p.count;
    }
    mark_kept(block, capacity);
    p.blocks[p.count++] = Block{block, capacity};
    p.kept += capacity;
  }
  for (size_t i = 0; i < evicted_count; ++i)
    free_block(evicted[i].bytes, evicted[i].capacity);
}

void release_all() noexcept {
  std::array<Block, kMaxBlocks> all{};
  size_t count = 0;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    all = p.blocks;
    count = p.count;
    p.count = 0;
    p.kept = 0;
  }
  for (size_t i = 0; i < count; ++i)
    free_block(all[i].bytes, all[i].capacity);
}

size_t kept_bytes() noexcept {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.kept;
}

}  // namespace tarnel::page_api::buffer_recycler
