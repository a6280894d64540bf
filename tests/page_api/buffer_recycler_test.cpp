#include "page_api/buffer_recycler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "page_api/zeroizing_buffer.h"

namespace tarnel::page_api {
namespace {

namespace recycler = buffer_recycler;

bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

class BufferRecycler : public ::testing::Test {
 protected:
  void SetUp() override { recycler::release_all(); }
  void TearDown() override { recycler::release_all(); }
};

// A large buffer's block serves the next buffer of its size, and comes back holding none of
// the bytes it held before.
TEST_F(BufferRecycler, ReusesReleasedBlocksWiped) {
  const uint8_t* first = nullptr;
  for (size_t n : {size_t{100} << 10, size_t{3} << 20}) {
    SCOPED_TRACE(n);
    {
      auto secret = ZeroizingBuffer::uninitialized(n);
      std::fill(secret.data(), secret.data() + n, uint8_t{0xA5});
      first = secret.data();
    }
    EXPECT_GE(recycler::kept_bytes(), n);
    auto next = ZeroizingBuffer::uninitialized(n);
    EXPECT_EQ(next.data(), first);
    EXPECT_TRUE(all_zero(next.span()));
  }
}

TEST_F(BufferRecycler, KeepsOnlyFittingBlocksWithinItsBudget) {
  { auto large = ZeroizingBuffer::uninitialized(size_t{4} << 20); }
  // A block more than twice the request is not spent on it.
  auto small = ZeroizingBuffer::uninitialized(size_t{1} << 20);
  EXPECT_EQ(recycler::kept_bytes(), size_t{4} << 20);

  // Releasing far more than the budget keeps at most the budget, and no block above the
  // largest kept size is kept at all.
  {
    std::vector<ZeroizingBuffer> many;
    for (int i = 0; i < 40; ++i)
      many.push_back(ZeroizingBuffer::uninitialized(size_t{2} << 20));
    many.push_back(ZeroizingBuffer::uninitialized(recycler::kMaxRecycled + 1));
  }
  EXPECT_LE(recycler::kept_bytes(), recycler::kBudget);
  EXPECT_GT(recycler::kept_bytes(), 0u);

  // Small buffers never pass through the recycler.
  recycler::release_all();
  { ZeroizingBuffer tiny(std::vector<uint8_t>(1000, 7)); }
  EXPECT_EQ(recycler::kept_bytes(), 0u);
}

// A block of 1 to 2 MiB is a whole huge page, aligned to one, so that the kernel can back it
// with a single page; larger blocks start at such a boundary too. A released block of that
// size serves the next request of 1 to 2 MiB.
TEST_F(BufferRecycler, BlocksOfAMebibyteAndMoreStartAtAHugePage) {
  constexpr size_t kHuge = size_t{2} << 20;
  struct Case {
    size_t request;
    size_t capacity;
  };
  const Case cases[] = {{size_t{1} << 20, kHuge},
                        {(size_t{3} << 19) + 1, kHuge},
                        {kHuge, kHuge},
                        {kHuge + 1, kHuge + (size_t{64} << 10)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    recycler::release_all();
    size_t capacity = 0;
    uint8_t* block = recycler::take(c.request, capacity);
    EXPECT_EQ(capacity, c.capacity);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHuge, 0u);
    std::fill(block, block + capacity, uint8_t{0});
    recycler::give(block, capacity);
  }
  recycler::release_all();
  const uint8_t* first = nullptr;
  {
    auto a = ZeroizingBuffer::uninitialized((size_t{1} << 20) + 5);
    first = a.data();
  }
  auto b = ZeroizingBuffer::uninitialized(kHuge - 1000);
  EXPECT_EQ(b.data(), first);
  EXPECT_EQ(b.capacity(), kHuge);
}

// A request just under 1 MiB is rounded up to 1 MiB and so gets a whole huge page too: that
// block, once released, serves the next request of its size instead of a fresh mapping each.
TEST_F(BufferRecycler, AHugePageGivenToARequestServesItsSizeAgain) {
  for (size_t n : {size_t{1000000}, (size_t{1} << 20) - 1}) {
    SCOPED_TRACE(n);
    recycler::release_all();
    const uint8_t* first = nullptr;
    {
      auto a = ZeroizingBuffer::uninitialized(n);
      first = a.data();
      EXPECT_EQ(a.capacity(), size_t{2} << 20);
    }
    auto b = ZeroizingBuffer::uninitialized(n);
    EXPECT_EQ(b.data(), first);
  }
}

// Growing a buffer moves its bytes into a new block and wipes the block it left; shortening
// one wipes what it cut off, so a released block holds nothing of what was written to it.
TEST_F(BufferRecycler, GrowthKeepsContentAndWipesTheOldBlock) {
  ZeroizingBuffer grown(std::vector<uint8_t>(size_t{70} << 10, 0x3C));
  const uint8_t* old = grown.data();
  grown.append(std::vector<uint8_t>(size_t{200} << 10, 0x3C));
  EXPECT_EQ(grown.size(), size_t{270} << 10);
  EXPECT_TRUE(
      std::all_of(grown.span().begin(), grown.span().end(), [](uint8_t b) { return b == 0x3C; }));
  auto reuse = ZeroizingBuffer::uninitialized(size_t{70} << 10);
  EXPECT_EQ(reuse.data(), old);
  EXPECT_TRUE(all_zero(reuse.span()));

  const uint8_t* shortened = nullptr;
  {
    ZeroizingBuffer b(std::vector<uint8_t>(size_t{300} << 10, 0x77));
    b.resize(10);
    shortened = b.data();
  }
  auto again = ZeroizingBuffer::uninitialized(size_t{300} << 10);
  EXPECT_EQ(again.data(), shortened);
  EXPECT_TRUE(all_zero(again.span()));
}

}  // namespace
}  // namespace tarnel::page_api
