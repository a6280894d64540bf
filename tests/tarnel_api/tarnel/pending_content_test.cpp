// Pending small files' bytes copied into shared blocks: each copy is its own, whatever the
// caller does with its buffer afterwards and whichever of a block's files goes first.
#include "tarnel_api/tarnel/pending_content.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tarnel::engine {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 31 + i / 7);
  return v;
}

bool same(const PendingBytes& bytes, const std::vector<uint8_t>& want) {
  return std::vector<uint8_t>(bytes.span().begin(), bytes.span().end()) == want;
}

TEST(PendingBlocks, CopiesFillABlockAndThenStartTheNext) {
  constexpr size_t kBlock = PendingBlocks::kBlockBytes;
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    bool last_shares_the_first_block;
  };
  const Case cases[] = {
      {"two files filling a block exactly", {kBlock / 2, kBlock / 2}, true},
      {"one byte more than the block holds", {kBlock / 2, kBlock / 2 - 1, 2}, false},
      {"a small file after a full block", {kBlock / 2, kBlock / 2, 1}, false},
      {"many small files", {1, 4095, 4096, 65536, 10}, true},
  };
  for (const Case& c : cases) {
    PendingBlocks blocks;
    std::vector<std::shared_ptr<const PendingBytes>> copies;
    std::vector<std::vector<uint8_t>> wanted;
    // One caller buffer, reused and overwritten for every file, as a reading host does.
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      wanted.push_back(pattern(c.sizes[i], static_cast<uint8_t>(i + 1)));
      buffer = wanted.back();
      copies.push_back(blocks.copy(buffer));
      std::fill(buffer.begin(), buffer.end(), uint8_t{0xEE});
    }
    for (size_t i = 0; i < copies.size(); ++i)
      EXPECT_TRUE(same(*copies[i], wanted[i])) << c.what << ", file " << i;
    const uint8_t* first = copies.front()->data();
    const uint8_t* last = copies.back()->data();
    const bool shares = last >= first && last < first + kBlock;
    EXPECT_EQ(shares, c.last_shares_the_first_block) << c.what;
  }
}

// A closed block takes no more files: the next copy starts a block of its own (a spare one
// when there is one), and the files of the closed block keep their bytes.
TEST(PendingBlocks, AClosedBlockTakesNoMoreFiles) {
  PendingBlocks blocks;
  auto first = blocks.copy(pattern(1000, 1));
  auto second = blocks.copy(pattern(2000, 2));
  EXPECT_EQ(second->data(), first->data() + 1000);
  blocks.close_block();
  auto third = blocks.copy(pattern(3000, 3));
  EXPECT_NE(third->data(), second->data() + 2000);
  auto fourth = blocks.copy(pattern(10, 4));
  EXPECT_EQ(fourth->data(), third->data() + 3000);
  // A block whose files are all gone comes back as a spare, and a block closed next is
  // followed by that spare.
  first.reset();
  second.reset();
  EXPECT_EQ(blocks.spare_blocks(), 1u);
  blocks.close_block();
  auto fifth = blocks.copy(pattern(500, 5));
  EXPECT_EQ(blocks.spare_blocks(), 0u);
  EXPECT_TRUE(same(*third, pattern(3000, 3)));
  EXPECT_TRUE(same(*fourth, pattern(10, 4)));
  EXPECT_TRUE(same(*fifth, pattern(500, 5)));
  // Closing with no block in use changes nothing.
  PendingBlocks unused;
  unused.close_block();
  EXPECT_TRUE(same(*unused.copy(pattern(7, 6)), pattern(7, 6)));
}

TEST(PendingBlocks, EachCopyOutlivesTheCursorAndItsNeighbours) {
  std::shared_ptr<const PendingBytes> kept;
  const auto wanted = pattern(70000, 9);
  {
    PendingBlocks blocks;
    auto before = blocks.copy(pattern(1000, 1));
    kept = blocks.copy(wanted);
    auto after = blocks.copy(pattern(5000, 2));
    blocks.release();
    before.reset();
    after.reset();
    // A file added after the release starts a block of its own.
    auto fresh = blocks.copy(pattern(10, 3));
    EXPECT_TRUE(fresh->data() < kept->data() || fresh->data() >= kept->data() + (2u << 20));
  }
  EXPECT_TRUE(same(*kept, wanted));
}

TEST(PendingBlocks, EmptyAndLargestSmallFiles) {
  PendingBlocks blocks;
  auto empty = blocks.copy({});
  EXPECT_EQ(empty->size(), 0u);
  const auto largest = pattern(PendingBlocks::kMaxSharedFile, 5);
  auto copy = blocks.copy(largest);
  EXPECT_TRUE(same(*copy, largest));
  // Above the limit a file gets a buffer of its own.
  const auto above = pattern(PendingBlocks::kMaxSharedFile + 1, 6);
  auto alone = blocks.copy(above);
  EXPECT_TRUE(same(*alone, above));
  auto next = blocks.copy(pattern(100, 7));
  EXPECT_EQ(next->data(), copy->data() + copy->size());
}

TEST(PendingBlocks, ABlockWhoseFilesAreGoneIsKeptForTheNextFiles) {
  constexpr size_t kHalf = PendingBlocks::kBlockBytes / 2;
  PendingBlocks blocks;
  auto a = blocks.copy(pattern(kHalf, 1));
  auto b = blocks.copy(pattern(kHalf, 2));
  const uint8_t* first_block = a->data();
  auto c = blocks.copy(pattern(10, 3));  // the first block is full: a second one is in use
  EXPECT_EQ(blocks.spare_blocks(), 0u);
  a.reset();
  EXPECT_EQ(blocks.spare_blocks(), 0u);  // b still holds it
  b.reset();
  EXPECT_EQ(blocks.spare_blocks(), 1u);
  // Once the second block is full, the kept one is used again, holding only the new bytes.
  auto d = blocks.copy(pattern(kHalf, 4));
  auto d2 = blocks.copy(pattern(kHalf - 10, 6));
  EXPECT_EQ(blocks.spare_blocks(), 1u);
  const auto e_bytes = pattern(kHalf, 5);
  auto e = blocks.copy(e_bytes);
  EXPECT_EQ(e->data(), first_block);
  EXPECT_EQ(blocks.spare_blocks(), 0u);
  EXPECT_TRUE(same(*e, e_bytes));
  EXPECT_TRUE(same(*c, pattern(10, 3)));
  EXPECT_TRUE(same(*d, pattern(kHalf, 4)));
  EXPECT_TRUE(same(*d2, pattern(kHalf - 10, 6)));
  // A release drops the kept blocks; blocks coming back after the cursor is gone are freed.
  c.reset();
  d.reset();
  d2.reset();
  blocks.release();
  EXPECT_EQ(blocks.spare_blocks(), 0u);
}

TEST(PendingBlocks, NoMoreThanTheLimitIsKept) {
  PendingBlocks blocks;
  std::vector<std::shared_ptr<const PendingBytes>> held;
  for (size_t i = 0; i < 2 * (PendingBlocks::kMaxSpareBlocks + 4); ++i)
    held.push_back(blocks.copy(pattern(PendingBlocks::kBlockBytes / 2, static_cast<uint8_t>(i))));
  held.push_back(blocks.copy(pattern(1, 0)));  // moves the cursor off the last full block
  held.clear();
  EXPECT_EQ(blocks.spare_blocks(), PendingBlocks::kMaxSpareBlocks);
}

}  // namespace
}  // namespace tarnel::engine
