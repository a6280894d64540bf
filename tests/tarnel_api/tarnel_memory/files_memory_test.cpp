// Importing into and extracting from a tarnel file while memory runs out: each sampled
// allocation of the work is made to fail in turn, in a child process per try. A try must end
// cleanly (its call failing with an error, or a std::bad_alloc out of it), never end the
// process, and leave the file at one of its commits and the host without a partial
// destination.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/failing_allocations.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/tarnel/extraction_options.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using test_support::failure_points;
using test_support::in_child;

constexpr std::array<uint8_t, 32> kKey{2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                       2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// What a child's body reports, besides 0 (it held).
enum Code : int { kFailed = 1, kUnopenable = 2, kPartial = 3, kWrongContent = 4, kSetUp = 6 };

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

std::vector<uint8_t> content_of(size_t i) {
  // A 5 MiB file among small ones, so that the import writes large frames as well as packs.
  const size_t n = i == 0 ? (5u << 20) : 1 + (i * 37) % 3000;
  std::vector<uint8_t> v(n);
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

constexpr size_t kFiles = 301;

constexpr size_t kDirs = 7;

std::string dir_name(size_t d) {
  char name[16];
  std::snprintf(name, sizeof name, "/d%02zu", d);
  return name;
}

std::string name_of(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "/file-%04zu", i);
  return dir_name(i % kDirs) + name;
}

class FilesMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tarnel-files-memory-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the file with one empty commit, in a child: the parent starts no threads, so
  // that every try forks from a process of one thread.
  void create_empty(const std::string& path) {
    const ChildRun made = in_child(0, [&]() -> int {
      auto t = Tarnel::create_path_with_secret_key_and_options(path, secret_key(),
                                                               TarnelId::new_random().value(), {});
      if (!t) return kSetUp;
      t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
      return t->commit() ? 0 : kSetUp;
    });
    ASSERT_TRUE(made.ended_cleanly());
  }

  // Adds every file under bulk import and commits; kFailed when a step failed cleanly.
  static int import_all(const std::string& path) {
    storage::TarnelOptions options;
    options.workload = storage::WorkloadProfile::BulkImport;
    auto key = page_api::SecureVec::try_from_slice(kKey);
    if (!key) return kFailed;
    auto t = Tarnel::open_path_with_secret_key_options_for_write(path, std::move(*key), options);
    if (!t) return kFailed;
    auto signing = keys::OwnerSigningKeyPair::generate();
    if (!signing) return kFailed;
    t->install_owner_signing_key(std::move(*signing));
    for (size_t d = 0; d < kDirs; ++d) {
      if (!t->create_dir(P(dir_name(d)), false)) return kFailed;
    }
    for (size_t i = 0; i < kFiles; ++i) {
      if (!t->add_file_with_permissions(P(name_of(i)), content_of(i), 0640, false)) return kFailed;
    }
    return t->commit() ? 0 : kFailed;
  }

  // 0 when the file opens with none of the files or with all of them, whole.
  static int at_a_commit(const std::string& path) {
    auto t = Tarnel::open_path_with_secret_key_options(path, secret_key(), {});
    if (!t) return kUnopenable;
    size_t files = 0;
    for (const auto& [p, e] : t->entries()) {
      if (e.kind == toc::TocEntryKind::File) ++files;
    }
    if (files == 0) return 0;
    if (files != kFiles) return kPartial;
    for (size_t i = 0; i < kFiles; i += 50) {
      auto got = t->get_file(P(name_of(i)));
      const std::vector<uint8_t> want = content_of(i);
      if (!got || !std::ranges::equal(got->span(), want)) {
        return kWrongContent;
      }
    }
    return 0;
  }

  fs::path dir_;
};

std::string describe(int64_t n, const ChildRun& run) {
  return "allocation " + std::to_string(n) + ": exit " + std::to_string(run.exit_code) +
         ", signal " + std::to_string(run.signal);
}

TEST_F(FilesMemory, AnImportThatRunsOutOfMemoryLeavesTheFileAtOneOfItsCommits) {
  const std::string base = (dir_ / "base.tnlx").string();
  create_empty(base);
  const std::string path = (dir_ / "t.tnlx").string();
  const auto fresh_copy = [&] {
    fs::remove(path);
    fs::copy_file(base, path);
  };
  fresh_copy();
  const ChildRun clean = in_child(0, [&] { return import_all(path); });
  ASSERT_TRUE(clean.ended_cleanly()) << describe(0, clean);
  ASSERT_EQ(in_child(0, [&] { return at_a_commit(path); }).exit_code, 0);
  ASSERT_GT(clean.allocations, 1000);

  for (int64_t n : failure_points(clean.allocations)) {
    fresh_copy();
    const ChildRun run = in_child(n, [&] { return import_all(path); });
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == kFailed) << describe(n, run);
    const ChildRun check = in_child(0, [&] { return at_a_commit(path); });
    EXPECT_EQ(check.exit_code, 0) << "after " << describe(n, run);
  }
}

// 0 when dest holds every file whole.
int extracted_whole(const fs::path& dest) {
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (e.is_regular_file()) ++files;
  }
  if (files != kFiles) return kPartial;
  for (size_t i = 0; i < kFiles; i += 50) {
    std::ifstream in(dest.string() + name_of(i), std::ios::binary);
    const std::vector<uint8_t> got{std::istreambuf_iterator<char>(in), {}};
    if (got != content_of(i)) return kWrongContent;
  }
  return 0;
}

TEST_F(FilesMemory, AnExtractionThatRunsOutOfMemoryFailsCleanlyAndLeavesNoDestination) {
  const std::string path = (dir_ / "t.tnlx").string();
  create_empty(path);
  ASSERT_TRUE(in_child(0, [&] { return import_all(path); }).ended_cleanly());
  const fs::path out = dir_ / "out";
  const fs::path dest = out / "tree";
  const auto extract = [&]() -> int {
    auto key = page_api::SecureVec::try_from_slice(kKey);
    if (!key) return kFailed;
    auto t = Tarnel::open_path_with_secret_key_options(path, std::move(*key), {});
    if (!t) return kFailed;
    t->set_worker_policy(storage::WorkerPolicy::with_threads(4));
    return t->extract_to_directory(dest.string(),
                                   ExtractOptions{kMax, kMax, kMax, true, false, false})
               ? 0
               : kFailed;
  };
  fs::create_directories(out);
  const ChildRun clean = in_child(0, extract);
  ASSERT_TRUE(clean.ended_cleanly()) << describe(0, clean);
  ASSERT_EQ(extracted_whole(dest), 0);

  for (int64_t n : failure_points(clean.allocations)) {
    fs::remove_all(out);
    fs::create_directories(out);
    const ChildRun run = in_child(n, extract);
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == kFailed) << describe(n, run);
    // Nothing but the destination itself, whole, or nothing at all: no staging left beside.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(out))
      left.push_back(e.path());
    if (left.empty()) continue;
    EXPECT_EQ(left, std::vector<fs::path>{dest}) << describe(n, run);
    if (left == std::vector<fs::path>{dest}) {
      EXPECT_EQ(extracted_whole(dest), 0) << describe(n, run);
    }
  }
}

}  // namespace
}  // namespace tarnel::engine
