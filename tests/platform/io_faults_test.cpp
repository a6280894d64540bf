// Failing platform operations on purpose: the chosen kind, the n-th time, with nothing done;
// and the kernel's asynchronous syncs, which such a fault reaches as well.
#include "platform/io_faults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "platform/async_sync.h"
#include "platform/files.h"
#include "support/failing_io.h"

namespace tarnel::platform {
namespace {

namespace fs = std::filesystem;
using test_support::FailNthIo;

// Operations run through dir_fd_, and the tests then look through dir_ to see that a failed one
// left no trace.
class IoFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarnel-faults-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    dir_fd_ = std::move(open_directory(kCurrentDirectory, dir_.c_str(), false).value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  UniqueFd dir_fd_;
};

TEST_F(IoFaultsTest, TheNthChosenOperationFailsBeforeItReachesTheKernel) {
  FailNthIo faults({IoOp::Create, IoOp::Rename}, ENOSPC);
  ScopedIoFaults installed(faults);
  // Creating "a" is the first chosen operation and making "d" the second, so the directory is the
  // one that fails. Directories count as Create too.
  faults.arm(2);
  auto first = create_file(dir_fd_.get(), "a", 0600);
  ASSERT_TRUE(first);
  // Writes and syncs are not chosen: they neither count nor fail.
  const std::array<uint8_t, 1> one{1};
  EXPECT_EQ(write_all(first->get(), one), 0);
  EXPECT_EQ(sync_file(first->get()), 0);
  EXPECT_EQ(faults.seen(), 1u);
  EXPECT_FALSE(faults.failed());

  EXPECT_EQ(make_directory(dir_fd_.get(), "d", 0700), ENOSPC);
  EXPECT_TRUE(faults.failed());
  EXPECT_FALSE(fs::exists(dir_ / "d"));
  // Only the n-th fails.
  EXPECT_EQ(replace_file(dir_fd_.get(), "a", dir_fd_.get(), "b"), 0);
  EXPECT_EQ(faults.seen(), 3u);

  // Arming starts the count afresh, so the very next rename is the one that fails.
  faults.arm(1);
  EXPECT_EQ(replace_file(dir_fd_.get(), "b", dir_fd_.get(), "c"), ENOSPC);
  EXPECT_TRUE(fs::exists(dir_ / "b"));
  EXPECT_FALSE(fs::exists(dir_ / "c"));
}

TEST_F(IoFaultsTest, EveryKindCanBeFailed) {
  auto file = create_file(dir_fd_.get(), "f", 0600);
  ASSERT_TRUE(file);
  std::ofstream(dir_ / "temp") << "t";
  const std::array<uint8_t, 3> data{1, 2, 3};
  struct Case {
    IoOp op;
    std::function<int()> run;
  };
  // The cases share their files and rely on each failure doing nothing: if the rename went
  // through, "temp" would be missing for the link after it.
  const std::vector<Case> cases{
      {IoOp::Create, [&] { return make_symlink("f", dir_fd_.get(), "l"); }},
      {IoOp::Write, [&] { return write_all(file->get(), data); }},
      {IoOp::Write, [&] { return write_all_at(file->get(), data, 7); }},
      {IoOp::Sync, [&] { return sync_file(file->get()); }},
      {IoOp::Sync, [&] { return sync_file_data(file->get()); }},
      {IoOp::Sync, [&] { return sync_file_system(file->get()); }},
      {IoOp::DirectorySync, [&] { return sync_directory(dir_fd_.get()); }},
      {IoOp::Rename, [&] { return replace_file(dir_fd_.get(), "temp", dir_fd_.get(), "f"); }},
      {IoOp::Link, [&] { return link_no_replace(dir_fd_.get(), "temp", "new"); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    FailNthIo faults({cases[i].op});
    // Declared after faults, so it is destroyed first and the faults are uninstalled before the
    // object goes away. Each round gets a fresh pair.
    ScopedIoFaults installed(faults);
    faults.arm(1);
    // No error number was given to FailNthIo, and EIO is what it then reports.
    EXPECT_EQ(cases[i].run(), EIO);
    EXPECT_TRUE(faults.failed());
  }
  // Nothing was done.
  EXPECT_EQ(fs::file_size(dir_ / "f"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "l"));
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_TRUE(fs::exists(dir_ / "temp"));
}

TEST_F(IoFaultsTest, AsynchronousSyncsEndWithTheirTagsAndCarryAnInjectedFailure) {
  auto syncs = AsyncSyncs::take(8);
  if (!syncs) GTEST_SKIP() << "no asynchronous I/O here";
  std::vector<UniqueFd> files;
  std::vector<AsyncSyncs::Request> requests;
  for (uint64_t i = 0; i < 3; ++i) {
    auto fd = create_file(dir_fd_.get(), ("f" + std::to_string(i)).c_str(), 0600);
    ASSERT_TRUE(fd);
    // The request holds only the descriptor number, so the file has to stay open until its sync
    // has ended. The vector of files sees to that.
    requests.push_back({fd->get(), 100 + i});
    files.push_back(std::move(*fd));
  }
  FailNthIo faults({IoOp::Sync});
  ScopedIoFaults installed(faults);
  faults.arm(2);
  auto taken = syncs->submit(requests, true);
  if (!taken || *taken == 0) GTEST_SKIP() << "no asynchronous fsync on this file system";
  // The injected failure does not lower this count. The second request is taken like the others,
  // and its error arrives with its completion.
  ASSERT_EQ(*taken, 3u);
  std::set<uint64_t> tags;
  size_t failures = 0;
  std::array<AsyncSyncs::Completion, AsyncSyncs::kMaxBatch> done{};
  // Completions may come in any order and several at once, so the loop runs until three different
  // tags have been seen and not for a fixed number of calls.
  while (tags.size() < 3) {
    auto n = syncs->reap(1, done);
    ASSERT_TRUE(n);
    for (size_t i = 0; i < *n; ++i) {
      tags.insert(done[i].tag);
      failures += done[i].err == EIO ? 1 : 0;
    }
  }
  EXPECT_EQ(tags, (std::set<uint64_t>{100, 101, 102}));
  // Armed for the second of three syncs: all three are counted, and just one ends with EIO.
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(faults.seen(), 3u);
}

}  // namespace
}  // namespace tarnel::platform
