// This binary replaces the global allocation functions with a recording allocator, to show that
// no byte of a secret variable ever reaches ordinary heap memory while its leaf is built and read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "tarnel_api/toc/variable_btree.h"

namespace {

// A copy counts only when all 32 bytes lie together in one block. Random text of this length will
// not turn up by chance.
constexpr size_t kMarkerSize = 32;
constexpr size_t kSlots = 1 << 18;

struct Block {
  void* ptr;
  size_t size;
};

// Kept in static storage, since a container would call the replaced operator new and come back
// into record(). The table and the counters have no lock, so allocations in the recording window
// must come from one thread.
Block g_blocks[kSlots];
std::atomic<bool> g_recording{false};
char g_marker[kMarkerSize];
// Blocks found to hold the marker, either when they were freed or in the final sweep.
size_t g_hits = 0;
size_t g_recorded = 0;

// Tries every offset, since a copy may stand behind a header, a name or a length inside a larger
// buffer.
bool holds_marker(const void* p, size_t n) {
  const char* bytes = static_cast<const char*>(p);
  if (n < kMarkerSize) return false;
  for (size_t i = 0; i + kMarkerSize <= n; ++i) {
    if (bytes[i] == g_marker[0] && std::memcmp(bytes + i, g_marker, kMarkerSize) == 0) return true;
  }
  return false;
}

// Heap blocks are usually aligned to 16 bytes, so the low four bits would only crowd the slots.
// Address 0x1000 gives slot 256.
size_t slot_of(void* p) {
  return (reinterpret_cast<uintptr_t>(p) >> 4) % kSlots;
}

// Enters the block in the first free slot from its own onwards, with the size that was asked for.
// Outside the window nothing is entered.
void record(void* p, size_t n) {
  if (!p || !g_recording.load(std::memory_order_relaxed)) return;
  for (size_t i = slot_of(p), k = 0; k < kSlots; ++k, i = (i + 1) % kSlots) {
    if (g_blocks[i].ptr == nullptr) {
      g_blocks[i] = {p, n};
      ++g_recorded;
      return;
    }
  }
  std::abort();  // the table is far larger than the test needs
}

// Must run while the block can still be read, as its contents are searched here. It does not look
// at g_recording, so a block from the window is searched even when it is freed later.
void forget(void* p) {
  if (!p) return;
  for (size_t i = slot_of(p), k = 0; k < kSlots; ++k, i = (i + 1) % kSlots) {
    if (g_blocks[i].ptr == p) {
      if (holds_marker(p, g_blocks[i].size)) ++g_hits;
      // Later slots of the same probe run are moved back so that lookups keep finding them.
      g_blocks[i] = {nullptr, 0};
      // Say two blocks both belong in slot 5 and the second sits in 6. Freeing the first empties
      // 5, where a lookup of the second would stop if it stayed in 6.
      for (size_t j = (i + 1) % kSlots; g_blocks[j].ptr != nullptr; j = (j + 1) % kSlots) {
        Block moved = g_blocks[j];
        g_blocks[j] = {nullptr, 0};
        for (size_t t = slot_of(moved.ptr);; t = (t + 1) % kSlots) {
          if (g_blocks[t].ptr == nullptr) {
            g_blocks[t] = moved;
            break;
          }
        }
      }
      return;
    }
    // An empty slot ends the search: this block was allocated outside the window.
    if (g_blocks[i].ptr == nullptr) return;
  }
}

void* allocate(size_t n) {
  // operator new must give a non-null pointer even for size 0, which malloc(0) need not do.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  record(p, n);
  return p;
}

void* allocate_aligned(size_t n, std::align_val_t a) {
  size_t align = static_cast<size_t>(a);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // alignment 64 become 128.
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  record(p, n);
  return p;
}

// free() takes blocks from malloc and aligned_alloc alike, so one function serves every form of
// delete.
void release(void* p) {
  forget(p);
  std::free(p);
}

}  // namespace

// Replacing the global forms catches what the codec and the standard library allocate through new,
// but not memory taken straight from malloc or the system.
void* operator new(size_t n) {
  return allocate(n);
}
void* operator new[](size_t n) {
  return allocate(n);
}
// The nothrow forms report failure as null, so bad_alloc must not leave them.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t n, std::align_val_t a) {
  return allocate_aligned(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
  return allocate_aligned(n, a);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
// The size argument is not needed, because the table holds the size of each recorded block.
void operator delete(void* p, size_t) noexcept {
  release(p);
}
void operator delete[](void* p, size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  release(p);
}

namespace tarnel::toc {
namespace {

TEST(SecretVariables, NeverReachOrdinaryMemory) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // sizeof counts the closing NUL, which the - 1 keeps out of the draw.
  for (char& c : g_marker)
    c = kAlphabet[rd() % (sizeof kAlphabet - 1)];

  // Warm the secure heap and the names outside the window so their own allocations don't count.
  std::string name = ".secret//api_key";
  // The window opens before the secret exists. The inner block destroys its objects before the
  // window closes, so buffers they free are searched in forget().
  g_recording = true;
  {
    auto secret = page_api::SecureString::try_from_slice(std::string_view(g_marker, kMarkerSize));
    ASSERT_TRUE(secret);
    std::vector<VariableEntry> entries;
    entries.push_back(VariableEntry{
        name,
        VariableValue::secret(std::make_shared<const page_api::SecureString>(std::move(*secret)))});
    auto groups = variable_leaf_groups(entries);
    ASSERT_TRUE(groups);
    auto node = encode_variable_leaf_secure(entries);
    ASSERT_TRUE(node);
    auto decoded = decode_variable_node_secure(*node);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->entries()->size(), 1u);
    const VariableValue& value = decoded->entries()->front().second;
    ASSERT_TRUE(value.is_secret());
    // Compared in place, because a std::string of 32 characters would normally go to the heap and
    // count as a hit itself.
    auto same = (*value.secret_value())->with_text([](std::string_view t) {
      return t.size() == kMarkerSize && std::memcmp(t.data(), g_marker, kMarkerSize) == 0;
    });
    ASSERT_TRUE(same.value_or(false));
  }
  g_recording = false;
  // Blocks from the window that are still allocated have not been through forget(), so they are
  // searched here.
  for (const Block& b : g_blocks) {
    if (b.ptr && holds_marker(b.ptr, b.size)) ++g_hits;
  }
  EXPECT_GT(g_recorded, 0u);  // the allocator really saw the codec's allocations
  EXPECT_EQ(g_hits, 0u);
}

}  // namespace
}  // namespace tarnel::toc
