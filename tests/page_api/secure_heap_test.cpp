/*
 * Checks the slot heap by comparing handle fields, bytes read through the heap's own calls, and
 * raw arena bytes read past them. A slot holds a 16-byte front canary, the data of one size class
 * and a 16-byte back canary, so a handle's offset points 16 bytes into its slot. Handles are plain
 * values that can be copied, kept after a free or altered, which is how the stale and forged ones
 * are made. The tests that use a heap build their own, so arena, slot and generation numbers start
 * afresh and can be written as constants.
 */
#include "page_api/secure_heap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "heap_test_support.h"
#include "page_api/canary.h"

namespace tarnel::page_api {
namespace {

using testing::flip_byte;

// Reads through with_mut_slice, so the handle and its canaries are checked on the way. A refused
// read is recorded as a failure but does not stop the test.
std::vector<uint8_t> read_back(SecureHeap& heap, const SecureAllocation& a, uint64_t len) {
  std::vector<uint8_t> out;
  auto body = [&](std::span<uint8_t> b) { out.assign(b.begin(), b.end()); };
  EXPECT_TRUE(heap.with_mut_slice(a, len, MutableBytesFn(body)));
  return out;
}

// Up to 4096 the class is the next power of two, at least 64; above that it is the next whole
// number of pages. With 4096-byte pages 4097 gives (4097 + 4095) / 4096 * 4096 = 8192, while 3 * p
// stays as it is although it is no power of two.
TEST(SecureHeap, SizeClasses) {
  const uint64_t p = page_size();
  struct Case {
    uint64_t size;
    uint64_t cls;
  } cases[] = {
      {0, 64},        {1, 64},         {64, 64},     {65, 128},    {128, 128},
      {129, 256},     {1000, 1024},    {2049, 4096}, {4096, 4096}, {4097, (4097 + p - 1) / p * p},
      {3 * p, 3 * p}, {131072, 131072}};
  for (const auto& c : cases)
    EXPECT_EQ(size_class_for(c.size), c.cls) << c.size;
  // Rounding this size up to a page would wrap round to 0, so it has to be refused instead.
  EXPECT_EQ(size_class_for(UINT64_MAX), std::unexpected(Error::CapacityOverflow));
}

TEST(SecureHeap, FirstAllocationOfAClassTakesSlotZeroOfANewArena) {
  SecureHeap heap;
  auto a = heap.allocate(10);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->arena, 0u);
  EXPECT_EQ(a->slot, 0u);
  EXPECT_EQ(a->generation, 1u);
  EXPECT_EQ(a->offset, 16u);
  EXPECT_EQ(a->size_class, 64u);
  // An arena serves a single class: 100 bytes need class 128, which opens arena 1 although arena 0
  // still has free slots.
  auto b = heap.allocate(100);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->arena, 1u);
  EXPECT_EQ(b->size_class, 128u);
  auto c = heap.allocate(64);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->arena, 0u);
  EXPECT_EQ(c->slot, 1u);
  // A slot of class 64 spans 16 + 64 + 16 = 96 bytes, so the data of slot 1 starts at 112.
  EXPECT_EQ(c->offset, 96u + 16u);
  EXPECT_EQ(read_back(heap, *c, 64), std::vector<uint8_t>(64, 0));
}

