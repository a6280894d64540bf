#include "crypto/keccak.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::crypto {
namespace {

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
  std::vector<uint8_t> in(1000);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<uint8_t>(i * 31 + 7);
  for (size_t rate : {kShake128Rate, kShake256Rate}) {
    std::vector<uint8_t> expected(700);
    KeccakSponge one(rate, 0x1f);
    one.absorb(in);
    one.squeeze(expected);
    for (size_t step : {1u, 7u, 135u, 136u, 168u, 169u, 500u}) {
      KeccakSponge s(rate, 0x1f);
      for (size_t off = 0; off < in.size(); off += step)
        s.absorb(std::span(in).subspan(off, std::min(step, in.size() - off)));
      std::vector<uint8_t> out(700);
      for (size_t off = 0; off < out.size(); off += step)
        s.squeeze(std::span(out).subspan(off, std::min(step, out.size() - off)));
      EXPECT_EQ(out, expected) << "rate " << rate << " step " << step;
    }
    KeccakSponge blocks(rate, 0x1f);
    blocks.absorb(in);
    std::vector<uint8_t> out(5 * rate);
    blocks.squeeze_blocks(out.data(), 5);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 600, expected.begin()));
  }
}

}  // namespace
}  // namespace tarnel::crypto
