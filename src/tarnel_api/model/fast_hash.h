#pragma once

// A fast hash for maps keyed by trusted 64-bit keys.

#include <cstddef>
#include <cstdint>

namespace tarnel::model {

// 64-bit FNV-1a over the little-endian bytes of one u64 key, for maps keyed by file offsets
// (the keys are trusted, so a keyed hash would buy nothing).
class FastHasher {
 public:
  static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
  static constexpr uint64_t kPrime = 0x100000001b3ull;

  constexpr void write_u64(uint64_t key) noexcept {
    if (state_ == 0) state_ = kOffsetBasis;
    for (int i = 0; i < 8; ++i) {
      state_ = (state_ ^ ((key >> (8 * i)) & 0xFF)) * kPrime;
    }
  }
  constexpr uint64_t finish() const noexcept { return state_; }

 private:
  uint64_t state_ = 0;
};

// The hash functor for unordered maps keyed by a u64.
struct FastHash {
  constexpr size_t operator()(uint64_t key) const noexcept {
    FastHasher h;
    h.write_u64(key);
    return static_cast<size_t>(h.finish());
  }
};

}  // namespace tarnel::model
