// Secure memory where ordinary memory runs out: dropping a secret never ends the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "page_api/secure_access.h"
#include "page_api/secure_vec.h"
#include "support/failing_allocations.h"

namespace tarnel::page_api {
namespace {

// A new thread's list of drops deferred to the end of its read access is empty: the first
// drop inside an access has to grow it.
TEST(SecureMemory, ASecretDroppedInsideAReadAccessWhereMemoryRunsOutEndsNothing) {
  const std::vector<uint8_t> bytes(100, 7);
  std::thread([&] {
    auto kept = SecureVec::try_from_slice(bytes);
    auto dropped = SecureVec::try_from_slice(bytes);
    ASSERT_TRUE(kept && dropped);
    read_access([&](SecureReadAccess& access) {
      ASSERT_TRUE(access.slice(*kept->allocation(), bytes.size()));
      test_support::fail_allocation(1);
      { SecureVec gone = std::move(*dropped); }
      test_support::disarm();
    });
    auto view = kept->with_bytes([](std::span<const uint8_t> b) { return b[99]; });
    ASSERT_TRUE(view);
    EXPECT_EQ(*view, 7);
  }).join();
}

}  // namespace
}  // namespace tarnel::page_api
