/*
 * Runs the Keccak permutation on one state or on four interleaved ones, and drives the sponges
 * built on it. Input is xored into the first rate_ bytes of the state and each full block is
 * permuted. Finishing the input adds the padding and permutes again, after which blocks are copied
 * out with a permutation between them. The single sponge keeps its progress in pos_ and
 * squeezing_, the four-way one in fresh_block_. The code path is picked for the CPU at run time,
 * and the hash functions at the end are one-shot uses of the single sponge.
 */
#include "crypto/keccak.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "page_api/wipe.h"

namespace tarnel::crypto {
namespace {

// Lanes are filled and read by memcpy and through byte pointers, with no byte swapping, so another
// byte order would give different digests.
static_assert(std::endian::native == std::endian::little,
              "the sponge maps bytes onto lanes in little-endian order");

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

inline uint64_t rotl(uint64_t v, int n) {
  return std::rotl(v, n);
}

// The offset need not be lane-aligned: offset 10 starts at byte 2 of lane 1. There is no bounds
// check; callers keep offset + n within the rate.
void xor_bytes(std::array<uint64_t, 25>& state, size_t offset, const uint8_t* in,
               size_t n) noexcept {
  uint8_t* s = reinterpret_cast<uint8_t*>(state.data());
  for (size_t i = 0; i < n; ++i)
    s[offset + i] ^= in[i];
}

// The permutation body, inlined into a baseline and (on x86) a BMI1/BMI2 build of it: the
// latter has and-not and rotations that do not overwrite their source, which saves moves.
[[gnu::always_inline]] inline void permute(std::array<uint64_t, 25>& state) noexcept {
  // The lanes live in locals for all 24 rounds and go back to the state only at the end, so the
  // compiler can hold them in registers.
  uint64_t a0 = state[0];
  uint64_t a1 = state[1];
  uint64_t a2 = state[2];
  uint64_t a3 = state[3];
  uint64_t a4 = state[4];
  uint64_t a5 = state[5];
  uint64_t a6 = state[6];
  uint64_t a7 = state[7];
  uint64_t a8 = state[8];
  uint64_t a9 = state[9];
  uint64_t a10 = state[10];
  uint64_t a11 = state[11];
  uint64_t a12 = state[12];
  uint64_t a13 = state[13];
  uint64_t a14 = state[14];
  uint64_t a15 = state[15];
  uint64_t a16 = state[16];
  uint64_t a17 = state[17];
  uint64_t a18 = state[18];
  uint64_t a19 = state[19];
  uint64_t a20 = state[20];
  uint64_t a21 = state[21];
  uint64_t a22 = state[22];
  uint64_t a23 = state[23];
  uint64_t a24 = state[24];
  for (uint64_t rc : kRoundConstants) {
    // Theta, rho and pi into b, then chi back into a, then iota; lanes are a[x + 5y].
    const uint64_t c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
    const uint64_t c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
    const uint64_t c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
    const uint64_t c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
    const uint64_t c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
    // Each column is mixed with the parity of the column before it and the rotated parity of the
    // one after it, indices modulo 5.
    const uint64_t d0 = c4 ^ rotl(c1, 1);
    const uint64_t d1 = c0 ^ rotl(c2, 1);
    const uint64_t d2 = c1 ^ rotl(c3, 1);
    const uint64_t d3 = c2 ^ rotl(c4, 1);
    const uint64_t d4 = c3 ^ rotl(c0, 1);
    const uint64_t b0 = a0 ^ d0;
    // Pi moves lane (x, y) to (y, 2x + 3y) modulo 5. Lane 6 is (1, 1), which lands on (1, 0),
    // hence b1.
    const uint64_t b1 = rotl(a6 ^ d1, 44);
    const uint64_t b2 = rotl(a12 ^ d2, 43);
    const uint64_t b3 = rotl(a18 ^ d3, 21);
    const uint64_t b4 = rotl(a24 ^ d4, 14);
    const uint64_t b5 = rotl(a3 ^ d3, 28);
    const uint64_t b6 = rotl(a9 ^ d4, 20);
    const uint64_t b7 = rotl(a10 ^ d0, 3);
    const uint64_t b8 = rotl(a16 ^ d1, 45);
    const uint64_t b9 = rotl(a22 ^ d2, 61);
    const uint64_t b10 = rotl(a1 ^ d1, 1);
    const uint64_t b11 = rotl(a7 ^ d2, 6);
    const uint64_t b12 = rotl(a13 ^ d3, 25);
    const uint64_t b13 = rotl(a19 ^ d4, 8);
    const uint64_t b14 = rotl(a20 ^ d0, 18);
    const uint64_t b15 = rotl(a4 ^ d4, 27);
    const uint64_t b16 = rotl(a5 ^ d0, 36);
    const uint64_t b17 = rotl(a11 ^ d1, 10);
    const uint64_t b18 = rotl(a17 ^ d2, 15);
    const uint64_t b19 = rotl(a23 ^ d3, 56);
    const uint64_t b20 = rotl(a2 ^ d2, 62);
    const uint64_t b21 = rotl(a8 ^ d3, 55);
    const uint64_t b22 = rotl(a14 ^ d4, 39);
    const uint64_t b23 = rotl(a15 ^ d0, 41);
    const uint64_t b24 = rotl(a21 ^ d1, 2);
    // Chi works on rows of five and reads only b, so writing a in place cannot disturb a later
    // line.
    a0 = b0 ^ (~b1 & b2);
    a1 = b1 ^ (~b2 & b3);
    a2 = b2 ^ (~b3 & b4);
    a3 = b3 ^ (~b4 & b0);
    a4 = b4 ^ (~b0 & b1);
    a5 = b5 ^ (~b6 & b7);
    a6 = b6 ^ (~b7 & b8);
    a7 = b7 ^ (~b8 & b9);
    a8 = b8 ^ (~b9 & b5);
    a9 = b9 ^ (~b5 & b6);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    a0 ^= rc;
  }
  state[0] = a0;
  state[1] = a1;
  state[2] = a2;
  state[3] = a3;
  state[4] = a4;
  state[5] = a5;
  state[6] = a6;
  state[7] = a7;
  state[8] = a8;
  state[9] = a9;
  state[10] = a10;
  state[11] = a11;
  state[12] = a12;
  state[13] = a13;
  state[14] = a14;
  state[15] = a15;
  state[16] = a16;
  state[17] = a17;
  state[18] = a18;
  state[19] = a19;
  state[20] = a20;
  state[21] = a21;
  state[22] = a22;
  state[23] = a23;
  state[24] = a24;
}

#if defined(__x86_64__) || defined(__i386__)
// May only run after have_bmi() returned true; on another CPU its instructions could fault.
__attribute__((target("bmi,bmi2"))) void permute_bmi(std::array<uint64_t, 25>& state) noexcept {
  permute(state);
}

void permute_baseline(std::array<uint64_t, 25>& state) noexcept {
  permute(state);
}

// The CPU is queried on the first call and the answer kept in a function-local static, whose
// initialisation is thread-safe.
bool have_bmi() noexcept {
  static const bool have = [] {
    __builtin_cpu_init();  // the CPU data may not be set up yet during static initialisation
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  }();
  return have;
}
#endif

}  // namespace

void keccak_detail::keccak_f1600_baseline(std::array<uint64_t, 25>& state) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  permute_baseline(state);
#else
  permute(state);
#endif
}