// SplitMix64's output function, written out here so that the expected canaries do not come
// from the code under test.
uint64_t reference_splitmix64(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

TEST(SecureHeap, CanariesFollowTheDerivation) {
  // Published first outputs of the SplitMix64 reference generator.
  EXPECT_EQ(splitmix64(0), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(splitmix64(1234567), 6457827717110365317ULL);
  EXPECT_EQ(reference_splitmix64(0), 0xe220a8397b1dcdafULL);

  // Arena 1, slot 2, generation 2, class 64: every term of the derivation is non-zero.
  SecureHeap heap;
  ASSERT_TRUE(heap.allocate(100));  // arena 0 serves class 128
  PageResult<SecureAllocation> third;
  // These take slots 0, 1 and 2 of arena 1. Freeing the last and allocating again gives slot 2
  // with its generation raised from 1 to 2.
  for (int i = 0; i < 3; ++i)
    third = heap.allocate(1);
  ASSERT_TRUE(third);
  ASSERT_TRUE(heap.free(*third));
  auto a = heap.allocate(1);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->arena, 1u);
  ASSERT_EQ(a->slot, 2u);
  ASSERT_EQ(a->generation, 2u);

  // The arena is shifted by 48 bits and the slot by 24; generation and class share the low bits,
  // here 2 ^ 64 = 66. The seed is read at run time, so the expected words cannot be constants.
  const uint64_t identity = canary_seed() ^ (uint64_t{1} << 48) ^ (uint64_t{2} << 24) ^ 2 ^ 64;
  // The domain constants keep the front and back canaries of one slot different. The second word
  // of a pair is the first one put through the mixer again.
  const uint64_t front_w1 = reference_splitmix64(identity ^ kFrontCanaryDomain);
  const uint64_t back_w1 = reference_splitmix64(identity ^ kBackCanaryDomain);
  const uint64_t expected[4] = {front_w1, reference_splitmix64(front_w1), back_w1,
                                reference_splitmix64(back_w1)};
  const auto front = testing::raw_bytes(heap, 1, a->offset - 16, 16);
  const auto back = testing::raw_bytes(heap, 1, a->offset + 64, 16);
  uint64_t stored[4];
  std::memcpy(stored, front.data(), 16);
  std::memcpy(stored + 2, back.data(), 16);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(stored[i], expected[i]) << "canary word " << i;

  const Canary derived = expected_canary(1, 2, 2, 64, false);
  EXPECT_EQ(derived.w1, front_w1);
  EXPECT_EQ(derived.w2, expected[1]);
}

TEST(SecureHeap, FreeZeroesTheDataAndBothCanaries) {
  for (uint64_t size : {uint64_t{64}, uint64_t{4096}}) {
    SecureHeap heap;
    auto a = heap.allocate(size);
    ASSERT_TRUE(a);
    ASSERT_TRUE(heap.write(*a, 0, std::vector<uint8_t>(size, 0xC5)));
    ASSERT_TRUE(heap.free(*a));
    // The front canary, the whole size class and the back canary.
    EXPECT_EQ(testing::raw_bytes(heap, a->arena, a->offset - 16, size + 32),
              std::vector<uint8_t>(size + 32, 0))
        << size;
  }
}

TEST(SecureHeap, WriteZeroAndCopyStayInsideTheSizeClass) {
  SecureHeap heap;
  auto a = heap.allocate(64);
  auto b = heap.allocate(64);
  ASSERT_TRUE(a && b);
  const std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8};
  // 56 + 8 = 64 ends exactly at the class end and is allowed; one byte further ends at 65 and is
  // not.
  ASSERT_TRUE(heap.write(*a, 56, bytes));
  auto past = heap.write(*a, 57, bytes);
  EXPECT_EQ(past, std::unexpected(Error::CapacityOverflow));
  // UINT64_MAX + 8 wraps to 7, which a plain sum compared with 64 would accept.
  EXPECT_EQ(heap.write(*a, UINT64_MAX, bytes), std::unexpected(Error::CapacityOverflow));
  // 60 + 5 = 65 is one byte too many. For a copy the limit holds for source and destination
  // separately, hence both orders.
  EXPECT_EQ(heap.zero_range(*a, 60, 5), std::unexpected(Error::CapacityOverflow));
  EXPECT_EQ(heap.copy_range(*a, 60, *b, 0, 5), std::unexpected(Error::CapacityOverflow));
  EXPECT_EQ(heap.copy_range(*a, 0, *b, 60, 5), std::unexpected(Error::CapacityOverflow));
  auto after = read_back(heap, *a, 64);
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 56, after.end()), bytes);

  ASSERT_TRUE(heap.copy_range(*a, 56, *b, 0, 8));
  ASSERT_TRUE(heap.zero_range(*b, 2, 3));
  const std::vector<uint8_t> expected{1, 2, 0, 0, 0, 6, 7, 8};
  EXPECT_EQ(read_back(heap, *b, 8), expected);
  auto noop = [](std::span<uint8_t>) {};
  EXPECT_EQ(heap.with_mut_slice(*b, 65, MutableBytesFn(noop)),
            std::unexpected(Error::CapacityOverflow));
}

