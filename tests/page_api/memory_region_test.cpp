/*
 * Checks the mapped regions that arenas are built on: whole data pages between two guard pages,
 * refusal of sizes that overflow, and faults on touching a guard or a closed page. Two tests
 * change the process's capabilities and locked-memory limit, so they do their work in a death-test
 * child, whose exit code is 0 for success or 10 to 13 for the step that failed.
 */
#include "page_api/memory_region.h"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "page_api/arena.h"
#include "page_api/secure_vec.h"

namespace tarnel::page_api {
namespace {

TEST(MemoryRegion, LayoutRoundsToPagesBetweenTwoGuards) {
  const uint64_t p = page_size();
  struct Case {
    uint64_t request;
    uint64_t len;
  } cases[] = {{1, p}, {p, p}, {p + 1, 2 * p}, {65536, (65536 + p - 1) / p * p}};
  for (const auto& c : cases) {
    auto region = MemoryRegion::create(c.request);
    ASSERT_TRUE(region) << c.request;
    EXPECT_EQ(region->len(), c.len);
    // map_len includes both guards and len does not, so a request for 1 byte maps three pages.
    EXPECT_EQ(region->map_len(), c.len + 2 * p);
    EXPECT_EQ(region->data(), region->base() + p);
  }
}

TEST(MemoryRegion, OverflowingSizeMapsNothing) {
  // The last two sizes overflow at different steps. UINT64_MAX - p + 2 wraps while being rounded
  // up to a page; UINT64_MAX - p still rounds to 2^64 - p and wraps only when the two guards are
  // added.
  for (uint64_t size : {UINT64_MAX, UINT64_MAX - page_size() + 2, UINT64_MAX - page_size()}) {
    auto region = MemoryRegion::create(size);
    ASSERT_FALSE(region);
    EXPECT_EQ(region.error(), Error::CapacityOverflow) << size;
  }
}

using MemoryRegionDeathTest = ::testing::Test;

TEST_F(MemoryRegionDeathTest, GuardPagesAndClosedDataPagesFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto region = MemoryRegion::create(1);
  ASSERT_TRUE(region);
  // volatile keeps the compiler from dropping reads whose result is discarded.
  const volatile uint8_t* front_guard = region->base();
  const volatile uint8_t* back_guard = region->base() + region->map_len() - 1;
  const volatile uint8_t* data = region->data();
  EXPECT_DEATH((void)*front_guard, "");
  EXPECT_DEATH((void)*back_guard, "");
  EXPECT_DEATH((void)*data, "");
}

// Root bypasses the locked-memory limit through CAP_IPC_LOCK; drop it so that the limit bites.
void drop_ipc_lock_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  // The capability sets are split into 32-bit words: the quotient picks the word, the remainder
  // the bit.
  data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  (void)syscall(SYS_capset, &header, data);
}

int allocate_under_zero_lock_limit() {
  drop_ipc_lock_capability();
  // With the hard limit at zero as well, there is nothing the soft limit could be raised to.
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) return 10;
  auto region = MemoryRegion::create(kAllocationChunkBytes);
  if (region || region.error() != Error::WeakAllocationDisabled) return 11;
  const uint8_t byte = 7;
  auto vec = SecureVec::try_from_slice(std::span<const uint8_t>(&byte, 1));
  if (vec || vec.error() != Error::WeakAllocationDisabled) return 12;
  return 0;
}

TEST_F(MemoryRegionDeathTest, FailedLockIsWeakAllocationDisabled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(allocate_under_zero_lock_limit()), ::testing::ExitedWithCode(0), "");
}

// A soft limit below what one arena needs is raised to the hard limit on first use.
int allocate_under_low_soft_limit() {
  drop_ipc_lock_capability();
  rlimit limit{};
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return 10;
  constexpr rlim_t kEightMiB = rlim_t{8} << 20;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kEightMiB) return 0;  // cannot show it
  // The allocation can succeed only if the soft limit is raised on the way; code 13 means it did
  // not end at the hard limit.
  rlimit low{0, kEightMiB};
  if (setrlimit(RLIMIT_MEMLOCK, &low) != 0) return 11;
  const uint8_t byte = 7;
  auto vec = SecureVec::try_from_slice(std::span<const uint8_t>(&byte, 1));
  if (!vec) return 12;
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0 || limit.rlim_cur != kEightMiB) return 13;
  return 0;
}

TEST_F(MemoryRegionDeathTest, LowSoftLockLimitIsRaisedToTheHardLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(allocate_under_low_soft_limit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnel::page_api
