/*
 * Checks how an arena divides its region into slots and hands them out: count and stride per slot
 * size, the order of fresh and freed slots, the full state, and the bounds on page numbers. Each
 * test creates its own arena, so nothing carries over between them.
 */
#include "page_api/arena.h"

#include <gtest/gtest.h>

namespace tarnel::page_api {
namespace {

TEST(Arena, SlotCountsOfAChunkBySizeClass) {
  struct Case {
    uint64_t slot_size;
    uint64_t slots;
  } cases[] = {{64, 682},  {128, 409}, {256, 227}, {512, 120}, {1024, 62}, {2048, 31},
               {4096, 15}, {8192, 7},  {12288, 5}, {16384, 3}, {32768, 1}};
  for (const auto& c : cases) {
    auto arena = Arena::create(c.slot_size, kAllocationChunkBytes);
    ASSERT_TRUE(arena);
    EXPECT_EQ(arena->slot_count(), c.slots) << c.slot_size;
    // A slot takes 32 bytes beyond its data: 64 becomes a stride of 96, and 682 such slots fill
    // 65472 bytes.
    EXPECT_EQ(arena->stride(), c.slot_size + 32);
  }
  auto big = Arena::create(65536, 65536 + 32);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->slot_count(), 1u);
}

TEST(Arena, SlotsGoOutLowestFirstAndFreedSlotsComeBackLastInFirstOut) {
  auto arena = Arena::create(64, kAllocationChunkBytes);
  ASSERT_TRUE(arena);
  for (uint64_t expected = 0; expected < 6; ++expected)
    EXPECT_EQ(arena->take_slot(), expected);
  arena->free(5);
  arena->free(3);
  // Freed slots go first, latest first; only when they are used up do fresh ones continue, at 6.
  EXPECT_EQ(arena->take_slot(), 3u);
  EXPECT_EQ(arena->take_slot(), 5u);
  EXPECT_EQ(arena->take_slot(), 6u);
}

TEST(Arena, FullArenaHasNoSlot) {
  auto arena = Arena::create(32768, kAllocationChunkBytes);
  ASSERT_TRUE(arena);
  EXPECT_EQ(arena->take_slot(), 0u);
  EXPECT_FALSE(arena->has_free_slot());
  EXPECT_EQ(arena->take_slot(), std::nullopt);
}

TEST(Arena, PageIndexOutsideTheRegionIsProtectionFailed) {
  auto arena = Arena::create(64, kAllocationChunkBytes);
  ASSERT_TRUE(arena);
  const uint64_t pages = arena->region().len() / page_size();
  EXPECT_TRUE(arena->protect_page(pages - 1, true));
  EXPECT_TRUE(arena->close_page(pages - 1));
  for (uint64_t page : {pages, pages + 1}) {
    auto r = arena->protect_page(page, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::ProtectionFailed);
  }
  // The byte offset of this page does not fit in 64 bits, which has an error of its own.
  auto overflow = arena->protect_page(UINT64_MAX, true);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), Error::CapacityOverflow);
}

}  // namespace
}  // namespace tarnel::page_api