TEST(SecureHeap, CloneTakesTheClassOfTheLength) {
  SecureHeap heap;
  auto big = heap.allocate(4096);
  ASSERT_TRUE(big);
  const std::vector<uint8_t> bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  ASSERT_TRUE(heap.write(*big, 0, bytes));
  // The clone is sized by the 10 bytes asked for, not by its source.
  auto copy = heap.clone_allocation(*big, 10);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size_class, 64u);
  EXPECT_EQ(read_back(heap, *copy, 10), bytes);
  EXPECT_EQ(heap.clone_allocation(*big, 4097), std::unexpected(Error::CapacityOverflow));
}

TEST(SecureHeap, CloneRangesCutsOneAllocationIntoCopiesOfTheirOwnClass) {
  SecureHeap heap;
  auto big = heap.allocate(3 * 4096);
  ASSERT_TRUE(big);
  std::vector<uint8_t> bytes(3 * 4096);
  // Multiplying by the odd 7 makes the pattern repeat only after 256 bytes, so a copy taken from a
  // slightly wrong offset would not match.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_TRUE(heap.write(*big, 0, bytes));
  // Across page boundaries, overlapping, empty and at the very end.
  const std::vector<ByteRange> ranges{{4090, 12}, {0, 64}, {10, 100}, {5, 0}, {3 * 4096 - 3, 3}};
  auto copies = heap.clone_ranges(*big, ranges);
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& [start, len] = ranges[i];
    // The empty range gets a real allocation too, in class 64, which is what size_class_for(0)
    // gives.
    EXPECT_EQ((*copies)[i].size_class, *size_class_for(len)) << i;
    EXPECT_EQ(read_back(heap, (*copies)[i], len),
              std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(start + len)))
        << i;
    ASSERT_TRUE(heap.free((*copies)[i]));
  }
}

TEST(SecureHeap, CloneRangesIsAllOrNothing) {
  SecureHeap heap;
  auto a = heap.allocate(64);
  auto spare = heap.allocate(64);
  ASSERT_TRUE(a && spare);
  // The freed slot is the next one to be handed out, which the last check uses to notice a copy
  // left behind.
  ASSERT_TRUE(heap.free(*spare));
  // The first range is good and the second ends at 65, so an early success must not leave a copy.
  const std::vector<ByteRange> past_the_class{{0, 8}, {60, 5}};
  EXPECT_EQ(heap.clone_ranges(*a, past_the_class), std::unexpected(Error::CapacityOverflow));
  const std::vector<ByteRange> overflowing{{1, UINT64_MAX}};
  EXPECT_EQ(heap.clone_ranges(*a, overflowing), std::unexpected(Error::CapacityOverflow));
  // Offset 64 from the data is the first byte of the back canary. The ranges below are good and
  // are refused because their source is damaged.
  flip_byte(heap, *a, 64);
  const std::vector<ByteRange> fine{{0, 8}, {8, 8}};
  EXPECT_EQ(heap.clone_ranges(*a, fine), std::unexpected(Error::CorruptAllocation));
  // No copy was kept: the next allocation takes the slot freed last, as before.
  auto next = heap.allocate(64);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, spare->slot);
}

TEST(SecureHeap, AllocateCopyFramesAndFillsInOneGo) {
  SecureHeap heap;
  const std::vector<uint8_t> bytes(5000, 0x42);
  auto a = heap.allocate_copy(bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size_class, *size_class_for(5000));
  EXPECT_TRUE(heap.check_canaries(*a));
  auto back = read_back(heap, *a, a->size_class);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 5000), bytes);
  EXPECT_TRUE(std::all_of(back.begin() + 5000, back.end(), [](uint8_t b) { return b == 0; }));
}

