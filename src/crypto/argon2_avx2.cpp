// Argon2id (version 0x13) with the block compression in AVX2, or in AVX-512F on two rows (then
// two columns) of a block per register where the CPU has it. Filling the memory is bound by
// reading the reference block from memory: its address is known as soon as the first word of
// the previous block is final, which here is after the first of eight column rounds (four with
// AVX-512F), so the reference block is prefetched while the others run. Compiled for AVX2 and
// AVX-512F through function attributes only; argon2.cpp calls it only when the CPU has AVX2,
// and asks for AVX-512F only when it has that too.

#include "crypto/argon2_avx2.h"

#include <sched.h>
#include <sodium.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "crypto/little_endian.h"
#include "crypto/sodium_support.h"
#include "page_api/wipe.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace tarnel::crypto::argon2_detail {
namespace {

constexpr uint32_t kSyncPoints = 4;
constexpr uint32_t kVersion = 0x13;
constexpr uint32_t kTypeId = 2;
constexpr size_t kBlockWords = 128;
constexpr size_t kBlockSize = 1024;
constexpr size_t kAddressesInBlock = 128;
constexpr size_t kPrehashSize = 64;
constexpr size_t kHugePage = size_t{2} << 20;

struct alignas(64) Block {
  uint64_t v[kBlockWords];
};

class Blake2b {
 public:
  explicit Blake2b(size_t outlen) noexcept : outlen_(outlen) {
    crypto_generichash_blake2b_init(&state_, nullptr, 0, outlen);
  }
  ~Blake2b() { page_api::wipe_bytes(&state_, sizeof state_); }
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;
  void update(const void* data, size_t len) noexcept {
    crypto_generichash_blake2b_update(&state_, static_cast<const unsigned char*>(data), len);
  }
  void update32(uint32_t v) noexcept {
    uint8_t b[4];
    store_u32(b, v);
    update(b, 4);
  }
  void final(uint8_t* out) noexcept { crypto_generichash_blake2b_final(&state_, out, outlen_); }

 private:
  crypto_generichash_blake2b_state state_{};
  size_t outlen_;
};

// H' of RFC 9106: a hash of any length out of BLAKE2b, for lengths of at least 16 bytes.
void blake2b_long(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen) noexcept {
  if (outlen <= 64) {
    Blake2b h(outlen);
    h.update32(static_cast<uint32_t>(outlen));
    h.update(in, inlen);
    h.final(out);
    return;
  }
  uint8_t v[64];
  {
    Blake2b h(64);
    h.update32(static_cast<uint32_t>(outlen));
    h.update(in, inlen);
    h.final(v);
  }
  std::memcpy(out, v, 32);
  out += 32;
  size_t left = outlen - 32;
  while (left > 64) {
    Blake2b h(64);
    h.update(v, 64);
    h.final(v);
    std::memcpy(out, v, 32);
    out += 32;
    left -= 32;
  }
  Blake2b h(left);
  h.update(v, 64);
  uint8_t last[64];
  h.final(last);
  std::memcpy(out, last, left);
  page_api::wipe_bytes(v, sizeof v);
  page_api::wipe_bytes(last, sizeof last);
}

#define TARNEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// x + y + 2 * lo32(x) * lo32(y), lane by lane.
TARNEL_AVX2 __m256i blamka(__m256i x, __m256i y) {
  const __m256i z = _mm256_mul_epu32(x, y);
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(z, z));
}
TARNEL_AVX2 __m256i rotr32(__m256i x) {
  return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}
TARNEL_AVX2 __m256i rotr24(__m256i x) {
  const __m256i m = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5,
                                     6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, m);
}
TARNEL_AVX2 __m256i rotr16(__m256i x) {
  const __m256i m = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4,
                                     5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, m);
}
TARNEL_AVX2 __m256i rotr63(__m256i x) {
  return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

// The four G functions of one half round, one per lane of the registers.
TARNEL_AVX2 void g4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = blamka(a, b);
  d = rotr32(_mm256_xor_si256(d, a));
  c = blamka(c, d);
  b = rotr24(_mm256_xor_si256(b, c));
  a = blamka(a, b);
  d = rotr16(_mm256_xor_si256(d, a));
  c = blamka(c, d);
  b = rotr63(_mm256_xor_si256(b, c));
}

