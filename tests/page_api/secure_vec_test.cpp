/*
 * Checks the growable byte vector kept in the process-wide secure heap, mostly by comparing its
 * contents with an ordinary vector after an operation. Its capacity is the size class of its
 * allocation, and a vector that never needed room owns no allocation at all. Slot and generation
 * of the handle show whether an operation reused the allocation or moved to another. Bytes past
 * the length are held at zero, which contents() cannot see, so whole_allocation() reads up to the
 * capacity under the heap lock.
 */
#include "page_api/secure_vec.h"

#include <vector>

#include <gtest/gtest.h>

#include "heap_test_support.h"

namespace tarnel::page_api {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes up to the length only. A failed read is recorded and gives an empty result, so
// the test goes on.
Bytes contents(const SecureVec& v) {
  auto r = v.with_bytes([](std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); });
  EXPECT_TRUE(r);
  return r.value_or(Bytes{});
}

// Every byte of the vector's allocation, past its length too, read through the heap.
Bytes whole_allocation(const SecureVec& v) {
  Bytes out;
  auto body = [&](std::span<uint8_t> b) { out.assign(b.begin(), b.end()); };
  // The lock has to be held for the direct heap call below, which bypasses the vector. The vector
  // must own an allocation, because the handle is dereferenced unchecked.
  HeapLock lock = lock_secure_heap();
  EXPECT_TRUE(lock->with_mut_slice(*v.allocation(), v.capacity(), MutableBytesFn(body)));
  return out;
}

// A failure is recorded here and an empty vector returned, so callers need no check of their own.
SecureVec make_vec(const Bytes& bytes) {
  auto v = SecureVec::try_from_slice(bytes);
  EXPECT_TRUE(v);
  return v ? std::move(*v) : SecureVec();
}

TEST(SecureVec, EmptyVectorHasNoAllocation) {
  auto v = SecureVec::try_from_slice({});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->allocation());
  EXPECT_EQ(v->capacity(), 0u);
  EXPECT_TRUE(v->empty());
  // The callback runs even without an allocation and gets an empty span.
  auto size = v->with_bytes([](std::span<const uint8_t> s) { return s.size(); });
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(SecureVec().with_mut_bytes([](std::span<uint8_t> s) { EXPECT_TRUE(s.empty()); }));
}

TEST(SecureVec, PushesGrowByDoublingFrom64) {
  SecureVec v;
  Bytes expected;
  for (uint8_t i = 0; i < 65; ++i) {
    ASSERT_TRUE(v.try_push(i));
    expected.push_back(i);
    // The first 64 pushes, i from 0 to 63, fit the smallest class; the 65th doubles it to 128.
    EXPECT_EQ(v.capacity(), i < 64 ? 64u : 128u) << int{i};
  }
  EXPECT_EQ(v.len(), 65u);
  EXPECT_EQ(contents(v), expected);
}

TEST(SecureVec, EnsureCapacityDoublesPastTheNeed) {
  SecureVec v = make_vec(Bytes(60, 3));
  ASSERT_EQ(v.capacity(), 64u);
  // The argument counts bytes beyond the length, so 60 + 5000 = 5060 are needed and 64 doubles up
  // to 8192. The expected value goes through size_class_for because larger pages round it up
  // further.
  ASSERT_TRUE(v.ensure_capacity(5000));
  EXPECT_EQ(v.capacity(), *size_class_for(8192));
  EXPECT_EQ(contents(v), Bytes(60, 3));
  const SecureAllocation before = *v.allocation();
  ASSERT_TRUE(v.ensure_capacity(10));  // fits: no new allocation
  EXPECT_EQ(v.allocation()->slot, before.slot);
  EXPECT_EQ(v.allocation()->generation, before.generation);
}