TEST(SecureHeap, FreeManyFreesEveryHandleOnceAndKeepsADamagedOne) {
  SecureHeap heap;
  std::vector<SecureAllocation> handles;
  // Sizes 10, 64, 20 and 30 share class 64, while 100 and 5000 fall into two others, so one call
  // has to free across several arenas.
  for (uint64_t size : {10u, 64u, 100u, 5000u, 20u, 30u}) {
    auto a = heap.allocate(size);
    ASSERT_TRUE(a);
    ASSERT_TRUE(heap.write(*a, 0, std::vector<uint8_t>(size, 0x77)));
    handles.push_back(*a);
  }
  flip_byte(heap, handles[4], -1);
  std::vector<SecureAllocation> listed = handles;
  listed.push_back(handles[1]);  // listed twice
  SecureAllocation forged = handles[0];
  forged.generation += 1;
  listed.push_back(forged);
  // One error is returned for the whole list, yet the good handles after the damaged one are freed
  // as well.
  EXPECT_EQ(heap.free_many(listed), std::unexpected(Error::CorruptAllocation));
  for (size_t i = 0; i < handles.size(); ++i) {
    const SecureAllocation& a = handles[i];
    if (i == 4) {
      EXPECT_TRUE(heap.validate(a));  // damaged: still in use, never handed out again
      continue;
    }
    EXPECT_EQ(heap.validate(a), std::unexpected(Error::CorruptAllocation)) << i;
    const auto raw = testing::raw_bytes(heap, a.arena, a.offset - 16, a.size_class + 32);
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0; })) << i;
  }
  // Each freed slot went back once: two allocations never share one.
  auto x = heap.allocate(64);
  auto y = heap.allocate(64);
  ASSERT_TRUE(x && y);
  EXPECT_NE(x->slot, y->slot);
}

