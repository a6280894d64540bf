// The four-way Keccak-f[1600] permutation in AVX2: each 256-bit register holds one lane of
// all four states. Compiled for AVX2 through function attributes only, so the rest of the
// library keeps its baseline instruction set; keccak.cpp calls it only when the CPU has AVX2.

#include "crypto/keccak.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace tarnel::crypto::keccak_detail {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

#define TARNEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

template <int n>
TARNEL_AVX2 __m256i rotl(__m256i v) {
  return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
}

// Rotations by whole bytes are one byte shuffle instead of two shifts and an or.
template <>
TARNEL_AVX2 __m256i rotl<8>(__m256i v) {
  const __m256i shuffle = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7,
                                           0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
  return _mm256_shuffle_epi8(v, shuffle);
}

template <>
TARNEL_AVX2 __m256i rotl<56>(__m256i v) {
  const __m256i shuffle = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1,
                                           2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
  return _mm256_shuffle_epi8(v, shuffle);
}

TARNEL_AVX2 __m256i x(__m256i a, __m256i b) {
  return _mm256_xor_si256(a, b);
}

// a ^ (~b & c)
TARNEL_AVX2 __m256i chi(__m256i a, __m256i b, __m256i c) {
  return _mm256_xor_si256(a, _mm256_andnot_si256(b, c));
}

#undef TARNEL_AVX2

}  // namespace

__attribute__((target("avx2"))) void keccak_f1600_x4_avx2(KeccakStateX4& states) noexcept {
  __m256i a[25];
  for (size_t i = 0; i < 25; ++i)
    a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states.data() + 4 * i));
  for (uint64_t rc : kRoundConstants) {
    // Theta, rho and pi into b, then chi back into a, then iota; lanes are a[x + 5y].
    const __m256i c0 = x(x(x(a[0], a[5]), x(a[10], a[15])), a[20]);
    const __m256i c1 = x(x(x(a[1], a[6]), x(a[11], a[16])), a[21]);
    const __m256i c2 = x(x(x(a[2], a[7]), x(a[12], a[17])), a[22]);
    const __m256i c3 = x(x(x(a[3], a[8]), x(a[13], a[18])), a[23]);
    const __m256i c4 = x(x(x(a[4], a[9]), x(a[14], a[19])), a[24]);
    const __m256i d0 = x(c4, rotl<1>(c1));
    const __m256i d1 = x(c0, rotl<1>(c2));
    const __m256i d2 = x(c1, rotl<1>(c3));
    const __m256i d3 = x(c2, rotl<1>(c4));
    const __m256i d4 = x(c3, rotl<1>(c0));
    const __m256i b0 = x(a[0], d0);
    const __m256i b1 = rotl<44>(x(a[6], d1));
    const __m256i b2 = rotl<43>(x(a[12], d2));
    const __m256i b3 = rotl<21>(x(a[18], d3));
    const __m256i b4 = rotl<14>(x(a[24], d4));
    const __m256i b5 = rotl<28>(x(a[3], d3));
    const __m256i b6 = rotl<20>(x(a[9], d4));
    const __m256i b7 = rotl<3>(x(a[10], d0));
    const __m256i b8 = rotl<45>(x(a[16], d1));
    const __m256i b9 = rotl<61>(x(a[22], d2));
    const __m256i b10 = rotl<1>(x(a[1], d1));
    const __m256i b11 = rotl<6>(x(a[7], d2));
    const __m256i b12 = rotl<25>(x(a[13], d3));
    const __m256i b13 = rotl<8>(x(a[19], d4));
    const __m256i b14 = rotl<18>(x(a[20], d0));
    const __m256i b15 = rotl<27>(x(a[4], d4));
    const __m256i b16 = rotl<36>(x(a[5], d0));
    const __m256i b17 = rotl<10>(x(a[11], d1));
    const __m256i b18 = rotl<15>(x(a[17], d2));
    const __m256i b19 = rotl<56>(x(a[23], d3));
    const __m256i b20 = rotl<62>(x(a[2], d2));
    const __m256i b21 = rotl<55>(x(a[8], d3));
    const __m256i b22 = rotl<39>(x(a[14], d4));
    const __m256i b23 = rotl<41>(x(a[15], d0));
    const __m256i b24 = rotl<2>(x(a[21], d1));
    a[0] = x(chi(b0, b1, b2), _mm256_set1_epi64x(static_cast<long long>(rc)));
    a[1] = chi(b1, b2, b3);
    a[2] = chi(b2, b3, b4);
    a[3] = chi(b3, b4, b0);
    a[4] = chi(b4, b0, b1);
    a[5] = chi(b5, b6, b7);
    a[6] = chi(b6, b7, b8);
    a[7] = chi(b7, b8, b9);
    a[8] = chi(b8, b9, b5);
    a[9] = chi(b9, b5, b6);
    a[10] = chi(b10, b11, b12);
    a[11] = chi(b11, b12, b13);
    a[12] = chi(b12, b13, b14);
    a[13] = chi(b13, b14, b10);
    a[14] = chi(b14, b10, b11);
    a[15] = chi(b15, b16, b17);
    a[16] = chi(b16, b17, b18);
    a[17] = chi(b17, b18, b19);
    a[18] = chi(b18, b19, b15);
    a[19] = chi(b19, b15, b16);
    a[20] = chi(b20, b21, b22);
    a[21] = chi(b21, b22, b23);
    a[22] = chi(b22, b23, b24);
    a[23] = chi(b23, b24, b20);
    a[24] = chi(b24, b20, b21);
  }
  for (size_t i = 0; i < 25; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(states.data() + 4 * i), a[i]);
}

bool keccak_x4_avx2_available() noexcept {
  __builtin_cpu_init();  // the CPU data may not be set up yet during static initialisation
  return __builtin_cpu_supports("avx2");
}

}  // namespace tarnel::crypto::keccak_detail

#else

namespace tarnel::crypto::keccak_detail {

bool keccak_x4_avx2_available() noexcept {
  return false;
}

// Never called: keccak_x4_avx2_available() is false on this architecture.
void keccak_f1600_x4_avx2(KeccakStateX4& states) noexcept {
  keccak_f1600_x4_portable(states);
}

}  // namespace tarnel::crypto::keccak_detail

#endif