// With length 3 the first request wraps the sum. The next two do not wrap, but no power of two in
// 64 bits covers them: 2^63 + 4 would need 2^64. The last one doubles to 2^63, which can be
// represented, so it fails only when the memory is asked for.
TEST(SecureVec, OversizedRequestsFailAndChangeNothing) {
  SecureVec v = make_vec({1, 2, 3});
  struct Case {
    uint64_t additional;
    Error error;
  } cases[] = {{UINT64_MAX, Error::CapacityOverflow},
               {UINT64_MAX - 3, Error::CapacityOverflow},
               {(uint64_t{1} << 63) + 1, Error::CapacityOverflow},
               {uint64_t{1} << 62, Error::AllocationFailed}};  // beyond any address space
  for (const auto& c : cases) {
    EXPECT_EQ(v.ensure_capacity(c.additional), std::unexpected(c.error)) << c.additional;
    // resize_zeroed takes the total length, so the case whose sum wraps would turn into a small
    // valid request and is left out.
    if (c.additional <= UINT64_MAX - v.len()) {
      EXPECT_EQ(v.resize_zeroed(v.len() + c.additional), std::unexpected(c.error));
    }
    EXPECT_EQ(v.capacity(), 64u);
    EXPECT_EQ(contents(v), (Bytes{1, 2, 3}));
  }
}

TEST(SecureVec, TruncateAndResizeZeroTheBytesTheyCut) {
  Bytes ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  SecureVec v = make_vec(ten);
  ASSERT_TRUE(v.resize_zeroed(20));
  Bytes twenty = ten;
  twenty.resize(20, 0);
  EXPECT_EQ(contents(v), twenty);
  // Shrinking to 5 and growing back to 10 would bring 6 to 10 into view again if truncate only
  // moved the length.
  ASSERT_TRUE(v.truncate(5));
  ASSERT_TRUE(v.resize_zeroed(10));
  EXPECT_EQ(contents(v), (Bytes{1, 2, 3, 4, 5, 0, 0, 0, 0, 0}));
  // Truncating at or past the length changes nothing and needs no lock.
  read_access([&](SecureReadAccess&) {
    EXPECT_TRUE(v.truncate(10));
    EXPECT_TRUE(v.truncate(11));
  });
  EXPECT_EQ(v.len(), 10u);
  ASSERT_TRUE(v.resize_zeroed(3));
  EXPECT_EQ(contents(v), (Bytes{1, 2, 3}));
}

TEST(SecureVec, ShorteningLeavesNothingOfTheCutBytes) {
  struct Case {
    const char* how;
    // A lambda without captures converts to this plain function pointer, so both ways of
    // shortening run through the same checks.
    PageResult<void> (*shorten)(SecureVec&);
  } cases[] = {
      {"truncate", [](SecureVec& v) { return v.truncate(10); }},
      {"resize_zeroed", [](SecureVec& v) { return v.resize_zeroed(10); }},
  };
  for (const auto& c : cases) {
    SecureVec v = make_vec(Bytes(40, 0xAB));
    ASSERT_TRUE(c.shorten(v)) << c.how;
    // Of 64 bytes the first 10 stay 0xAB; 10 to 39 were cut and 40 to 63 never used, and both
    // parts must be zero.
    Bytes expected(64, 0);
    std::fill_n(expected.begin(), 10, 0xAB);
    EXPECT_EQ(whole_allocation(v), expected) << c.how;
  }
}

TEST(SecureVec, ZeroizeKeepsTheAllocationForReuse) {
  SecureVec v = make_vec(Bytes(40, 0xAB));
  const SecureAllocation before = *v.allocation();
  ASSERT_TRUE(v.zeroize());
  EXPECT_EQ(v.len(), 0u);
  EXPECT_EQ(v.capacity(), 64u);
  ASSERT_TRUE(v.try_push(1));
  EXPECT_EQ(v.allocation()->slot, before.slot);
  EXPECT_EQ(v.allocation()->generation, before.generation);
  // Growing to the full capacity makes the old bytes visible again if zeroize missed any: only the
  // pushed 1 may be non-zero.
  ASSERT_TRUE(v.resize_zeroed(64));
  EXPECT_EQ(contents(v), [] {
    Bytes b(64, 0);
    b[0] = 1;
    return b;
  }());
}