// The BLAKE2b round without message words over v0..v15 held as (a, b, c, d) = v0-3, v4-7,
// v8-11, v12-15: columns, then diagonals by rotating b, c and d into place and back.
TARNEL_AVX2 void permute(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  g4(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  g4(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

TARNEL_AVX2 __m256i load(const uint64_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
TARNEL_AVX2 void store(uint64_t* p, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}
// Two 16-byte word pairs of a column, from rows i and i + 1.
TARNEL_AVX2 __m256i load_pairs(const uint64_t* lo, const uint64_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_load_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}
TARNEL_AVX2 void store_pairs(uint64_t* lo, uint64_t* hi, __m256i v) {
  _mm_store_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
  _mm_store_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

inline void prefetch_block(const Block* b) {
  const char* p = reinterpret_cast<const char*>(b);
  for (size_t i = 0; i < kBlockSize; i += 64)
    __builtin_prefetch(p + i);
}

// Working space of the compression, wiped once by its owner rather than once a block.
struct Scratch {
  Block r;
  Block t;
  ~Scratch() { page_api::wipe_bytes(this, sizeof *this); }
};

// next = P(prev ^ ref) ^ prev ^ ref (^ next's old content with xor_old). first_word gets the
// new block's first word as soon as it is final, before the last seven column rounds.
template <class FirstWord>
__attribute__((target("avx2"))) void fill_block(const Block& prev, const Block& ref, Block& next,
                                                bool xor_old, Scratch& s, FirstWord&& first_word) {
  Block& r = s.r;
  Block& t = s.t;
  for (size_t i = 0; i < kBlockWords; i += 4) {
    const __m256i x = _mm256_xor_si256(load(prev.v + i), load(ref.v + i));
    store(r.v + i, x);
    store(t.v + i, xor_old ? _mm256_xor_si256(x, load(next.v + i)) : x);
  }
  for (size_t row = 0; row < 8; ++row) {
    uint64_t* w = r.v + 16 * row;
    __m256i a = load(w), b = load(w + 4), c = load(w + 8), d = load(w + 12);
    permute(a, b, c, d);
    store(w, a);
    store(w + 4, b);
    store(w + 8, c);
    store(w + 12, d);
  }
  for (size_t col = 0; col < 8; ++col) {
    uint64_t* w = r.v + 2 * col;
    __m256i a = load_pairs(w, w + 16), b = load_pairs(w + 32, w + 48);
    __m256i c = load_pairs(w + 64, w + 80), d = load_pairs(w + 96, w + 112);
    permute(a, b, c, d);
    store_pairs(w, w + 16, a);
    store_pairs(w + 32, w + 48, b);
    store_pairs(w + 64, w + 80, c);
    store_pairs(w + 96, w + 112, d);
    if (col == 0) first_word(r.v[0] ^ t.v[0]);
  }
  for (size_t i = 0; i < kBlockWords; i += 4)
    store(next.v + i, _mm256_xor_si256(load(r.v + i), load(t.v + i)));
}

// GCC 12 takes the undefined pass-through operand inside its own AVX-512 intrinsics for an
// uninitialised read (fixed in GCC 13); nothing here reads an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#define TARNEL_AVX512 __attribute__((target("avx512f"), always_inline)) inline

TARNEL_AVX512 __m512i blamka512(__m512i x, __m512i y) {
  const __m512i z = _mm512_mul_epu32(x, y);
  return _mm512_add_epi64(_mm512_add_epi64(x, y), _mm512_add_epi64(z, z));
}

TARNEL_AVX512 void g4_512(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = blamka512(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);
  c = blamka512(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);
  a = blamka512(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);
  c = blamka512(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);
}

// permute for two independent sets of 16 words at once, one in each 256-bit half.
TARNEL_AVX512 void permute512(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  g4_512(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  g4_512(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

TARNEL_AVX512 __m512i load512(const uint64_t* p) {
  return _mm512_load_si512(p);
}
TARNEL_AVX512 void store512(uint64_t* p, __m512i v) {
  _mm512_store_si512(p, v);
}
// Four words at lo and four at hi, as the two halves.
TARNEL_AVX512 __m512i load_halves(const uint64_t* lo, const uint64_t* hi) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(load(lo)), load(hi), 1);
}
TARNEL_AVX512 void store_halves(uint64_t* lo, uint64_t* hi, __m512i v) {
  store(lo, _mm512_castsi512_si256(v));
  store(hi, _mm512_extracti64x4_epi64(v, 1));
}
// Columns c and c + 1 (w = r + 2c): the word pairs (w, w + 16) of column c in the low half and
// (w + 2, w + 18) of column c + 1 in the high half; its own inverse.
TARNEL_AVX512 __m512i swap_middle_pairs(__m512i v) {
  return _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(3, 1, 2, 0));
}

// fill_block with the rounds over two rows, then two columns, per register.
template <class FirstWord>
__attribute__((target("avx512f"))) void fill_block_512(const Block& prev, const Block& ref,
                                                       Block& next, bool xor_old, Scratch& s,
                                                       FirstWord&& first_word) {
  Block& r = s.r;
  Block& t = s.t;
  for (size_t i = 0; i < kBlockWords; i += 8) {
    const __m512i x = _mm512_xor_si512(load512(prev.v + i), load512(ref.v + i));
    store512(r.v + i, x);
    store512(t.v + i, xor_old ? _mm512_xor_si512(x, load512(next.v + i)) : x);
  }
  for (size_t row = 0; row < 8; row += 2) {
    uint64_t* w = r.v + 16 * row;
    __m512i a = load_halves(w, w + 16), b = load_halves(w + 4, w + 20);
    __m512i c = load_halves(w + 8, w + 24), d = load_halves(w + 12, w + 28);
    permute512(a, b, c, d);
    store_halves(w, w + 16, a);
    store_halves(w + 4, w + 20, b);
    store_halves(w + 8, w + 24, c);
    store_halves(w + 12, w + 28, d);
  }
  for (size_t col = 0; col < 8; col += 2) {
    uint64_t* w = r.v + 2 * col;
    __m512i a = swap_middle_pairs(load_halves(w, w + 16));
    __m512i b = swap_middle_pairs(load_halves(w + 32, w + 48));
    __m512i c = swap_middle_pairs(load_halves(w + 64, w + 80));
    __m512i d = swap_middle_pairs(load_halves(w + 96, w + 112));
    permute512(a, b, c, d);
    store_halves(w, w + 16, swap_middle_pairs(a));
    store_halves(w + 32, w + 48, swap_middle_pairs(b));
    store_halves(w + 64, w + 80, swap_middle_pairs(c));
    store_halves(w + 96, w + 112, swap_middle_pairs(d));
    if (col == 0) first_word(r.v[0] ^ t.v[0]);
  }
  for (size_t i = 0; i < kBlockWords; i += 8)
    store512(next.v + i, _mm512_xor_si512(load512(r.v + i), load512(t.v + i)));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The block fill of one width, chosen once per derivation.
template <bool kWide, class FirstWord>
inline void fill(const Block& prev, const Block& ref, Block& next, bool xor_old, Scratch& s,
                 FirstWord&& first_word) {
  if constexpr (kWide) {
    fill_block_512(prev, ref, next, xor_old, s, std::forward<FirstWord>(first_word));
  } else {
    fill_block(prev, ref, next, xor_old, s, std::forward<FirstWord>(first_word));
  }
}

struct Instance {
  Block* memory = nullptr;
  uint32_t passes = 0;
  uint32_t lanes = 0;
  uint32_t lane_length = 0;
  uint32_t segment_length = 0;
  uint32_t memory_blocks = 0;
};

struct Position {
  uint32_t pass;
  uint32_t lane;
  uint32_t slice;
  uint32_t index;
};

uint32_t index_alpha(const Instance& in, const Position& pos, uint32_t pseudo_rand,
                     bool same_lane) noexcept {
  uint32_t area;
  if (pos.pass == 0) {
    if (pos.slice == 0) {
      area = pos.index - 1;  // every block of the segment so far but the previous one
    } else if (same_lane) {
      area = pos.slice * in.segment_length + pos.index - 1;
    } else {
      area = pos.slice * in.segment_length - (pos.index == 0 ? 1 : 0);
    }
  } else if (same_lane) {
    area = in.lane_length - in.segment_length + pos.index - 1;
  } else {
    area = in.lane_length - in.segment_length - (pos.index == 0 ? 1 : 0);
  }
  uint64_t rel = pseudo_rand;
  rel = rel * rel >> 32;
  rel = area - 1 - (uint64_t{area} * rel >> 32);
  uint32_t start = 0;
  if (pos.pass != 0) start = pos.slice == kSyncPoints - 1 ? 0 : (pos.slice + 1) * in.segment_length;
  return static_cast<uint32_t>((start + rel) % in.lane_length);
}

template <bool kWide>
void next_addresses(Block& address, Block& input, Scratch& s) {
  static const Block kZero{};
  ++input.v[6];
  fill<kWide>(kZero, input, address, false, s, [](uint64_t) {});
  fill<kWide>(kZero, address, address, false, s, [](uint64_t) {});
}

template <bool kWide>
void fill_segment(const Instance& in, Position pos, Scratch& s) {
  const bool independent = pos.pass == 0 && pos.slice < kSyncPoints / 2;
  Block address{};
  Block input{};
  if (independent) {
    input.v[0] = pos.pass;
    input.v[1] = pos.lane;
    input.v[2] = pos.slice;
    input.v[3] = in.memory_blocks;
    input.v[4] = in.passes;
    input.v[5] = kTypeId;
  }
  uint32_t start = 0;
  if (pos.pass == 0 && pos.slice == 0) {
    start = 2;  // the first two blocks of each lane come from the prehash
    if (independent) next_addresses<kWide>(address, input, s);
  }
  const uint64_t lane_base = uint64_t{pos.lane} * in.lane_length;
  uint64_t curr = lane_base + pos.slice * in.segment_length + start;
  uint64_t prev = (curr % in.lane_length == 0) ? curr + in.lane_length - 1 : curr - 1;

  const auto ref_of = [&](uint32_t index, uint64_t pseudo_rand) -> const Block* {
    uint32_t ref_lane = static_cast<uint32_t>((pseudo_rand >> 32) % in.lanes);
    if (pos.pass == 0 && pos.slice == 0) ref_lane = pos.lane;
    const Position at{pos.pass, pos.lane, pos.slice, index};
    const uint32_t ref_index =
        index_alpha(in, at, static_cast<uint32_t>(pseudo_rand), ref_lane == pos.lane);
    return in.memory + uint64_t{in.lane_length} * ref_lane + ref_index;
  };

  for (uint32_t i = start; i < in.segment_length; ++i, ++curr, ++prev) {
    if (curr % in.lane_length == 1) prev = curr - 1;
    uint64_t pseudo_rand;
    if (independent) {
      if (i % kAddressesInBlock == 0) next_addresses<kWide>(address, input, s);
      pseudo_rand = address.v[i % kAddressesInBlock];
    } else {
      pseudo_rand = in.memory[prev].v[0];
    }
    const Block* ref = ref_of(i, pseudo_rand);
    const bool xor_old = pos.pass != 0;
    const bool more = i + 1 < in.segment_length;
    if (independent) {
      if (more && (i + 1) % kAddressesInBlock != 0) {
        prefetch_block(ref_of(i + 1, address.v[(i + 1) % kAddressesInBlock]));
      }
      fill<kWide>(in.memory[prev], *ref, in.memory[curr], xor_old, s, [](uint64_t) {});
    } else {
      fill<kWide>(in.memory[prev], *ref, in.memory[curr], xor_old, s, [&](uint64_t w0) {
        if (more) prefetch_block(ref_of(i + 1, w0));
      });
    }
  }
  page_api::wipe_bytes(&address, sizeof address);
  page_api::wipe_bytes(&input, sizeof input);
}

// The working memory: mapped on its own at a huge-page boundary (one fault per 2 MiB), wiped
// before it is unmapped. A fresh process pays for every page it touches first, and in a
// virtual machine that can cost more than the first pass that writes them; so a few helper
// threads fault the pages in, in the order the first pass writes them, while it runs. Faulting
// changes no byte; a helper that cannot start or a kernel without MADV_POPULATE_WRITE leaves
// the faults to the filling thread, as without helpers.
class Memory {
 public:
  explicit Memory(size_t bytes) : bytes_(bytes) {
    void* p = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    raw_ = static_cast<uint8_t*>(p);
    const auto at = reinterpret_cast<uintptr_t>(raw_);
    aligned_ = raw_ + ((kHugePage - (at & (kHugePage - 1))) & (kHugePage - 1));
    (void)::madvise(aligned_, bytes, MADV_HUGEPAGE);
    start_populating();
  }
  ~Memory() {
    if (raw_ == nullptr) return;
    stop_populating();
    wipe();
    ::munmap(raw_, bytes_ + kHugePage);
  }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  Block* blocks() const noexcept { return reinterpret_cast<Block*>(aligned_); }

 private:
  // Below this the filling thread faults its few pages in sooner than a thread starts.
  static constexpr size_t kPopulateMinimum = size_t{8} << 20;
  static constexpr size_t kMaxHelpers = 3;

  static size_t helper_count() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return cpus > 1 ? std::min<size_t>(static_cast<size_t>(cpus) - 1, kMaxHelpers) : 0;
  }

  void start_populating() noexcept {
    if (bytes_ < kPopulateMinimum) return;
    const size_t helpers = helper_count();
    for (size_t i = 0; i < helpers; ++i) {
      try {
        helpers_[i] = std::thread([this] { populate(); });
      } catch (...) {
        break;  // the filling thread faults in what no helper does
      }
    }
  }

  void populate() noexcept {
    const size_t chunks = (bytes_ + kHugePage - 1) / kHugePage;
    for (size_t c = next_.fetch_add(1, std::memory_order_relaxed); c < chunks;
         c = next_.fetch_add(1, std::memory_order_relaxed)) {
      const size_t len = std::min(kHugePage, bytes_ - c * kHugePage);
      if (::madvise(aligned_ + c * kHugePage, len, MADV_POPULATE_WRITE) != 0) {
        next_.store(chunks, std::memory_order_relaxed);  // unsupported here: stop everyone
        return;
      }
    }
  }

  void stop_populating() noexcept {
    next_.store(~size_t{0} >> 1, std::memory_order_relaxed);
    for (auto& t : helpers_) {
      if (t.joinable()) t.join();
    }
  }

  // Clearing 64 MiB takes one thread several milliseconds after the output is known, so the
  // helpers clear parts of it beside the filling thread; a part whose helper cannot start is
  // cleared by the filling thread.
  void wipe() noexcept {
    const size_t parts = bytes_ >= kPopulateMinimum ? helper_count() + 1 : 1;
    const size_t part = (bytes_ / parts + kHugePage - 1) & ~(kHugePage - 1);
    const auto wipe_part = [this, part](size_t i) {
      const size_t begin = i * part;
      if (begin < bytes_) page_api::wipe_bytes(aligned_ + begin, std::min(part, bytes_ - begin));
    };
    std::thread wipers[kMaxHelpers];
    size_t started = 0;
    for (; started + 1 < parts; ++started) {
      try {
        wipers[started] = std::thread(wipe_part, started + 1);
      } catch (...) {
        break;
      }
    }
    wipe_part(0);
    for (size_t i = started + 1; i < parts; ++i)
      wipe_part(i);
    for (auto& t : wipers) {
      if (t.joinable()) t.join();
    }
  }

  uint8_t* raw_ = nullptr;
  uint8_t* aligned_ = nullptr;
  size_t bytes_;
  std::atomic<size_t> next_{0};
  std::thread helpers_[kMaxHelpers];
};

}  // namespace

bool argon2id_avx2_available() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && ensure_sodium();
}

void argon2id_prehash(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                      uint32_t out_size, uint32_t memory_kib, uint32_t passes, uint32_t lanes,
                      std::span<const uint8_t> secret, std::span<const uint8_t> associated_data,
                      std::span<uint8_t, kArgon2PrehashSize> prehash) noexcept {
  Blake2b h(kPrehashSize);
  h.update32(lanes);
  h.update32(out_size);
  h.update32(memory_kib);
  h.update32(passes);
  h.update32(kVersion);
  h.update32(kTypeId);
  h.update32(static_cast<uint32_t>(password.size()));
  h.update(password.data(), password.size());
  h.update32(static_cast<uint32_t>(salt.size()));
  h.update(salt.data(), salt.size());
  h.update32(static_cast<uint32_t>(secret.size()));
  h.update(secret.data(), secret.size());
  h.update32(static_cast<uint32_t>(associated_data.size()));
  h.update(associated_data.data(), associated_data.size());
  h.final(prehash.data());
}

bool argon2id_avx512_available() noexcept {
  __builtin_cpu_init();
  return argon2id_avx2_available() && __builtin_cpu_supports("avx512f");
}

CryptoResult<void> argon2id_avx2_from_prehash(std::span<const uint8_t, kArgon2PrehashSize> prehash,
                                              std::span<uint8_t> out, uint32_t memory_kib,
                                              uint32_t passes, uint32_t lanes, bool wide) noexcept {
  Instance in;
  in.passes = passes;
  in.lanes = lanes;
  uint32_t blocks = memory_kib;
  if (blocks < 2 * kSyncPoints * lanes) blocks = 2 * kSyncPoints * lanes;
  in.segment_length = blocks / (lanes * kSyncPoints);
  in.memory_blocks = in.segment_length * lanes * kSyncPoints;
  in.lane_length = in.segment_length * kSyncPoints;

  Memory memory(size_t{in.memory_blocks} * kBlockSize);
  in.memory = memory.blocks();
  if (in.memory == nullptr) return std::unexpected(CryptoError::Internal);

  // H0, followed by room for the block and lane numbers of the first blocks.
  uint8_t seed[kPrehashSize + 8];
  std::memcpy(seed, prehash.data(), kPrehashSize);
  for (uint32_t l = 0; l < lanes; ++l) {
    for (uint32_t k = 0; k < 2; ++k) {
      store_u32(seed + kPrehashSize, k);
      store_u32(seed + kPrehashSize + 4, l);
      auto* block = reinterpret_cast<uint8_t*>(in.memory + uint64_t{l} * in.lane_length + k);
      blake2b_long(block, kBlockSize, seed, sizeof seed);
    }
  }
  page_api::wipe_bytes(seed, sizeof seed);

  // Lanes one after another within a slice: a block refers to other lanes only in slices
  // that are complete, so the result is the one of lanes filled side by side.
  {
    Scratch scratch;
    for (uint32_t pass = 0; pass < passes; ++pass) {
      for (uint32_t slice = 0; slice < kSyncPoints; ++slice) {
        for (uint32_t lane = 0; lane < lanes; ++lane) {
          if (wide) {
            fill_segment<true>(in, Position{pass, lane, slice, 0}, scratch);
          } else {
            fill_segment<false>(in, Position{pass, lane, slice, 0}, scratch);
          }
        }
      }
    }
  }

  Block last = in.memory[in.lane_length - 1];
  for (uint32_t l = 1; l < lanes; ++l) {
    const Block& b = in.memory[uint64_t{l} * in.lane_length + in.lane_length - 1];
    for (size_t i = 0; i < kBlockWords; ++i)
      last.v[i] ^= b.v[i];
  }
  blake2b_long(out.data(), out.size(), reinterpret_cast<const uint8_t*>(last.v), kBlockSize);
  page_api::wipe_bytes(&last, sizeof last);
  return {};
}

CryptoResult<void> argon2id_avx2(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                 std::span<uint8_t> out, uint32_t memory_kib, uint32_t passes,
                                 uint32_t lanes, std::span<const uint8_t> secret,
                                 std::span<const uint8_t> associated_data, bool wide) noexcept {
  uint8_t prehash[kArgon2PrehashSize];
  argon2id_prehash(password, salt, static_cast<uint32_t>(out.size()), memory_kib, passes, lanes,
                   secret, associated_data, prehash);
  auto r = argon2id_avx2_from_prehash(prehash, out, memory_kib, passes, lanes, wide);
  page_api::wipe_bytes(prehash, sizeof prehash);
  return r;
}

}  // namespace tarnel::crypto::argon2_detail

#else

namespace tarnel::crypto::argon2_detail {

bool argon2id_avx2_available() noexcept {
  return false;
}

// Never called: argon2id_avx2_available() is false on this architecture.
void argon2id_prehash(std::span<const uint8_t>, std::span<const uint8_t>, uint32_t, uint32_t,
                      uint32_t, uint32_t, std::span<const uint8_t>, std::span<const uint8_t>,
                      std::span<uint8_t, kArgon2PrehashSize>) noexcept {}

bool argon2id_avx512_available() noexcept {
  return false;
}

CryptoResult<void> argon2id_avx2_from_prehash(std::span<const uint8_t, kArgon2PrehashSize>,
                                              std::span<uint8_t>, uint32_t, uint32_t, uint32_t,
                                              bool) noexcept {
  return std::unexpected(CryptoError::Internal);
}

CryptoResult<void> argon2id_avx2(std::span<const uint8_t>, std::span<const uint8_t>,
                                 std::span<uint8_t>, uint32_t, uint32_t, uint32_t,
                                 std::span<const uint8_t>, std::span<const uint8_t>,
                                 bool) noexcept {
  return std::unexpected(CryptoError::Internal);
}

}  // namespace tarnel::crypto::argon2_detail

#endif
