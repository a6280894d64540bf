/*
 * Covers scoped reading of secure memory. read_access runs a callback with an access object that
 * opens protected pages as slices are asked for, holds the heap lock meanwhile, and closes the
 * pages when the outermost call ends; frees requested inside it, or inside a SecureFreeBatch, wait
 * for the outermost scope. Tests copy a vector's handle and later ask the heap whether the slot
 * behind it is still live. They share one process-wide heap, so the test that leaves it broken
 * does so in a death-test child.
 */
#include "page_api/secure_access.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "heap_test_support.h"
#include "page_api/secure_vec.h"

namespace tarnel::page_api {
namespace {

// If the allocation fails, the expectation records it and the caller gets an empty vector, so the
// error result is never dereferenced.
SecureVec make_vec(std::vector<uint8_t> bytes) {
  auto v = SecureVec::try_from_slice(bytes);
  EXPECT_TRUE(v);
  return v ? std::move(*v) : SecureVec();
}

// Only the outcome of a result, for tables mixing operations of different result types.
template <class T>
PageResult<void> status(const PageResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

bool has_duplicates(std::span<const OpenPage> pages) {
  for (size_t i = 0; i < pages.size(); ++i) {
    for (size_t j = i + 1; j < pages.size(); ++j) {
      // Page numbers count within an arena, so two entries are the same page only if both fields
      // match.
      if (pages[i].arena == pages[j].arena && pages[i].page == pages[j].page) return true;
    }
  }
  return false;
}

TEST(SecureReadAccess, NestedAccessReusesTheOuterOne) {
  SecureVec a = make_vec({1, 2, 3});
  SecureVec b = make_vec(std::vector<uint8_t>(3000, 7));
  read_access([&](SecureReadAccess& outer) {
    EXPECT_EQ(detail::active_read_access(), &outer);
    // Entering an access opens nothing; pages are added when bytes are asked for.
    EXPECT_TRUE(outer.pages().empty());
    const size_t inner_pages = read_access([&](SecureReadAccess& inner) {
      EXPECT_EQ(&inner, &outer);
      // with_bytes is given no access, yet it finds the active one and adds its pages there, as
      // the count returned below shows.
      EXPECT_TRUE(b.with_bytes([](std::span<const uint8_t> v) { EXPECT_EQ(v[2999], 7); }));
      return inner.pages().size();
    });
    EXPECT_GT(inner_pages, 0u);
    // Pages opened by the inner call stay open for the outer one.
    EXPECT_EQ(outer.pages().size(), inner_pages);
    auto first = a.with_bytes_in(outer, [](std::span<const uint8_t> v) { return v[0]; });
    EXPECT_EQ(first, 1);
  });
  EXPECT_EQ(detail::active_read_access(), nullptr);
}

TEST(SecureReadAccess, RepeatedSlicesOpenEachPageOnce) {
  SecureVec a = make_vec({1, 2, 3});
  SecureVec b = make_vec({4, 5, 6});  // a neighbour of a: its pages overlap a's
  read_access([&](SecureReadAccess& access) {
    // A failed ASSERT here returns from the lambda only, so the access still ends in the normal
    // way.
    ASSERT_TRUE(access.slice(*a.allocation(), 3));
    const size_t opened = access.pages().size();
    EXPECT_GE(opened, 1u);
    ASSERT_TRUE(access.slice(*a.allocation(), 3));
    ASSERT_TRUE(access.slice(*a.allocation(), 1));
    EXPECT_EQ(access.pages().size(), opened);
    ASSERT_TRUE(access.slice(*b.allocation(), 3));
    // b may reach into a page that a does not touch, so the count is free to grow; what must not
    // happen is a page listed twice.
    EXPECT_FALSE(has_duplicates(access.pages()));
  });
}

TEST(SecureReadAccess, OpenWindowsOpensEveryPageOnceForTheSlicesThatFollow) {
  std::vector<SecureVec> many;
  for (int i = 0; i < 200; ++i)
    many.push_back(make_vec(std::vector<uint8_t>(40, static_cast<uint8_t>(i))));
  // Many small vectors share a page, while this one covers several pages of 4 KiB, so handles and
  // pages do not match one to one.
  SecureVec large = make_vec(std::vector<uint8_t>(3 * 4096, 9));
  std::vector<SecureAllocation> handles;
  for (const SecureVec& v : many)
    handles.push_back(*v.allocation());
  handles.push_back(*large.allocation());
  handles.push_back(*many.front().allocation());  // listed twice
  read_access([&](SecureReadAccess& access) {
    // Opens everything in one call before the first slice. From here on the page count must not
    // change, neither through the slices nor through opening the same handles again.
    ASSERT_TRUE(access.open_windows(handles));
    const size_t opened = access.pages().size();
    EXPECT_FALSE(has_duplicates(access.pages()));
    for (size_t i = 0; i < many.size(); ++i) {
      auto first = many[i].with_bytes_in(access, [](std::span<const uint8_t> b) { return b[0]; });
      EXPECT_EQ(first, static_cast<uint8_t>(i));
    }
    // Asks only whether the read gave a value; the byte itself is not checked.
    EXPECT_TRUE(large.with_bytes_in(access, [](std::span<const uint8_t> b) { return b.back(); }));
    EXPECT_EQ(access.pages().size(), opened);
    EXPECT_TRUE(access.open_windows(handles));
    EXPECT_EQ(access.pages().size(), opened);
  });
}

TEST(SecureReadAccess, OpenWindowsRefusesAStaleHandleAndKeepsTheAccessUsable) {
  SecureVec kept = make_vec({1, 2, 3});
  // The temporary vector dies at the end of this statement, so the copied handle names a slot that
  // is already freed.
  SecureAllocation stale = *make_vec({4}).allocation();
  const std::vector<SecureAllocation> handles{*kept.allocation(), stale};
  read_access([&](SecureReadAccess& access) {
    EXPECT_EQ(access.open_windows(handles), std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(kept.with_bytes_in(access, [](std::span<const uint8_t> b) { return b[2]; }), 3);
  });
}

TEST(SecureReadAccess, EmptyVectorsOpenNoPage) {
  SecureVec never;
  SecureVec zeroized = make_vec({1});
  // Zeroizing brings the length to 0 but keeps the allocation, whose handle the next line still
  // uses.
  ASSERT_TRUE(zeroized.zeroize());
  testing::flip_global_byte(*zeroized.allocation(), -1);  // a len-0 read compares no canary
  read_access([&](SecureReadAccess& access) {
    for (const SecureVec* v : {&never, &zeroized}) {
      auto size = v->with_bytes_in(access, [](std::span<const uint8_t> s) { return s.size(); });
      EXPECT_EQ(size, 0u);
    }
    EXPECT_TRUE(access.pages().empty());
  });
}

TEST(SecureReadAccess, DropInsideAnAccessIsDeferredToItsEnd) {
  SecureVec outer_vec = make_vec({9, 8, 7});
  SecureVec nested_vec = make_vec({6});
  // The handles are copied now because the vectors are moved from inside the access and cannot be
  // asked afterwards.
  const SecureAllocation handle = *outer_vec.allocation();
  const SecureAllocation nested_handle = *nested_vec.allocation();
  read_access([&](SecureReadAccess& access) {
    std::span<const uint8_t> view = *access.slice(handle, 3);
    { SecureVec dropped = std::move(outer_vec); }
    // Destroyed, but its slot and the view stay valid until the access ends.
    EXPECT_EQ(view[0], 9);
    EXPECT_EQ(view[2], 7);
    // The free is only queued, so the handle still validates and can even be sliced anew.
    EXPECT_TRUE(access.slice(handle, 3));
    read_access([&](SecureReadAccess&) { SecureVec dropped = std::move(nested_vec); });
    EXPECT_TRUE(access.slice(nested_handle, 1));  // an inner access does not free either
  });
  // Once the outermost access has ended, both queued frees have been carried out and the handles
  // are stale.
  HeapLock lock = lock_secure_heap();
  EXPECT_EQ(lock->validate(handle), std::unexpected(Error::CorruptAllocation));
  EXPECT_EQ(lock->validate(nested_handle), std::unexpected(Error::CorruptAllocation));
}

// Memory running out inside an access is not damage to the heap: the access ends as usual,
// its pages closed and its drops freed, and the heap stays usable (any other exception leaves
// it marked broken).
TEST(SecureReadAccess, RunningOutOfMemoryInsideAnAccessLeavesTheHeapUsable) {
  SecureVec kept = make_vec({1, 2, 3});
  SecureVec dropped = make_vec({4, 5, 6});
  const SecureAllocation dropped_handle = *dropped.allocation();
  EXPECT_THROW(read_access([&](SecureReadAccess& access) {
                 ASSERT_TRUE(access.slice(*kept.allocation(), 3));
                 { SecureVec gone = std::move(dropped); }
                 // Thrown two levels deep, so the exception has to pass through the inner and the
                 // outer access before EXPECT_THROW sees it.
                 read_access([](SecureReadAccess&) { throw std::bad_alloc(); });
               }),
               std::bad_alloc);
  EXPECT_EQ(detail::active_read_access(), nullptr);
  HeapLock lock = lock_secure_heap();  // would abort on a broken heap
  EXPECT_EQ(lock->validate(dropped_handle), std::unexpected(Error::CorruptAllocation));
  EXPECT_TRUE(lock->validate(*kept.allocation()));
}

// Tells from a copied handle whether its slot is still allocated, even after the vector is gone.
// It takes the heap lock itself, so the tests call it only outside a read access.
bool is_live(const SecureAllocation& a) {
  HeapLock lock = lock_secure_heap();
  return lock->validate(a).has_value();
}

TEST(SecureFreeBatch, DropsWaitForTheOutermostBatch) {
  SecureAllocation first{};
  SecureAllocation second{};
  {
    SecureFreeBatch outer;
    {
      SecureFreeBatch inner;
      // Locals are destroyed in reverse order, so v is dropped while the inner batch still exists;
      // w below is likewise dropped before the outer one ends.
      SecureVec v = make_vec({1, 2, 3});
      first = *v.allocation();
    }
    EXPECT_TRUE(is_live(first));  // the inner batch has ended, the outer one has not
    SecureVec w = make_vec(std::vector<uint8_t>(5000, 4));
    second = *w.allocation();
  }
  EXPECT_FALSE(is_live(first));
  EXPECT_FALSE(is_live(second));
  // Outside a batch a drop frees at once again.
  SecureAllocation third = *make_vec({5}).allocation();
  EXPECT_FALSE(is_live(third));
}

TEST(SecureFreeBatch, ABatchEndingInsideAReadAccessIsFreedWhenTheAccessEnds) {
  SecureAllocation kept{};
  // An optional lets the test end the batch at a chosen point, in the middle of the access,
  // instead of at a closing brace.
  std::optional<SecureFreeBatch> batch;
  batch.emplace();
  {
    SecureVec v = make_vec({1});
    kept = *v.allocation();
  }
  read_access([&](SecureReadAccess&) {
    // The only batch ends here, but an access is running, so the waiting free passes on to the end
    // of that access.
    batch.reset();
    EXPECT_TRUE(detail::active_read_access() != nullptr);
  });
  EXPECT_FALSE(is_live(kept));
}

TEST(SecureReadAccess, MutationInsideAnAccessIsRefusedWithoutDeadlock) {
  SecureVec v = make_vec({1, 2, 3, 4});
  SecureVec other = make_vec({5, 6});
  SecureVec empty;
  const std::vector<uint8_t> bytes{1};
  read_access([&](SecureReadAccess&) {
    // Each call really runs while the access is active, and status() reduces the differing result
    // types so that they fit one array. A refused call must change nothing: v is read back below
    // with its four bytes intact.
    const PageResult<void> refused[] = {
        status(SecureVec::try_from_slice(bytes)),
        status(SecureVec::try_from_vec(std::vector<uint8_t>{1, 2})),
        status(v.try_clone()),
        status(v.try_clone_range(0, 2)),
        v.ensure_capacity(1000),
        v.try_extend_from_slice(bytes),
        v.try_extend_from_secure(other),
        v.try_extend_secure_range(other, 1, 1),
        v.try_push(1),
        v.truncate(1),
        v.resize_zeroed(2),
        v.resize_zeroed(100),
        v.zeroize(),
        v.with_mut_bytes([](std::span<uint8_t> s) { s[0] = 0; }),
        empty.try_push(1),
    };
    for (const auto& r : refused)
      EXPECT_EQ(r, std::unexpected(Error::ReadAccessActive));
    // What changes nothing needs no lock and works.
    EXPECT_TRUE(v.truncate(4));
    EXPECT_TRUE(v.try_extend_from_slice({}));
    EXPECT_TRUE(v.try_extend_from_secure(empty));
    // The slot of a short vector has 64 data bytes, so room for 10 is already there.
    EXPECT_TRUE(v.ensure_capacity(10));
    EXPECT_TRUE(SecureVec::try_from_slice({}));
    EXPECT_TRUE(empty.with_mut_bytes([](std::span<uint8_t> s) { EXPECT_TRUE(s.empty()); }));
    EXPECT_TRUE(v.with_bytes([](std::span<const uint8_t> s) {
      EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), (std::vector<uint8_t>{1, 2, 3, 4}));
    }));
  });
  EXPECT_EQ(v.len(), 4u);
  // The push refused inside the access works once it is over, so the refusal left no lasting mark.
  EXPECT_TRUE(v.try_push(5));
  EXPECT_EQ(v.len(), 5u);
}

TEST(SecureReadAccess, DamagedCanaryGivesCorruptAllocation) {
  // Offsets count from the first data byte. A 2-byte vector sits in a slot of 64 bytes with 16
  // canary bytes on either side, so -16 is the first byte of the front canary, and 64 and 79 are
  // the first and last of the rear one.
  for (int64_t rel : {int64_t{-16}, int64_t{64}, int64_t{79}}) {
    SecureVec v = make_vec({1, 2});
    testing::flip_global_byte(*v.allocation(), rel);
    bool ran = false;
    auto r = v.with_bytes([&](std::span<const uint8_t>) { ran = true; });
    EXPECT_EQ(r, std::unexpected(Error::CorruptAllocation)) << rel;
    // The canaries are compared before the callback runs, so no caller sees bytes from a damaged
    // slot.
    EXPECT_FALSE(ran);
    // The heap stays usable; the damaged vector's slot is simply never reused.
    SecureVec fresh = make_vec({3});
    EXPECT_EQ(fresh.with_bytes([](std::span<const uint8_t> s) { return s[0]; }), 3);
  }
}

TEST(SecureReadAccess, StaleHandleGivesCorruptAllocation) {
  SecureAllocation stale{};
  {
    SecureVec v = make_vec({1});
    stale = *v.allocation();
  }
  SecureAllocation forged = stale;
  // An arena number that cannot exist must be refused as well, not used as an index.
  forged.arena = UINT64_MAX;
  read_access([&](SecureReadAccess& access) {
    EXPECT_EQ(access.slice(stale, 1), std::unexpected(Error::CorruptAllocation));
    EXPECT_EQ(access.slice(forged, 1), std::unexpected(Error::CorruptAllocation));
    EXPECT_TRUE(access.pages().empty());
  });
}

TEST(SecureReadAccess, AnotherThreadWaitsUntilTheAccessEnds) {
  SecureVec v = make_vec({1, 2, 3});
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  // Declared outside the access so that it can be joined after it. Joining inside would deadlock,
  // since the thread waits for the lock that the access holds.
  std::thread other;
  read_access([&](SecureReadAccess& access) {
    ASSERT_TRUE(access.slice(*v.allocation(), 3));
    other = std::thread([&] {
      started = true;
      // Needs the heap lock, which this access holds.
      auto copy = SecureVec::try_from_slice(std::vector<uint8_t>{4});
      EXPECT_TRUE(copy);
      done = true;
    });
    while (!started)
      std::this_thread::yield();
    // started says only that the thread is running; the pause gives it time to reach the lock, so
    // that a lock not held would show up as done.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
  });
  other.join();
  EXPECT_TRUE(done);
}

using SecureReadAccessDeathTest = ::testing::Test;

TEST_F(SecureReadAccessDeathTest, PagesCloseWhenTheOutermostAccessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SecureVec v = make_vec({1, 2, 3});
  const volatile uint8_t* kept = nullptr;
  read_access([&](SecureReadAccess&) {
    // The pointer is deliberately carried out of both accesses to see when its page closes.
    read_access([&](SecureReadAccess& inner) { kept = inner.slice(*v.allocation(), 3)->data(); });
    EXPECT_EQ(kept[1], 2);  // still open after the inner call
  });
  // The read happens in a child process, so the expected fault does not end this one.
  EXPECT_DEATH((void)kept[0], "");
}

TEST_F(SecureReadAccessDeathTest, PagesOpenedTogetherCloseWhenTheAccessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SecureVec a = make_vec(std::vector<uint8_t>(3000, 1));
  SecureVec b = make_vec(std::vector<uint8_t>(3000, 2));
  const std::vector<SecureAllocation> handles{*a.allocation(), *b.allocation()};
  const volatile uint8_t* first = nullptr;
  const volatile uint8_t* last = nullptr;
  read_access([&](SecureReadAccess& access) {
    ASSERT_TRUE(access.open_windows(handles));
    first = access.slice(*a.allocation(), 3000)->data();
    // The last byte of b, while first is the first byte of a, so the two reads touch both vectors;
    // 1 + 2 gives the 3 expected below.
    last = access.slice(*b.allocation(), 3000)->data() + 2999;
    EXPECT_EQ(first[0] + last[0], 3);
  });
  EXPECT_DEATH((void)first[0], "");
  EXPECT_DEATH((void)last[0], "");
}

TEST_F(SecureReadAccessDeathTest, ExceptionInsideAnAccessPoisonsTheHeap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        try {
          // The exception is caught right here, so it cannot end the child itself. What does is
          // the allocation after it, which finds the heap marked broken.
          read_access([](SecureReadAccess&) -> int { throw std::runtime_error("fault"); });
        } catch (const std::runtime_error&) {
        }
        (void)SecureVec::try_from_slice(std::vector<uint8_t>{1});
      },
      "");
}

}  // namespace
}  // namespace tarnel::page_api
