/*
 * Checks the Keccak code against itself and against fixed answers. The known digests pin the
 * one-shot functions, and the tests after them compare every other route with a simpler one:
 * pieces with a whole message, the baseline permutation with the dispatched one, four interleaved
 * states with four single ones. The sponge tests flip a switch between the portable and AVX2
 * permutations that outlives a single call, so they put it back on leaving. A failure in a
 * permutation test usually explains failures in the sponge tests built on it.
 */
#include "crypto/keccak.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::crypto {
namespace {

// Writes the high nibble first, so 0x0a becomes "0a" and the text lines up with published digests.
std::string hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Keccak, KnownAnswers) {
  std::array<uint8_t, 32> d32{};
  std::array<uint8_t, 64> d64{};
  // The output arrays are reused by the later calls, so each digest is compared before the next
  // call overwrites it.
  sha3_256({}, d32);
  EXPECT_EQ(hex(d32), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  sha3_512(bytes("abc"), d64);
  EXPECT_EQ(hex(d64),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec5"
            "7647e3934057340b4cf408d5a56592f8274eec53f0");
  shake128({}, d32);
  EXPECT_EQ(hex(d32), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  shake256({}, d64);
  EXPECT_EQ(hex(d64),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb0501"
            "9d67b592f6fc821c49479ab48640292eacb3b7c4be");
}

// Absorbing and squeezing in pieces of any size gives the one-shot output, across block
// boundaries of both rates.
TEST(Keccak, IncrementalMatchesOneShot) {
  // 1000 bytes end inside a block at either rate: 5 blocks of 168 leave 160 bytes, 7 blocks of 136
  // leave 48.
  std::vector<uint8_t> in(1000);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<uint8_t>(i * 31 + 7);
  for (size_t rate : {kShake128Rate, kShake256Rate}) {
    // 700 bytes of output also stop mid-block: 4 * 168 leaves 28 and 5 * 136 leaves 20.
    std::vector<uint8_t> expected(700);
    KeccakSponge one(rate, 0x1f);
    one.absorb(in);
    one.squeeze(expected);
    // The steps sit just below, on and just above the block sizes of 136 and 168, with 1 and 7 for
    // many calls per block and 500 for several blocks per call.
    for (size_t step : {1u, 7u, 135u, 136u, 168u, 169u, 500u}) {
      KeccakSponge s(rate, 0x1f);
      // The last piece is cut to what remains. With step 169 the offsets run to 845 and the final
      // piece is 155 bytes.
      for (size_t off = 0; off < in.size(); off += step)
        s.absorb(std::span(in).subspan(off, std::min(step, in.size() - off)));
      std::vector<uint8_t> out(700);
      for (size_t off = 0; off < out.size(); off += step)
        s.squeeze(std::span(out).subspan(off, std::min(step, out.size() - off)));
      EXPECT_EQ(out, expected) << "rate " << rate << " step " << step;
    }
    KeccakSponge blocks(rate, 0x1f);
    blocks.absorb(in);
    // Five blocks are 840 or 680 bytes while the expected output has 700, so the comparison below
    // stops at 600, which both buffers hold at either rate.
    std::vector<uint8_t> out(5 * rate);
    blocks.squeeze_blocks(out.data(), 5);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 600, expected.begin()));
  }
}

// The baseline build of the permutation equals the one chosen for this CPU.
TEST(Keccak, BaselinePermutationMatchesDispatched) {
  std::array<uint64_t, 25> a{};
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = 0x0123456789abcdefULL * (i + 3) ^ (i << 52);
  // Both builds start from the same state and then run on their own output, so a difference in one
  // permutation carries into the next; the assertion stops at the first.
  std::array<uint64_t, 25> b = a;
  for (int round = 0; round < 3; ++round) {
    keccak_f1600(a);
    keccak_detail::keccak_f1600_baseline(b);
    ASSERT_EQ(a, b) << "after " << round + 1 << " permutations";
  }
}

// The four-way permutation, portable and AVX2 (where the CPU has it), equals four single
// permutations of the same states.
TEST(Keccak, FourWayPermutationMatchesSingle) {
  // Lane i of state j lies at index 4 * i + j, so lane 2 of state 3 is element 11. The copy into
  // singles and the check below both rely on this layout.
  KeccakStateX4 x4{};
  for (size_t k = 0; k < x4.size(); ++k)
    x4[k] = 0x9e3779b97f4a7c15ULL * (k + 1) ^ (k << 40);
  std::array<std::array<uint64_t, 25>, 4> singles{};
  for (size_t j = 0; j < 4; ++j)
    for (size_t i = 0; i < 25; ++i)
      singles[j][i] = x4[4 * i + j];
  // Two permutations in place, matching the two in check; the second starts from a state that the
  // first has mixed.
  for (auto& st : singles) {
    keccak_f1600(st);
    keccak_f1600(st);
  }
  auto check = [&](void (*permute)(KeccakStateX4&), const char* name) {
    // Works on a copy, so the portable and AVX2 runs start from the same x4.
    KeccakStateX4 s = x4;
    permute(s);
    permute(s);
    for (size_t j = 0; j < 4; ++j)
      for (size_t i = 0; i < 25; ++i)
        ASSERT_EQ(s[4 * i + j], singles[j][i]) << name << " state " << j << " lane " << i;
  };
  check(keccak_detail::keccak_f1600_x4_portable, "portable");
  // Asked before the call because AVX2 instructions fault on a CPU that lacks them.
  if (keccak_detail::keccak_x4_avx2_available())
    check(keccak_detail::keccak_f1600_x4_avx2, "avx2");
  else
    GTEST_LOG_(INFO) << "no AVX2 on this CPU: only the portable four-way path was checked";
}