void keccak_f1600(std::array<uint64_t, 25>& state) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (have_bmi())
    permute_bmi(state);
  else
    permute_baseline(state);
#else
  permute(state);
#endif
}

KeccakSponge::~KeccakSponge() {
  page_api::wipe_bytes(state_.data(), sizeof(state_));
}

// Keeps rate_ and domain_, so the same object can hash another input.
void KeccakSponge::reset() noexcept {
  page_api::wipe_bytes(state_.data(), sizeof(state_));
  pos_ = 0;
  squeezing_ = false;
}

// Between calls pos_ stays below rate_, since a full block is permuted at once. With rate 136,
// pos_ 100 and 50 new bytes, 36 complete the block, it is permuted, and the other 14 leave pos_ at
// 14.
void KeccakSponge::absorb(std::span<const uint8_t> in) noexcept {
  const uint8_t* p = in.data();
  size_t n = in.size();
  if (pos_ != 0) {
    const size_t take = std::min(n, rate_ - pos_);
    xor_bytes(state_, pos_, p, take);
    pos_ += take;
    p += take;
    n -= take;
    if (pos_ < rate_) return;
    keccak_f1600(state_);
    pos_ = 0;
  }
  // Whole blocks go in lane by lane, which needs a rate that is a multiple of 8; memcpy allows
  // unaligned input.
  while (n >= rate_) {
    for (size_t i = 0; i < rate_ / 8; ++i) {
      uint64_t lane;
      std::memcpy(&lane, p + 8 * i, 8);
      state_[i] ^= lane;
    }
    keccak_f1600(state_);
    p += rate_;
    n -= rate_;
  }
  if (n != 0) {
    xor_bytes(state_, 0, p, n);
    pos_ = n;
  }
}

