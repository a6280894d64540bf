// Dropping a tarnel file that was created but never put in place (a vault whose creation
// failed), while memory runs out: each allocation of the drop is made to fail in turn, in a
// child process per try. The drop never ends the process and takes the temporary and its lock
// file with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/failing_allocations.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using test_support::disarm;
using test_support::fail_allocation;
using test_support::in_child;

constexpr std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
constexpr int kSetUp = 6;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

TEST(CreateMemory, AnUnpublishedFileDroppedWhereMemoryRunsOutLeavesNothingBehind) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("tarnel-create-memory-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "t.tnlx").string();
  // Made unarmed; only the drop at the end of the scope runs with the n-th allocation failing.
  const auto made_and_dropped = [&](int64_t n) {
    return [&path, n]() -> int {
      disarm();
      auto key = page_api::SecureVec::try_from_slice(kKey);
      auto signing = keys::OwnerSigningKeyPair::generate();
      if (!key || !signing) return kSetUp;
      auto t = Tarnel::create_file_unpublished_assuming_locked(
          path, TarnelProtection::key(std::move(*key)), *signing);
      if (!t) return kSetUp;
      fail_allocation(n);
      return 0;
    };
  };
  const ChildRun clean = in_child(0, made_and_dropped(0));
  ASSERT_TRUE(clean.ended_cleanly());
  ASSERT_EQ(names_in(dir), std::vector<std::string>{});

  // A drop that allocates nothing cannot run out; each one it does make is failed in turn.
  for (int64_t n = 1; n <= clean.allocations; ++n) {
    const ChildRun run = in_child(n, made_and_dropped(n));
    EXPECT_TRUE(run.ended_cleanly())
        << "allocation " << n << ": exit " << run.exit_code << ", signal " << run.signal;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{}) << "allocation " << n;
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnel::engine
