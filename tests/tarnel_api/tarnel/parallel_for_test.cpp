/*
 * Runs parallel_for with different item counts, worker counts and caller roles, and checks which
 * items ran, on which workers and threads, and which error came back. The callbacks run on several
 * threads, so what they note goes through a mutex or an atomic and is read after parallel_for has
 * returned. Tests that need an exact order of items use a single worker; the others check bounds
 * or results that hold under any scheduling.
 */
#include "tarnel_api/tarnel/parallel_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::engine {
namespace {

// Passed to parallel_for as the source of the error for an item that throws.
Error stopped() {
  return Error::io("compression worker stopped unexpectedly");
}

// What a run saw: the items that started and the workers that ran them.
struct Seen {
  std::mutex mutex;
  std::vector<size_t> items;
  std::set<size_t> workers;
  // Stays true when worker 0 ran nothing, so it shows that worker 0's items ran on the caller, not
  // that there were any.
  bool caller_was_worker_zero = true;

  void record(size_t item, size_t worker, std::thread::id caller) {
    std::lock_guard lock(mutex);
    items.push_back(item);
    workers.insert(worker);
    if (worker == 0 && std::this_thread::get_id() != caller) caller_was_worker_zero = false;
  }
  // Sorting removes the effect of scheduling but keeps duplicates, so a comparison catches both
  // skipped and repeated items. It takes no lock and must be called after the run has ended.
  std::vector<size_t> sorted_items() {
    std::sort(items.begin(), items.end());
    return items;
  }
};

TEST(ParallelFor, RunsEveryItemOnceOnAtMostOneWorkerPerItem) {
  struct Case {
    size_t count;
    size_t workers;
    CallerRole caller;
    // The smaller of count and workers, with zero workers treated as one: 3 items with 8 workers
    // give 3, 5 items with 0 workers give 1.
    size_t most_workers;
  };
  const Case cases[] = {
      {0, 4, CallerRole::Waits, 0},   {0, 4, CallerRole::Works, 0},
      {1, 1, CallerRole::Works, 1},   {1, 4, CallerRole::Waits, 1},
      {3, 8, CallerRole::Waits, 3},   {3, 8, CallerRole::Works, 3},
      {200, 4, CallerRole::Waits, 4}, {200, 4, CallerRole::Works, 4},
      {5, 0, CallerRole::Waits, 1},  // no worker asked for still runs the items
  };
  const auto caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    Seen seen;
    auto done = parallel_for(
        c.count, c.workers, c.caller,
        [&](size_t item, size_t worker) -> Status {
          seen.record(item, worker, caller);
          return {};
        },
        stopped);
    const std::string name = std::to_string(c.count) + " items, " + std::to_string(c.workers) +
                             (c.caller == CallerRole::Works ? " workers with the caller"
                                                            : " workers, the caller waiting");
    ASSERT_TRUE(done) << name;
    std::vector<size_t> all(c.count);
    for (size_t i = 0; i < c.count; ++i)
      all[i] = i;
    EXPECT_EQ(seen.sorted_items(), all) << name;
    // An upper bound, since a quick worker may take items before the others get any.
    EXPECT_LE(seen.workers.size(), c.most_workers) << name;
    // With zero items the set is empty and has no largest worker number to read.
    if (!seen.workers.empty()) {
      EXPECT_LT(*seen.workers.rbegin(), c.most_workers) << name;
    }
    if (c.caller == CallerRole::Works) {
      EXPECT_TRUE(seen.caller_was_worker_zero) << name;
    }
  }
}

TEST(ParallelFor, TheCallerThatWaitsRunsNoItem) {
  const auto caller = std::this_thread::get_id();
  // Atomic because several workers may set it at once.
  std::atomic<bool> ran_on_caller{false};
  auto done = parallel_for(
      50, 3, CallerRole::Waits,
      [&](size_t, size_t) -> Status {
        if (std::this_thread::get_id() == caller) ran_on_caller = true;
        return {};
      },
      stopped);
  ASSERT_TRUE(done);
  EXPECT_FALSE(ran_on_caller.load());
}

// With one worker the items run in order, so exactly 0, 1 and 2 start. More workers could already
// have begun later items.
TEST(ParallelFor, AFailedItemStopsTheHandoutOfLaterItems) {
  for (const CallerRole caller : {CallerRole::Waits, CallerRole::Works}) {
    Seen seen;
    auto done = parallel_for(
        10, 1, caller,
        [&](size_t item, size_t worker) -> Status {
          seen.record(item, worker, std::this_thread::get_id());
          if (item == 2) return std::unexpected(Error::not_found("item 2"));
          return {};
        },
        stopped);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), Error::not_found("item 2"));
    EXPECT_EQ(seen.sorted_items(), (std::vector<size_t>{0, 1, 2}));
  }
}

// Every item fails, and items 1 to 3 may well fail before item 0 does; the error must depend on
// the item's number, not on timing.
TEST(ParallelFor, TheLowestFailedItemGivesTheError) {
  for (const CallerRole caller : {CallerRole::Waits, CallerRole::Works}) {
    auto done = parallel_for(
        64, 4, caller,
        [&](size_t item, size_t) -> Status {
          return std::unexpected(Error::not_found("item " + std::to_string(item)));
        },
        stopped);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), Error::not_found("item 0"));
  }
}

TEST(ParallelFor, AnExceptionFailsItsItemWithTheGivenError) {
  struct Case {
    size_t workers;
    CallerRole caller;
  };
  for (const Case c : {Case{1, CallerRole::Waits}, Case{1, CallerRole::Works},
                       Case{4, CallerRole::Waits}, Case{4, CallerRole::Works}}) {
    std::atomic<size_t> after{0};
    auto done = parallel_for(
        8, c.workers, c.caller,
        [&](size_t item, size_t) -> Status {
          if (item == 3) throw std::bad_alloc();
          if (item > 3) ++after;
          return {};
        },
        stopped);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), stopped());
    // With four workers, items 4 to 7 may run before item 3 throws, so the count is fixed for a
    // single worker only.
    if (c.workers == 1) {
      EXPECT_EQ(after.load(), 0u);
    }
  }
}

}  // namespace
}  // namespace tarnel::engine
