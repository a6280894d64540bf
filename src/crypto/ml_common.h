#pragma once

// Small helpers shared by the ML-KEM and ML-DSA code: constant-time selection and the hooks of
// the constant-time check.

#include <cstddef>
#include <cstdint>
#include <span>

#ifdef TARNEL_CONSTANT_TIME_CHECK
#include <valgrind/memcheck.h>
// Marks bytes that the algorithm makes public as defined, so that memcheck only reports
// branches and indices on data that stays secret.
#define TARNEL_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define TARNEL_DECLASSIFY(p, n) ((void)(p), (void)(n))
#endif

namespace tarnel::crypto::ml_detail {

// Hides a value from the optimiser so that it cannot turn mask arithmetic into a branch.
template <class T>
inline T value_barrier(T v) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

// 0xff when a and b hold the same bytes, 0 otherwise, without a data-dependent branch.
inline uint8_t equal_mask(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  uint32_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<uint32_t>(a[i] ^ b[i]);
  diff = value_barrier(diff);
  // (diff - 1) >> 31 is 1 exactly when diff == 0, because diff < 256.
  const uint32_t is_zero = (diff - 1u) >> 31;
  return static_cast<uint8_t>(0u - is_zero);
}

// out = mask ? a : b, bytewise, for mask 0xff or 0.
inline void select_bytes(std::span<uint8_t> out, std::span<const uint8_t> a,
                         std::span<const uint8_t> b, uint8_t mask) noexcept {
  mask = value_barrier(mask);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>((a[i] & mask) | (b[i] & static_cast<uint8_t>(~mask)));
}

// b^e mod m, for the tables of roots of unity computed at compile time.
constexpr int64_t pow_mod(int64_t b, int64_t e, int64_t m) {
  int64_t r = 1;
  b %= m;
  while (e > 0) {
    if (e & 1) r = r * b % m;
    b = b * b % m;
    e >>= 1;
  }
  return r;
}

}  // namespace tarnel::crypto::ml_detail
