// This binary replaces the global allocation functions with a recording allocator, to show that
// no byte of a private contact key, nor of the texts that carry it, ever reaches ordinary heap
// memory while the texts are exported and imported.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "page_api/secure_vec.h"
#include "tarnel_api/keys/contact_key.h"
#include "vault_api/private_key_text.h"

namespace {

constexpr size_t kMarkerSize = 32;
constexpr size_t kMarkers = 4;
constexpr size_t kSlots = 1 << 18;

struct Block {
  void* ptr;
  size_t size;
};

Block g_blocks[kSlots];
std::atomic<bool> g_recording{false};
// Windows of the private record and of its texts, in static storage so that they are no heap
// block themselves.
char g_markers[kMarkers][kMarkerSize];
size_t g_hits = 0;
size_t g_recorded = 0;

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

namespace tarnel::vault {
namespace {

using page_api::SecureVec;

// Copies kMarkerSize bytes of a secure buffer, from `at`, into a marker.
void take_marker(const SecureVec& v, size_t at, char* marker) {
  ASSERT_GE(v.len(), at + kMarkerSize);
  ASSERT_TRUE(v.with_bytes(
      [&](std::span<const uint8_t> b) { std::memcpy(marker, b.data() + at, kMarkerSize); }));
}

size_t find_in(const SecureVec& v, std::string_view needle) {
  auto at = v.with_bytes([&](std::span<const uint8_t> b) {
    std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    return text.find(needle);
  });
  EXPECT_TRUE(at);
  return at.value_or(std::string_view::npos);
}

bool same_record(const keys::ContactKeyPair& a, const keys::ContactKeyPair& b) {
  auto ra = a.private_key_record();
  auto rb = b.private_key_record();
  if (!ra || !rb) return false;
  auto same = ra->with_bytes([&](std::span<const uint8_t> x) {
    auto inner = rb->with_bytes([&](std::span<const uint8_t> y) {
      return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
    });
    return inner.value_or(false);
  });
  return same.value_or(false);
}

TEST(PrivateKeyTexts, NeverReachOrdinaryMemory) {
  const keys::ContactKeyPair key = keys::ContactKeyPair::generate().value();
  {
    // The markers: the X25519 secret of the record, the hex of the ML-KEM seed, a stretch of
    // the d text and a stretch of the armour's body.
    auto record = key.private_key_record();
    ASSERT_TRUE(record);
    take_marker(*record, 12, g_markers[0]);
    auto hex = export_private_key(key, KeyFormat::RawHex);
    ASSERT_TRUE(hex);
    take_marker(*hex, 2 * 60, g_markers[1]);
    auto jwk = export_private_key(key, KeyFormat::Jwk);
    ASSERT_TRUE(jwk);
    const size_t d_at = find_in(*jwk, "\"d\": \"") + 6 + 60;
    take_marker(*jwk, d_at, g_markers[2]);
    auto pem = export_private_key(key, KeyFormat::Pem);
    ASSERT_TRUE(pem);
    // The body line that holds the base64 of that stretch of d, from its start: four base64
    // characters stand for three bytes, and each 64-character line ends with a line feed.
    const size_t line = (d_at + 3) / 3 * 4 / 64 + 1;
    take_marker(*pem, find_in(*pem, "\n") + 1 + line * 65, g_markers[3]);
  }

  g_recording = true;
  for (KeyFormat format : {KeyFormat::Pem, KeyFormat::Jwk, KeyFormat::Jwks, KeyFormat::RawHex}) {
    auto text = export_private_key(key, format);
    ASSERT_TRUE(text);
    auto imported = import_private_key(std::move(*text));
    ASSERT_TRUE(imported) << imported.error().diagnostic();
    EXPECT_TRUE(same_record(*imported, key));
  }
  {
    // A failed import: armour cut before its END line.
    auto text = export_private_key(key, KeyFormat::Pem);
    ASSERT_TRUE(text);
    ASSERT_TRUE(text->truncate(text->len() - 10));
    auto refused = import_private_key(std::move(*text));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "private PEM input does not contain a matching END line");
  }
  g_recording = false;
  for (const Block& b : g_blocks) {
    if (b.ptr && holds_marker(b.ptr, b.size)) ++g_hits;
  }
  EXPECT_GT(g_recorded, 0u);  // the allocator really saw the exports' allocations
  EXPECT_EQ(g_hits, 0u);
}

}  // namespace
}  // namespace tarnel::vault