// Each stream of the four-way sponge equals the single sponge over the same input, on both
// permutations, for inputs around the block boundaries and output of several blocks; a
// dropped stream leaves the others unchanged.
TEST(Keccak, FourWaySpongeMatchesSingle) {
  // Turns AVX2 back on when the test is left by any path, so that later tests don't inherit the
  // portable setting. It sets true and does not remember an earlier value.
  struct Restore {
    ~Restore() { keccak_detail::use_keccak_x4_avx2(true); }
  } restore;
  for (bool avx2 : {false, true}) {
    keccak_detail::use_keccak_x4_avx2(avx2);
    for (auto [rate, domain] :
         {std::pair<size_t, uint8_t>{kShake128Rate, 0x1f}, {kShake256Rate, 0x1f}, {72, 0x06}}) {
      // A length of rate - 1 leaves one byte for all the padding, a length equal to the rate puts
      // the padding in a block of its own, and 3 * rate + 5 absorbs whole blocks before a short
      // tail.
      for (size_t n : {size_t{0}, size_t{33}, size_t{34}, rate - 1, rate, rate + 1, 3 * rate + 5}) {
        std::array<std::vector<uint8_t>, 4> in;
        for (size_t j = 0; j < 4; ++j) {
          in[j].resize(n);
          for (size_t k = 0; k < n; ++k)
            in[j][k] = static_cast<uint8_t>(k * 13 + j * 101 + 1);
        }
        constexpr size_t kBlocks = 3;
        std::array<std::vector<uint8_t>, 4> out;
        for (auto& o : out)
          o.assign(kBlocks * rate, 0);
        KeccakSpongeX4 x4(rate, domain);
        x4.absorb_final({in[0].data(), in[1].data(), in[2].data(), in[3].data()}, n);
        // The first call takes one block from all four streams. The second goes on from there with
        // pointers moved on by one rate, and its null pointer drops stream 1.
        x4.squeeze_blocks({out[0].data(), out[1].data(), out[2].data(), out[3].data()}, 1);
        x4.squeeze_blocks(
            {out[0].data() + rate, nullptr, out[2].data() + rate, out[3].data() + rate},
            kBlocks - 1);
        for (size_t j = 0; j < 4; ++j) {
          KeccakSponge one(rate, domain);
          one.absorb(in[j]);
          std::vector<uint8_t> expected(kBlocks * rate);
          one.squeeze(expected);
          // Stream 1 received only its first block, and the rest of its buffer still holds the
          // zeros from assign, so just that block is compared.
          const size_t compared = j == 1 ? rate : expected.size();
          EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + static_cast<long>(compared),
                                 out[j].begin()))
              << (avx2 ? "avx2" : "portable") << " rate " << rate << " length " << n << " stream "
              << j;
        }
      }
    }
  }
}

// Streams of different lengths (with the same number of whole blocks) and domain bytes run
// together, as SHA3-256 of an encapsulation key beside SHAKE256 of a ciphertext.
TEST(Keccak, FourWaySpongeMixedLengthsAndDomains) {
  struct Restore {
    ~Restore() { keccak_detail::use_keccak_x4_avx2(true); }
  } restore;
  std::vector<uint8_t> data(1300);
  for (size_t k = 0; k < data.size(); ++k)
    data[k] = static_cast<uint8_t>(k * 7 + 3);
  // At a rate of 136 each length has 8 whole blocks (1088 bytes), which the joint run needs. The
  // tails are 96, 32, 0 and 135 bytes, so one stream pads an otherwise empty block and one has a
  // single byte left for padding.
  const std::array<size_t, 4> lengths{1184, 1120, 1088, 1223};
  const std::array<uint8_t, 4> domains{0x06, 0x1f, 0x1f, 0x06};
  for (bool avx2 : {false, true}) {
    keccak_detail::use_keccak_x4_avx2(avx2);
    std::array<std::span<const uint8_t>, 4> in;
    for (size_t j = 0; j < 4; ++j)
      in[j] = std::span<const uint8_t>(data).first(lengths[j]);
    std::array<std::array<uint8_t, kShake256Rate>, 4> out{};
    // The constructor takes 0x06, yet streams 1 and 2 must come out as with 0x1f: the domain bytes
    // given to absorb_final are the ones that count.
    KeccakSpongeX4 x4(kShake256Rate, 0x06);
    x4.absorb_final(in, domains);
    x4.squeeze_blocks({out[0].data(), out[1].data(), out[2].data(), out[3].data()}, 1);
    for (size_t j = 0; j < 4; ++j) {
      KeccakSponge one(kShake256Rate, domains[j]);
      one.absorb(in[j]);
      std::array<uint8_t, kShake256Rate> expected{};
      one.squeeze(expected);
      EXPECT_EQ(out[j], expected) << (avx2 ? "avx2" : "portable") << " stream " << j;
    }
  }
  std::array<uint8_t, 32> h{};
  sha3_256(std::span<const uint8_t>(data).first(1184), h);
  KeccakSpongeX4 x4(kShake256Rate, 0x06);
  const std::span<const uint8_t> ek = std::span<const uint8_t>(data).first(1184);
  x4.absorb_final({ek, ek, ek, ek}, {0x06, 0x06, 0x06, 0x06});
  std::array<uint8_t, kShake256Rate> block{};
  // Three streams are dropped from the first squeeze on. A SHA3-256 digest is the first 32 bytes
  // of the block, so only those are compared.
  x4.squeeze_blocks({block.data(), nullptr, nullptr, nullptr}, 1);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), block.begin()));
}

}  // namespace
}  // namespace tarnel::crypto