// As pos_ is below rate_, the domain byte has room. With one byte left both xors hit it, so 0x06
// becomes 0x86.
void KeccakSponge::finish() noexcept {
  uint8_t* s = reinterpret_cast<uint8_t*>(state_.data());
  s[pos_] ^= domain_;
  s[rate_ - 1] ^= 0x80;
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) noexcept {
  if (!squeezing_) finish();
  const uint8_t* s = reinterpret_cast<const uint8_t*>(state_.data());
  uint8_t* o = out.data();
  size_t n = out.size();
  while (n != 0) {
    // The next permutation waits until more output is wanted, so a digest that fits in one block
    // costs none beyond the one in finish().
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    const size_t take = std::min(n, rate_ - pos_);
    std::memcpy(o, s + pos_, take);
    pos_ += take;
    o += take;
    n -= take;
  }
}

void KeccakSponge::squeeze_blocks(uint8_t* out, size_t blocks) noexcept {
  if (!squeezing_) finish();
  for (size_t b = 0; b < blocks; ++b) {
    // After finish() pos_ is 0 and the block is still unread, so it is copied without permuting.
    // Setting pos_ to rate_ below marks it as spent for either squeeze method.
    if (pos_ == rate_) keccak_f1600(state_);
    std::memcpy(out + b * rate_, state_.data(), rate_);
    pos_ = rate_;
  }
}

namespace keccak_detail {

// Gathers each state out of the interleaved layout, permutes it and scatters it back; lane 2 of
// state 3, for example, is at index 11. The temporary copy is wiped because it may hold secret
// state.
void keccak_f1600_x4_portable(KeccakStateX4& states) noexcept {
  for (size_t j = 0; j < 4; ++j) {
    std::array<uint64_t, 25> one;
    for (size_t i = 0; i < 25; ++i)
      one[i] = states[4 * i + j];
    keccak_f1600(one);
    for (size_t i = 0; i < 25; ++i)
      states[4 * i + j] = one[i];
    page_api::wipe_bytes(one.data(), sizeof(one));
  }
}

namespace {

// Chosen once from the CPU; tests may switch it to the portable path.
std::atomic<bool>& avx2_enabled() noexcept {
  static std::atomic<bool> enabled{keccak_x4_avx2_available()};
  return enabled;
}

}  // namespace

// Passing true on a CPU without AVX2 leaves the portable path in place. Relaxed ordering is
// enough, as the flag guards no other data.
void use_keccak_x4_avx2(bool enabled) noexcept {
  avx2_enabled().store(enabled && keccak_x4_avx2_available(), std::memory_order_relaxed);
}

}  // namespace keccak_detail

void keccak_f1600_x4(KeccakStateX4& states) noexcept {
  if (keccak_detail::avx2_enabled().load(std::memory_order_relaxed))
    keccak_detail::keccak_f1600_x4_avx2(states);
  else
    keccak_detail::keccak_f1600_x4_portable(states);
}

