// Damaged bytes anywhere in a container: opening either refuses with an error or shows exactly
// one of the container's commits, every file that reads gives exactly that commit's bytes, and
// a commit made on top of what opened keeps every byte that read before it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "support/damaged_image.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using test_support::check_damaged_image;
using test_support::damage_fixture;

std::vector<uint8_t> flipped(const std::vector<uint8_t>& image, size_t at, uint8_t mask) {
  auto copy = image;
  copy[at] ^= mask;
  return copy;
}

TEST(Corruption, TheFixtureReopensAsItsNewestCommit) {
  const auto& f = damage_fixture();
  ASSERT_GT(f.structures.size(), 8u);
  EXPECT_NE(f.first, f.second);
  EXPECT_EQ(f.first_variables.error, "");
  EXPECT_EQ(f.second_variables.error, "");
  EXPECT_EQ(f.second_variables.values.size(), 5u);
  EXPECT_NE(f.first_variables, f.second_variables);
  EXPECT_EQ(f.first_forms.error, "");
  EXPECT_EQ(f.second_forms.error, "");
  EXPECT_EQ(f.second_forms.definitions.size(), 2u);
  EXPECT_EQ(f.second_forms.records.size(), 3u);
  EXPECT_NE(f.first_forms, f.second_forms);
  EXPECT_EQ(check_damaged_image(f.image), "");
}

// Every byte of the file header; in each page a byte of every header field, the first body
// byte and the last bytes (the seal); one bit at a time.
TEST(Corruption, DamagedHeadersAndPageBoundariesNeverShowWrongState) {
  const auto& f = damage_fixture();
  std::set<size_t> positions;
  for (size_t i = 0; i < file_format::kFileHeaderSize; ++i)
    positions.insert(i);
  for (size_t p = 0; p < f.structures.size(); ++p) {
    const uint64_t start = f.structures[p];
    const uint64_t end = p + 1 < f.structures.size() ? f.structures[p + 1] : f.image.size();
    for (uint64_t d : {0u, 7u, 8u, 11u, 12u, 16u, 24u, 32u, 44u, 47u, 48u, 64u, 95u, 96u})
      if (start + d < end) positions.insert(start + d);
    positions.insert(end - 1);
    positions.insert(end - 16);
  }
  for (size_t at : positions) {
    const uint8_t mask = static_cast<uint8_t>(1u << (at % 8));
    EXPECT_EQ(check_damaged_image(flipped(f.image, at, mask)), "") << "bit flip at byte " << at;
  }
}

// Bytes all over the image, a fixed random sample, each changed by a random value.
TEST(Corruption, DamagedBytesAnywhereNeverShowWrongState) {
  const auto& f = damage_fixture();
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 400; ++i) {
    const size_t at = rng() % f.image.size();
    const uint8_t mask = static_cast<uint8_t>(rng() % 255 + 1);
    EXPECT_EQ(check_damaged_image(flipped(f.image, at, mask)), "")
        << "byte " << at << " ^ " << int(mask);
  }
}

// A container cut short anywhere, with its header intact or damaged, and one with garbage
// appended.
TEST(Corruption, TruncatedOrExtendedImagesNeverShowWrongState) {
  const auto& f = damage_fixture();
  std::set<size_t> cuts{0, 1, 95, 96, 97, f.image.size() - 1};
  for (uint64_t p : f.structures) {
    cuts.insert(p);
    cuts.insert(p + 1);
    cuts.insert(p + file_format::kPageHeaderSize);
  }
  for (size_t n = 100; n < f.image.size(); n += 4093)
    cuts.insert(n);
  for (size_t n : cuts) {
    if (n >= f.image.size()) continue;
    std::vector<uint8_t> cut(f.image.begin(), f.image.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(check_damaged_image(cut), "") << "cut at " << n;
    // Without the header, the key directory is found by scanning and the commits must be.
    if (n > 0) cut[0] ^= 0x2f;
    EXPECT_EQ(check_damaged_image(std::move(cut)), "") << "cut at " << n << ", header damaged";
  }
  std::mt19937 rng(7);
  for (size_t extra : {1u, 4096u, 70000u}) {
    auto longer = f.image;
    for (size_t i = 0; i < extra; ++i)
      longer.push_back(static_cast<uint8_t>(rng()));
    EXPECT_EQ(check_damaged_image(std::move(longer)), "") << extra << " bytes appended";
  }
}

}  // namespace
}  // namespace tarnel::engine
