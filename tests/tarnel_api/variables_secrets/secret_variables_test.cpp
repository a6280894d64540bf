// This binary replaces the global allocation functions with a recording allocator, to show that
// no byte of a secret variable reaches ordinary heap memory while a handle takes it, commits
// it, reopens and reads it, and commits it again beside other changes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "page_api/secure_string.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace {

constexpr size_t kMarkerSize = 32;
constexpr size_t kSlots = 1 << 20;

struct Block {
  void* ptr;
  size_t size;
};

Block g_blocks[kSlots];
std::atomic<bool> g_recording{false};
// Worker threads of the engine allocate too; the table is kept under this lock.
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
char g_markers[2][kMarkerSize];
size_t g_hits = 0;
size_t g_recorded = 0;

class TableLock {
 public:
  TableLock() {
    while (g_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~TableLock() { g_lock.clear(std::memory_order_release); }
};

bool holds_marker(const void* p, size_t n) {
  const char* bytes = static_cast<const char*>(p);
  if (n < kMarkerSize) return false;
  for (const char* marker : g_markers) {
    for (size_t i = 0; i + kMarkerSize <= n; ++i) {
      if (bytes[i] == marker[0] && std::memcmp(bytes + i, marker, kMarkerSize) == 0) return true;
    }
  }
  return false;
}

size_t slot_of(void* p) {
  return (reinterpret_cast<uintptr_t>(p) >> 4) % kSlots;
}

void record(void* p, size_t n) {
  if (!p || !g_recording.load(std::memory_order_relaxed)) return;
  TableLock lock;
  for (size_t i = slot_of(p), k = 0; k < kSlots; ++k, i = (i + 1) % kSlots) {
    if (g_blocks[i].ptr == nullptr) {
      g_blocks[i] = {p, n};
      ++g_recorded;
      return;
    }
  }
  std::abort();  // the table is far larger than the test needs
}

void forget(void* p) {
  if (!p) return;
  TableLock lock;
  for (size_t i = slot_of(p), k = 0; k < kSlots; ++k, i = (i + 1) % kSlots) {
    if (g_blocks[i].ptr == p) {
      if (holds_marker(p, g_blocks[i].size)) ++g_hits;
      // Later slots of the same probe run are moved back so that lookups keep finding them.
      g_blocks[i] = {nullptr, 0};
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
    if (g_blocks[i].ptr == nullptr) return;
  }
}

void* allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  record(p, n);
  return p;
}

void* allocate_aligned(size_t n, std::align_val_t a) {
  size_t align = static_cast<size_t>(a);
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  record(p, n);
  return p;
}

void release(void* p) {
  forget(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  return allocate(n);
}
void* operator new[](size_t n) {
  return allocate(n);
}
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

namespace tarnel::engine {
namespace {

constexpr std::array<uint8_t, 32> kKey{2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                       2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};

model::VariableName V(std::string_view text) {
  return model::VariableName::create(text).value();
}

std::string_view marker(int i) {
  return {g_markers[i], kMarkerSize};
}

void set_secret(Tarnel& t, std::string_view name, std::string_view text) {
  auto secret = page_api::SecureString::try_from_slice(text);
  ASSERT_TRUE(secret);
  auto set = t.set_secret_variable(V(name), *secret);
  ASSERT_TRUE(set) << set.error().message();
}

// Whether the secret reads back as text, compared inside its secure access.
bool reads_as(const TarnelCore& t, std::string_view name, std::string_view text) {
  auto same = t.with_secret_variable(V(name), [&](const page_api::SecureString& s) {
    return s.with_text([&](std::string_view got) { return got == text; }).value_or(false);
  });
  return same && *same && **same;
}

TEST(SecretVariables, NeverReachOrdinaryMemoryThroughCommitReopenAndRead) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (auto& m : g_markers)
    for (char& c : m)
      c = kAlphabet[rd() % (sizeof kAlphabet - 1)];

  g_recording = true;
  {
    // Plain variables and a file share the commits, so that every part of them runs.
    Tarnel t = Tarnel::create_with_options(kKey, {});
    ASSERT_TRUE(t.set_variable(V("/app/theme"), "dark"));
    set_secret(t, "/keys/api", marker(0));
    ASSERT_TRUE(t.add_file_with_permissions(TarnelPath::from_api("/notes", false).value(),
                                            std::vector<uint8_t>(300, 'n'), 0600, false));
    ASSERT_TRUE(reads_as(t, "/keys/api", marker(0)));
    ASSERT_TRUE(t.commit());
    auto image = t.try_to_bytes();
    ASSERT_TRUE(image);
    EXPECT_FALSE(holds_marker(image->data(), image->size())) << "the image holds the secret";

    // Reopened, the first read loads the tree; a second secret in the same leaf makes the next
    // commit write the loaded one again.
    auto u = Tarnel::open_bytes_with_key_options(std::move(*image), kKey, {});
    ASSERT_TRUE(u) << u.error().message();
    ASSERT_TRUE(reads_as(*u, "/keys/api", marker(0)));
    auto listed = u->list_variables();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    set_secret(*u, "/keys/backup", marker(1));
    ASSERT_TRUE(u->set_variable(V("/app/theme"), "light"));
    ASSERT_TRUE(u->commit());
    auto again = u->try_to_bytes();
    ASSERT_TRUE(again);
    EXPECT_FALSE(holds_marker(again->data(), again->size())) << "the image holds a secret";

    auto w = Tarnel::open_bytes_with_key_options(std::move(*again), kKey, {});
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_TRUE(reads_as(*w, "/keys/api", marker(0)));
    EXPECT_TRUE(reads_as(*w, "/keys/backup", marker(1)));
    auto plain = w->get_variable(V("/app/theme"));
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ(**plain, "light");
  }
  g_recording = false;
  {
    TableLock lock;
    for (const Block& b : g_blocks) {
      if (b.ptr && holds_marker(b.ptr, b.size)) ++g_hits;
    }
  }
  EXPECT_GT(g_recorded, 0u);  // the allocator really saw the engine's allocations
  EXPECT_EQ(g_hits, 0u);
}

}  // namespace
}  // namespace tarnel::engine
