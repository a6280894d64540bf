#include "crypto/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tarnel::crypto {
namespace {

// Requests past the entropy source's 256-byte limit are split, and filled to the last byte.
TEST(Random, FillsBuffersOfAnyLength) {
  EXPECT_TRUE(fill_random({}).has_value());
  for (size_t length : {size_t{1}, size_t{256}, size_t{257}, size_t{4096 + 3}}) {
    std::vector<uint8_t> a(length, 0), b(length, 0);
    ASSERT_TRUE(fill_random(a).has_value());
    ASSERT_TRUE(fill_random(b).has_value());
    if (length >= 16) {
      EXPECT_NE(a, b);
      // The last 16 bytes are filled too (all-zero odds 2^-128).
      EXPECT_FALSE(std::all_of(a.end() - 16, a.end(), [](uint8_t x) { return x == 0; }));
    }
  }
}

}  // namespace
}  // namespace tarnel::crypto
