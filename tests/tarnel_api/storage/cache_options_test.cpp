/*
 * Checks how a kind plus a stored number becomes a cache budget in bytes or a count of worker
 * jobs, and how policies and workload profiles are printed. Job counts come either from a machine
 * size passed in, which lets a table cover many machines, or from the calling thread's CPU
 * affinity. TarnelOptions stores the kinds and numbers as flat fields; cache() and workers() build
 * the richer values from them, and the last test compares those with what the factories give.
 */
#include "tarnel_api/storage/cache_options.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace tarnel::storage {
namespace {

TEST(CacheMode, BudgetOfEachMode) {
  EXPECT_EQ(CacheMode::automatic().budget(), 134'217'728u);
  EXPECT_EQ(CacheMode::of_bytes(0).budget(), 0u);
  EXPECT_EQ(CacheMode::of_bytes(4096).budget(), 4096u);
  EXPECT_EQ(CacheMode::disabled().budget(), 0u);
  // A stray byte count does not change what Auto and Disabled mean.
  EXPECT_EQ((CacheMode{CacheMode::Kind::Auto, 7}).budget(), 134'217'728u);
  EXPECT_EQ((CacheMode{CacheMode::Kind::Disabled, 7}).budget(), 0u);
}

TEST(WorkerPolicy, EffectiveJobs) {
  struct Case {
    WorkerPolicy policy;
    uint64_t available;
    uint64_t jobs;
  };
  // An explicit count is clamped to 1 through 256, so 0 becomes 1 and 257 becomes 256. Automatic
  // takes the machine's count, at most 6 and at least 1: 16 gives 6, 2 gives 2, 0 gives 1.
  const Case cases[] = {
      {WorkerPolicy::with_threads(0), 8, 1},
      {WorkerPolicy::with_threads(1), 8, 1},
      {WorkerPolicy::with_threads(64), 2, 64},  // an explicit count ignores the machine
      {WorkerPolicy::with_threads(256), 2, 256},
      {WorkerPolicy::with_threads(257), 2, 256},
      {WorkerPolicy::with_threads(UINT64_MAX), 2, 256},
      {WorkerPolicy::single(), 16, 1},
      {WorkerPolicy::automatic(), 16, 6},
      {WorkerPolicy::automatic(), 6, 6},
      {WorkerPolicy::automatic(), 2, 2},
      {WorkerPolicy::automatic(), 1, 1},
      {WorkerPolicy::automatic(), 0, 1},  // the platform could not tell
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.policy.effective_jobs_for(c.available), c.jobs)
        << c.policy.text() << " on " << c.available;
  }
  EXPECT_EQ(WorkerPolicy::with_threads(12).effective_jobs(), 12u);
}

TEST(WorkerPolicy, AutoFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  ASSERT_EQ(available_parallelism(), static_cast<uint64_t>(CPU_COUNT(&saved)));

  int first = 0;
  while (!CPU_ISSET(first, &saved))
    ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // Pid 0 means the calling thread, so the counts below must be read on this same thread.
  if (sched_setaffinity(0, sizeof one, &one) != 0) GTEST_SKIP() << "cannot change affinity";
  EXPECT_EQ(available_parallelism(), 1u);
  EXPECT_EQ(WorkerPolicy::automatic().effective_jobs(), 1u);
  // Put the mask back before going on, or later tests in this process would run on one CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);

  uint64_t expected = CPU_COUNT(&saved) < 6 ? static_cast<uint64_t>(CPU_COUNT(&saved)) : 6;
  EXPECT_EQ(WorkerPolicy::automatic().effective_jobs(), expected);
}

TEST(WorkerPolicy, TextForms) {
  EXPECT_EQ(WorkerPolicy::automatic().text(), "Auto");
  EXPECT_EQ(WorkerPolicy::single().text(), "Single");
  EXPECT_EQ(WorkerPolicy::with_threads(12).text(), "Threads(12)");
  EXPECT_EQ(WorkerPolicy::with_threads(0).text(), "Threads(0)");
  EXPECT_EQ(text(WorkloadProfile::Interactive), "Interactive");
  EXPECT_EQ(text(WorkloadProfile::BulkImport), "BulkImport");
  EXPECT_EQ(text(WorkloadProfile::ReadMostly), "ReadMostly");
  EXPECT_EQ(text(WorkloadProfile::ExtractMany), "ExtractMany");
}

TEST(TarnelOptions, AllZeroIsTheDefault) {
  TarnelOptions options;
  EXPECT_EQ(options.cache(), CacheMode::automatic());
  EXPECT_EQ(options.workers(), WorkerPolicy::automatic());
  EXPECT_EQ(options.workload, WorkloadProfile::Interactive);
  // Zero must stay the value of the default in these enums, so that a zero-filled struct means the
  // defaults.
  EXPECT_EQ(static_cast<int>(options.cache_mode), 0);
  EXPECT_EQ(static_cast<int>(options.worker_policy), 0);
  EXPECT_EQ(static_cast<int>(options.workload), 0);
  TarnelOptions custom{CacheMode::Kind::Bytes, 99, WorkerPolicy::Kind::Threads, 3,
                       WorkloadProfile::ExtractMany};
  EXPECT_EQ(custom.cache(), CacheMode::of_bytes(99));
  EXPECT_EQ(custom.workers(), WorkerPolicy::with_threads(3));
}

}  // namespace
}  // namespace tarnel::storage