KeccakSpongeX4::~KeccakSpongeX4() {
  page_api::wipe_bytes(state_.data(), sizeof(state_));
}

// Equal lengths give equal block counts, so this overload cannot trip the abort in the general
// one.
void KeccakSpongeX4::absorb_final(const std::array<const uint8_t*, 4>& in, size_t n) noexcept {
  absorb_final({std::span(in[0], n), std::span(in[1], n), std::span(in[2], n), std::span(in[3], n)},
               {domain_, domain_, domain_, domain_});
}

void KeccakSpongeX4::absorb_final(const std::array<std::span<const uint8_t>, 4>& in,
                                  const std::array<uint8_t, 4>& domains) noexcept {
  // At rate 136, lengths 136 and 200 can run together, with one whole block each, while 135 and
  // 136 abort. The input is xored into the state, which must still be all zero.
  const size_t blocks = in[0].size() / rate_;
  for (const auto& piece : in)
    if (piece.size() / rate_ != blocks) std::abort();  // a caller's fault, never input's
  const size_t lanes = rate_ / 8;
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t j = 0; j < 4; ++j)
      for (size_t i = 0; i < lanes; ++i) {
        uint64_t lane;
        std::memcpy(&lane, in[j].data() + b * rate_ + 8 * i, 8);
        state_[4 * i + j] ^= lane;
      }
    keccak_f1600_x4(state_);
  }
  // The tail, the domain byte and the final bit, byte by byte into lane (k / 8) of state j.
  const size_t off = blocks * rate_;
  for (size_t j = 0; j < 4; ++j) {
    const size_t tail = in[j].size() - off;
    for (size_t k = 0; k < tail; ++k)
      state_[4 * (k / 8) + j] ^= static_cast<uint64_t>(in[j][off + k]) << (8 * (k % 8));
    // For a tail of 10 bytes the domain byte goes to lane 1, shifted by 16 bits. The final bit at
    // rate 136 goes to lane 16, shifted by 56.
    state_[4 * (tail / 8) + j] ^= static_cast<uint64_t>(domains[j]) << (8 * (tail % 8));
    state_[4 * ((rate_ - 1) / 8) + j] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
  }
  keccak_f1600_x4(state_);
  fresh_block_ = true;
}

void KeccakSpongeX4::squeeze_blocks(const std::array<uint8_t*, 4>& out, size_t blocks) noexcept {
  const size_t lanes = rate_ / 8;
  for (size_t b = 0; b < blocks; ++b) {
    // The block left by absorb_final is handed out first; from then on each block needs a
    // permutation. A skipped stream is still permuted, so all four stay in step.
    if (!fresh_block_) keccak_f1600_x4(state_);
    for (size_t j = 0; j < 4; ++j) {
      if (out[j] == nullptr) continue;
      for (size_t i = 0; i < lanes; ++i)
        std::memcpy(out[j] + b * rate_ + 8 * i, &state_[4 * i + j], 8);
    }
    fresh_block_ = false;
  }
}

// finish(out) squeezes, which pads first; the 32 bytes fit in the first 136-byte block.
void sha3_256(std::span<const uint8_t> in, std::span<uint8_t, 32> out) noexcept {
  Sha3_256 h;
  h.absorb(in);
  h.finish(out);
}

void sha3_512(std::span<const uint8_t> in, std::span<uint8_t, 64> out) noexcept {
  Sha3_512 h;
  h.absorb(in);
  h.finish(out);
}

// The output length does not enter the hash, so a shorter output is a prefix of a longer one.
void shake128(std::span<const uint8_t> in, std::span<uint8_t> out) noexcept {
  Shake128 h;
  h.absorb(in);
  h.squeeze(out);
}

void shake256(std::span<const uint8_t> in, std::span<uint8_t> out) noexcept {
  Shake256 h;
  h.absorb(in);
  h.squeeze(out);
}

}  // namespace tarnel::crypto