TEST(SecureVec, ClonesCopyTheBytesInTheClassOfTheirLength) {
  SecureVec v = make_vec({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // 10 + 4000 = 4010 bytes need class 4096, far more than the length, so the clone below shows
  // which of the two it follows.
  ASSERT_TRUE(v.ensure_capacity(4000));
  ASSERT_EQ(v.capacity(), 4096u);
  auto copy = v.try_clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->capacity(), 64u);
  EXPECT_EQ(contents(*copy), contents(v));
  auto range = v.try_clone_range(2, 3);
  ASSERT_TRUE(range);
  EXPECT_EQ(contents(*range), (Bytes{3, 4, 5}));
  // A start equal to the length is allowed when nothing is asked for; the result owns no
  // allocation.
  auto none = v.try_clone_range(10, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->allocation());
  // 8 + 3 ends at 11, one past the length; 11 starts past it even though it asks for nothing; 1 +
  // UINT64_MAX wraps to 0.
  for (auto [start, len] : {std::pair<uint64_t, uint64_t>{8, 3}, {11, 0}, {1, UINT64_MAX}}) {
    EXPECT_EQ(v.try_clone_range(start, len), std::unexpected(Error::CapacityOverflow));
  }
  EXPECT_FALSE(SecureVec().try_clone()->allocation());
  ASSERT_TRUE(v.zeroize());
  auto of_empty = v.try_clone();  // an allocation with length 0 clones into the smallest class
  ASSERT_TRUE(of_empty);
  EXPECT_EQ(of_empty->capacity(), 64u);
  EXPECT_EQ(of_empty->len(), 0u);
}

TEST(SecureVec, FilledVectorsHoldWhatTheirWriterPutThere) {
  auto v = SecureVec::try_filled(5000, [](std::span<uint8_t> out) {
    ASSERT_EQ(out.size(), 5000u);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<uint8_t>(i);
  });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->len(), 5000u);
  Bytes want(5000);
  for (size_t i = 0; i < want.size(); ++i)
    want[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(contents(*v), want);
  // Starting at 1 makes the later 0 proof that the writer was called.
  size_t seen = 1;
  auto empty = SecureVec::try_filled(0, [&](std::span<uint8_t> out) { seen = out.size(); });
  ASSERT_TRUE(empty);
  EXPECT_EQ(seen, 0u);
  EXPECT_FALSE(empty->allocation());
}

TEST(SecureVec, AVectorFilledWithRoomGrowsIntoItWithoutMoving) {
  struct Case {
    uint64_t len;
    uint64_t capacity;
    uint64_t size_class;
  };
  // Capacity is the total asked for, not the extra room. In the third case it is below the length,
  // so the length decides and gives 128; the fourth holds no bytes yet but still gets an
  // allocation.
  for (const Case& c : {Case{9, 41, 64}, Case{9, 200, 256}, Case{100, 10, 128}, Case{0, 70, 128},
                        Case{4096, 4097, 8192}}) {
    auto v = SecureVec::try_filled_with_capacity(c.len, c.capacity, [&](std::span<uint8_t> out) {
      ASSERT_EQ(out.size(), c.len);
      for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i + 1);
    });
    ASSERT_TRUE(v) << c.len << "/" << c.capacity;
    EXPECT_EQ(v->len(), c.len);
    EXPECT_EQ(v->capacity(), c.size_class) << c.len << "/" << c.capacity;
    // The bytes past the length are zero, as in every vector.
    Bytes want(c.size_class, 0);
    for (size_t i = 0; i < c.len; ++i)
      want[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(whole_allocation(*v), want) << c.len << "/" << c.capacity;
    // Growing to the room asked for keeps the allocation.
    const SecureAllocation before = *v->allocation();
    // This fills exactly the room asked for, 41 - 9 = 32 bytes in the first case. Where the
    // capacity is below the length the difference would wrap, so nothing is added.
    const Bytes more(c.capacity > c.len ? c.capacity - c.len : 0, 0xEE);
    ASSERT_TRUE(v->try_extend_from_slice(more));
    EXPECT_EQ(v->allocation()->arena, before.arena);
    EXPECT_EQ(v->allocation()->offset, before.offset);
  }
  size_t seen = 1;
  auto empty =
      SecureVec::try_filled_with_capacity(0, 0, [&](std::span<uint8_t> out) { seen = out.size(); });
  ASSERT_TRUE(empty);
  EXPECT_EQ(seen, 0u);
  EXPECT_FALSE(empty->allocation());
}

TEST(SecureVec, CloneRangesCutsOneVectorIntoMany) {
  SecureVec v = make_vec({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // The ranges need not be in order and may overlap, as the last one does with the first and the
  // third.
  const std::vector<ByteRange> ranges{{0, 3}, {4, 0}, {7, 3}, {2, 5}};
  auto parts = v.try_clone_ranges(ranges);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ(contents((*parts)[0]), (Bytes{1, 2, 3}));
  EXPECT_FALSE((*parts)[1].allocation());  // an empty range owns nothing
  EXPECT_EQ(contents((*parts)[2]), (Bytes{8, 9, 10}));
  EXPECT_EQ(contents((*parts)[3]), (Bytes{3, 4, 5, 6, 7}));
  EXPECT_EQ((*parts)[3].capacity(), 64u);
  // 8 + 3 = 11 would still lie inside the 64-byte class, but ranges are held to the length of 10.
  // The good first range does not save the call.
  const std::vector<ByteRange> past_the_length{{0, 3}, {8, 3}};
  EXPECT_EQ(v.try_clone_ranges(past_the_length), std::unexpected(Error::CapacityOverflow));
  EXPECT_TRUE(v.try_clone_ranges({})->empty());
  const std::vector<ByteRange> nothing{{0, 0}};
  EXPECT_FALSE(SecureVec().try_clone_ranges(nothing)->front().allocation());
}

TEST(SecureVec, ExtendsFromSlicesAndOtherVectors) {
  SecureVec v = make_vec({1, 2});
  SecureVec other = make_vec({10, 20, 30, 40});
  ASSERT_TRUE(v.try_extend_from_slice(Bytes{3}));
  ASSERT_TRUE(v.try_extend_from_secure(other));
  ASSERT_TRUE(v.try_extend_secure_range(other, 1, 2));
  EXPECT_EQ(contents(v), (Bytes{1, 2, 3, 10, 20, 30, 40, 20, 30}));
  // 3 + 2 = 5 passes the 4 bytes of the source, and the next call's 2 + UINT64_MAX wraps to 1.
  // Both leave the target as it was.
  EXPECT_EQ(v.try_extend_secure_range(other, 3, 2), std::unexpected(Error::CapacityOverflow));
  EXPECT_EQ(v.try_extend_secure_range(other, 2, UINT64_MAX),
            std::unexpected(Error::CapacityOverflow));
  EXPECT_TRUE(v.try_extend_secure_range(SecureVec(), 0, 0));
  EXPECT_EQ(v.len(), 9u);
  // Extending from itself, across a reallocation.
  SecureVec self = make_vec(Bytes(40, 5));
  // 40 + 40 = 80 no longer fits 64, so the source's own allocation is replaced during the call and
  // its bytes must survive that.
  ASSERT_TRUE(self.try_extend_from_secure(self));
  EXPECT_EQ(self.capacity(), 128u);
  EXPECT_EQ(contents(self), Bytes(80, 5));
  // 80 + 3 = 83 fits in 128, so this time source and target share one allocation throughout.
  ASSERT_TRUE(self.try_extend_secure_range(self, 0, 3));
  EXPECT_EQ(self.len(), 83u);
}

TEST(SecureVec, GrowingPastAPageKeepsTheBytes) {
  Bytes big(3 * 4096 + 17);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>(i * 31);
  SecureVec v;
  // Thirteen steps, the last with 305 bytes, carry the vector through repeated moves up to 12305
  // bytes, which doubling covers with 16384.
  for (size_t at = 0; at < big.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, big.size() - at);
    ASSERT_TRUE(v.try_extend_from_slice(std::span<const uint8_t>(big.data() + at, n)));
  }
  EXPECT_EQ(contents(v), big);
  EXPECT_EQ(v.capacity(), *size_class_for(16384));
}

TEST(SecureVec, FromVecWipesAndReleasesTheSource) {
  Bytes source{4, 5, 6};
  source.reserve(100);
  auto v = SecureVec::try_from_vec(std::move(source));
  ASSERT_TRUE(v);
  EXPECT_EQ(contents(*v), (Bytes{4, 5, 6}));
  EXPECT_EQ(source.size(), 0u);      // NOLINT(bugprone-use-after-move): the wipe is the contract
  EXPECT_EQ(source.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(SecureVec, FromVecLeavesNoCopyInTheReleasedSource) {
  // The bytes in use and the spare capacity past them are both wiped.
  Bytes source(100, 0x5A);
  source.reserve(256);
  // Taken after reserve, which may move the bytes to another block.
  const uint8_t* block = source.data();
  auto v = SecureVec::try_from_vec(std::move(source));
  // Checked before anything else can allocate and overwrite the released block.
  EXPECT_EQ(testing::nonzero_released_bytes(block, 16, 256), 0u);
  ASSERT_TRUE(v);
  EXPECT_EQ(contents(*v), Bytes(100, 0x5A));
}

TEST(SecureVec, MutableViewWritesInPlaceAndReturnsTheResult) {
  SecureVec v = make_vec({1, 2, 3});
  auto sum = v.with_mut_bytes([](std::span<uint8_t> s) {
    int total = 0;
    for (uint8_t& b : s) {
      b = static_cast<uint8_t>(b * 2);
      total += b;
    }
    return total;
  });
  // The doubled values are 2 + 4 + 6 = 12, returned by the callback and passed on as the result.
  EXPECT_EQ(sum, 12);
  EXPECT_EQ(contents(v), (Bytes{2, 4, 6}));
}

TEST(SecureVec, MovesTransferOwnership) {
  SecureVec a = make_vec({1, 2});
  SecureVec b(std::move(a));
  // The source must give up its handle, or two vectors would free the same slot.
  EXPECT_FALSE(a.allocation());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.len(), 0u);        // NOLINT(bugprone-use-after-move)
  SecureVec c = make_vec({3});
  // This copy of the handle is kept so that the old allocation can be asked about after the
  // assignment has replaced it.
  const SecureAllocation replaced = *c.allocation();
  c = std::move(b);
  EXPECT_EQ(contents(c), (Bytes{1, 2}));
  HeapLock lock = lock_secure_heap();
  EXPECT_EQ(lock->validate(replaced), std::unexpected(Error::CorruptAllocation));  // freed
}

TEST(SecureVec, DamagedVectorReportsAndLeavesTheHeapUsable) {
  SecureVec v = make_vec({1, 2, 3});
  // This damages the first byte of the back canary, just past the 64 data bytes.
  testing::flip_global_byte(*v.allocation(), 64);
  // The push would fit into the capacity and touch none of the damaged bytes, yet it is refused.
  EXPECT_EQ(v.try_push(4), std::unexpected(Error::CorruptAllocation));
  EXPECT_EQ(v.try_clone(), std::unexpected(Error::CorruptAllocation));
  EXPECT_EQ(v.ensure_capacity(100), std::unexpected(Error::CorruptAllocation));
  EXPECT_EQ(v.zeroize(), std::unexpected(Error::CorruptAllocation));
  // The failed calls, zeroize included, must leave length and capacity as they were.
  EXPECT_EQ(v.len(), 3u);
  EXPECT_EQ(v.capacity(), 64u);
  SecureVec fresh = make_vec({7});
  EXPECT_EQ(contents(fresh), Bytes{7});
}

}  // namespace
}  // namespace tarnel::page_api