TEST(SecureHeap, StaleDoubleFreedAndForgedHandlesAreCorruptAllocation) {
  SecureHeap heap;
  auto a = heap.allocate(1);
  ASSERT_TRUE(a);
  const SecureAllocation stale = *a;
  ASSERT_TRUE(heap.free(*a));
  EXPECT_EQ(heap.free(stale), std::unexpected(Error::CorruptAllocation));  // double free
  auto again = heap.allocate(1);  // the same slot, one generation on
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slot, stale.slot);
  EXPECT_EQ(again->generation, 2u);

  SecureAllocation forged_arena = *again;
  forged_arena.arena = 7;
  SecureAllocation forged_slot = *again;
  // An arena of class 64 has slots 0 to 681, so this is the first index past the end.
  forged_slot.slot = 682;
  SecureAllocation free_slot = *again;
  free_slot.slot = 5;
  SecureAllocation forged_generation = *again;
  forged_generation.generation = 3;
  const std::vector<uint8_t> byte{1};
  for (const SecureAllocation& h :
       {stale, forged_arena, forged_slot, free_slot, forged_generation}) {
    EXPECT_EQ(heap.write(h, 0, byte), std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(heap.zero_range(h, 0, 1), std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(heap.copy_range(h, 0, *again, 0, 1), std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(heap.copy_range(*again, 0, h, 0, 1), std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(heap.clone_allocation(h, 1), std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(heap.free(h), std::unexpected(Error::CorruptAllocation));
  }
  // A valid identity with a forged position is refused by the window or the canaries.
  SecureAllocation low = *again;
  // The front canary would begin at 8 - 16, before the arena.
  low.offset = 8;
  EXPECT_EQ(heap.write(low, 0, byte), std::unexpected(Error::CorruptAllocation));
  SecureAllocation far = *again;
  // Adding the 64 data bytes and the 16 canary bytes wraps past UINT64_MAX, so this is reported as
  // an overflow, not as corruption.
  far.offset = UINT64_MAX - 8;
  EXPECT_EQ(heap.write(far, 0, byte), std::unexpected(Error::CapacityOverflow));
  SecureAllocation outside = *again;
  outside.offset = 1 << 20;
  EXPECT_EQ(heap.write(outside, 0, byte), std::unexpected(Error::ProtectionFailed));
  SecureAllocation shifted = *again;
  // This is where the data of slot 1 would start. The expected canary is derived for slot 0, so
  // the bytes found there do not match it.
  shifted.offset += 96;
  EXPECT_EQ(heap.write(shifted, 0, byte), std::unexpected(Error::CorruptAllocation));
  ASSERT_TRUE(heap.write(*again, 0, byte));
  ASSERT_TRUE(heap.free(*again));
}

TEST(SecureHeap, DamagedCanaryRefusesEveryOperationAndKeepsTheSlot) {
  // These are the first and last byte of each canary: front at -16 and -1, back at 64 and 79.
  for (int64_t rel : {int64_t{-1}, int64_t{-16}, int64_t{64}, int64_t{79}}) {
    SecureHeap heap;
    auto a = heap.allocate(64);
    auto b = heap.allocate(64);
    ASSERT_TRUE(a && b);
    flip_byte(heap, *a, rel);
    const std::vector<uint8_t> byte{1};
    auto noop = [](std::span<uint8_t>) {};
    EXPECT_EQ(heap.write(*a, 0, byte), std::unexpected(Error::CorruptAllocation)) << rel;
    EXPECT_EQ(heap.zero_range(*a, 0, 0), std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(heap.copy_range(*a, 0, *b, 0, 1), std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(heap.copy_range(*b, 0, *a, 0, 1), std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(heap.clone_allocation(*a, 1), std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(heap.with_mut_slice(*a, 1, MutableBytesFn(noop)),
              std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(heap.free(*a), std::unexpected(Error::CorruptAllocation));
    EXPECT_TRUE(heap.validate(*a));  // still in use: it is never handed out again
    // The neighbour and the heap stay usable.
    EXPECT_TRUE(heap.write(*b, 0, byte));
    EXPECT_TRUE(heap.free(*b));
    auto c = heap.allocate(64);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->slot, b->slot);
  }
}

TEST(SecureHeap, FullArenaOpensTheNextOne) {
  SecureHeap heap;
  // 682 slots of 96 bytes take 65472 bytes; one more would reach 65568, past 64 KiB. Slots go out
  // in rising order while none has been freed.
  for (uint64_t i = 0; i < 682; ++i) {
    auto a = heap.allocate(64);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->arena, 0u);
    ASSERT_EQ(a->slot, i);
  }
  auto next = heap.allocate(64);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->arena, 1u);
  EXPECT_EQ(next->slot, 0u);
  EXPECT_EQ(heap.arena_count(), 2u);
}

TEST(SecureHeap, LargeClassGetsAnArenaOfItsOwn) {
  SecureHeap heap;
  auto a = heap.allocate(131072);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size_class, 131072u);
  EXPECT_EQ(heap.arena(a->arena).slot_count(), 1u);
  ASSERT_TRUE(heap.free(*a));
  auto b = heap.allocate(131072);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->arena, a->arena);  // the freed slot is reused, no second mapping
  EXPECT_EQ(heap.arena_count(), 1u);
}

using SecureHeapDeathTest = ::testing::Test;

TEST_F(SecureHeapDeathTest, PagesAreClosedAfterEveryOperation) {
  // The threadsafe style starts the test binary again for the child instead of only forking, which
  // is more reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SecureHeap heap;
  auto a = heap.allocate(64);
  ASSERT_TRUE(a);
  const std::vector<uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE(heap.write(*a, 0, bytes));
  // The volatile read cannot be dropped by the compiler although its value is unused; without it
  // the child might survive.
  const volatile uint8_t* data = heap.data_of(*a);
  EXPECT_DEATH((void)*data, "");
  auto noop = [](std::span<uint8_t>) {};
  // with_mut_slice opens the pages for its body, so the closing has to be shown again after it
  // returns.
  ASSERT_TRUE(heap.with_mut_slice(*a, 3, MutableBytesFn(noop)));
  EXPECT_DEATH((void)*data, "");
}

}  // namespace
}  // namespace tarnel::page_api
