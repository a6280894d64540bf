// Extraction and compaction with one host operation failing, swept over every create, write,
// sync, rename and link they make: each point must fail with an error, leave the host and the
// container as they were (or, past the point of no return, marked and whole), and leave the
// handle able to do it again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/io_faults.h"
#include "support/durable_holds.h"
#include "support/failing_io.h"
#include "tarnel_api/tarnel/compaction.h"
#include "tarnel_api/tarnel/extraction_options.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;
using platform::IoOp;
using test_support::FailNthIo;

constexpr std::array<uint8_t, 32> kKey{1, 4, 1, 4, 2, 1, 3, 5, 6, 2, 3, 7, 3, 0, 9, 5,
                                       0, 4, 8, 8, 0, 1, 6, 8, 8, 7, 2, 4, 2, 0, 9, 6};
constexpr uint64_t kMax = UINT64_MAX;
// A sweep longer than this is taken for one that never ends.
constexpr uint64_t kMaxPoints = 2000;

page_api::SecureVec raw_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

const OwnerSigningKeyPair& owner() {
  static const OwnerSigningKeyPair key = OwnerSigningKeyPair::generate().value();
  return key;
}

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

FailNthIo every_operation() {
  return FailNthIo(
      {IoOp::Create, IoOp::Write, IoOp::Sync, IoOp::DirectorySync, IoOp::Rename, IoOp::Link});
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 16);
  }
  return out;
}

// The files of the fixture, by host path below the root, and their content.
using Files = std::map<std::string, std::string>;

// A few directories (one restored read-only), small files, one of several chunks, and a link.
Files fill(Tarnel& t, uint32_t seed) {
  Files files{{"a", pattern(10, seed)},
              {"d/b", pattern(3000, seed + 1)},
              {"d/e/c", pattern(700 * 1024, seed + 2)},
              {"ro/f", pattern(5, seed + 3)},
              {"empty", ""}};
  for (const char* dir : {"/d", "/d/e", "/ro"})
    EXPECT_TRUE(t.create_dir(P(dir), false)) << dir;
  EXPECT_TRUE(t.set_permissions(P("/ro"), 0500));
  for (const auto& [path, content] : files) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()),
                                         content.size());
    auto r = t.add_file_with_permissions(P("/" + path), bytes, 0640, false);
    EXPECT_TRUE(r) << path << ": " << r.error().message();
  }
  EXPECT_TRUE(t.add_symlink(P("/d/link"), P("/a"), false));
  return files;
}

// The names of every host entry below dir, relative to it.
std::vector<std::string> names_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Removes a tree that may hold directories restored without write permission.
void remove_all_writable(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) return;
  for (auto it = fs::recursive_directory_iterator(p, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(p, ec);
}

class IoFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarnel-io-faults-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    sandbox_ = pattern;
  }
  void TearDown() override {
    platform::set_io_faults(nullptr);
    remove_all_writable(sandbox_);
  }

  fs::path sandbox_;
};

constexpr ExtractOptions kRestore{kMax, kMax, kMax, true, true, false};

TEST_F(IoFaultTest, ExtractionIntoAFreshDestinationFailsAtEveryPointAndPublishesNothing) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  const Files files = fill(t, 1);
  const fs::path destination = sandbox_ / "new";
  auto expect_whole = [&] {
    for (const auto& [path, content] : files)
      EXPECT_TRUE(read_text(destination / path) == content) << path;
    EXPECT_EQ(fs::read_symlink(destination / "d" / "link"), "../a");
  };
  FailNthIo faults = every_operation();
  platform::ScopedIoFaults installed(faults);
  uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("failed at operation " + std::to_string(n));
    faults.arm(n);
    auto r = t.extract_to_directory(destination.string(), kRestore);
    faults.disarm();
    // The sweep ends at the first point past the last operation.
    if (!faults.failed()) {
      ASSERT_TRUE(r) << r.error().message();
      break;
    }
    if (r) {
      // Only a directory that exists already may fail to be made without consequence.
      EXPECT_EQ(faults.failed_op(), IoOp::Create) << "a failure reported as success";
      expect_whole();
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().message();
      // Neither the destination nor the staging directory is left.
      EXPECT_TRUE(fs::is_empty(sandbox_)) << names_below(sandbox_).front();
    }
    remove_all_writable(destination);
    ASSERT_LT(n, kMaxPoints);
  }
  EXPECT_GT(n, files.size());
  expect_whole();
}

// Enough files that their syncs run in batches on a thread of their own: a sync that fails
// there, in the first batch, a later one or the last, fails the extraction, which publishes
// nothing; none failing, every file is there. Fewer than a batch, but enough to be synced
// together at the end, the same; and so with the files' syncs held back.
TEST_F(IoFaultTest, AFailedSyncOfABatchFailsTheExtractionAndPublishesNothing) {
  struct Case {
    size_t entries;
    std::vector<uint64_t> fail_at;
  };
  const Case cases[] = {{200, {1, 64, 65, 130, 200}}, {40, {1, 17, 40}}};
  // Files fill the batches of the pass; directories, synced after them, the batches of the
  // directories' own pass.
  for (const Case& c : cases)
    for (const bool directories : {false, true}) {
      SCOPED_TRACE(std::to_string(c.entries) + (directories ? " directories" : " files"));
      Tarnel t = Tarnel::create_with_options(kKey, {});
      for (size_t i = 0; i < c.entries; ++i) {
        const std::string path = "/f" + std::to_string(i);
        if (directories) {
          ASSERT_TRUE(t.create_dir(P(path), false));
          continue;
        }
        const std::string content = pattern(100 + i, static_cast<uint32_t>(i));
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()),
                                             content.size());
        ASSERT_TRUE(t.add_file_with_permissions(P(path), bytes, 0600, false));
      }
      const fs::path destination = sandbox_ / "new";
      FailNthIo faults({IoOp::Sync});
      platform::ScopedIoFaults installed(faults);
      for (const size_t hold : test_support::kDurableHolds) {
        SCOPED_TRACE("hold " + std::to_string(hold));
        const test_support::ScopedDurableHold held(hold);
        for (const uint64_t n : c.fail_at) {
          SCOPED_TRACE("failed at sync " + std::to_string(n));
          faults.arm(n);
          auto r = t.extract_to_directory(destination.string(), kRestore);
          faults.disarm();
          ASSERT_TRUE(faults.failed());
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().message();
          EXPECT_NE(r.error().message().find("sync"), std::string::npos) << r.error().message();
          EXPECT_TRUE(fs::is_empty(sandbox_)) << names_below(sandbox_).front();
        }
        faults.arm(0);
        ASSERT_TRUE(t.extract_to_directory(destination.string(), kRestore));
        EXPECT_GE(faults.seen(), c.entries);
        for (size_t i = 0; i < c.entries; ++i) {
          const fs::path at = destination / ("f" + std::to_string(i));
          if (directories) {
            EXPECT_TRUE(fs::is_directory(at)) << at;
          } else {
            EXPECT_EQ(read_text(at), pattern(100 + i, static_cast<uint32_t>(i)));
          }
        }
        remove_all_writable(destination);
      }
    }
}

TEST_F(IoFaultTest, ExtractionIntoAnExistingDestinationNeverLeavesAHalfFileAtAName) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  const Files files = fill(t, 2);
  // Without overwrite into a root holding something of the host's; with overwrite over an
  // earlier extraction of other content.
  Tarnel older = Tarnel::create_with_options(kKey, {});
  const Files old_files = fill(older, 3);
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "into a new root");
    const fs::path root = sandbox_ / (overwrite ? "over" : "root");
    const ExtractOptions options{kMax, kMax, kMax, true, false, overwrite};
    auto prepare = [&] {
      remove_all_writable(root);
      fs::create_directories(root);
      std::ofstream(root / "kept") << "the host's";
      if (overwrite) {
        ASSERT_TRUE(older.extract_to_directory(root.string(), options));
      }
    };
    FailNthIo faults = every_operation();
    platform::ScopedIoFaults installed(faults);
    uint64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE("failed at operation " + std::to_string(n));
      prepare();
      faults.arm(n);
      auto r = t.extract_to_directory(root.string(), options);
      faults.disarm();
      if (!faults.failed()) {
        ASSERT_TRUE(r) << r.error().message();
        break;
      }
      if (r) {
        EXPECT_EQ(faults.failed_op(), IoOp::Create) << "a failure reported as success";
      } else {
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().message();
      }
      EXPECT_EQ(read_text(root / "kept"), "the host's");
      // Every name holds what was there before or the whole new content; no temporary stays.
      for (const std::string& name : names_below(root)) {
        EXPECT_EQ(name.find(".tarnel-extract-"), std::string::npos) << name;
      }
      for (const auto& [path, content] : files) {
        if (!r && !fs::exists(root / path)) continue;
        const std::string now = read_text(root / path);
        if (!r && overwrite && now == old_files.at(path)) continue;
        EXPECT_TRUE(now == content) << path;
      }
      ASSERT_LT(n, kMaxPoints);
    }
    EXPECT_GT(n, files.size());
    for (const auto& [path, content] : files)
      EXPECT_TRUE(read_text(root / path) == content) << path;
  }
}

TEST_F(IoFaultTest, SingleFileExtractionLeavesTheOldFileOrTheWholeNewOne) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  const Files files = fill(t, 5);
  const std::string& content = files.at("d/b");
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "new file");
    const fs::path destination = sandbox_ / "out" / "file";
    FailNthIo faults = every_operation();
    platform::ScopedIoFaults installed(faults);
    uint64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE("failed at operation " + std::to_string(n));
      remove_all_writable(sandbox_ / "out");
      fs::create_directories(sandbox_ / "out");
      if (overwrite) std::ofstream(destination) << "old";
      faults.arm(n);
      auto r = t.extract_file_to(P("/d/b"), destination.string(), overwrite);
      faults.disarm();
      if (!faults.failed()) {
        ASSERT_TRUE(r) << r.error().message();
        break;
      }
      ASSERT_FALSE(r) << "reported success";
      EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().message();
      std::vector<std::string> expected{"file"};
      if (!overwrite) {
        expected.clear();
      } else if (read_text(destination) != "old") {
        // Renamed into place before its directory failed to sync: whole, never torn.
        EXPECT_TRUE(read_text(destination) == content);
      }
      EXPECT_EQ(names_below(sandbox_ / "out"), expected);
      ASSERT_LT(n, kMaxPoints);
    }
    EXPECT_GT(n, 3u);
    EXPECT_TRUE(read_text(destination) == content);
  }
}

TEST_F(IoFaultTest, CompactionFailsAtEveryPointAndKeepsTheOldContainerOrMarksTheHandle) {
  const std::string path = (sandbox_ / "t.tnlx").string();
  auto created = Tarnel::create_file(path, TarnelProtection::key(raw_key()), owner());
  ASSERT_TRUE(created) << created.error().message();
  Tarnel t = std::move(*created);
  Files files = fill(t, 4);
  ASSERT_TRUE(t.commit());
  // Uncommitted on top: the compaction commits it into the fresh container.
  ASSERT_TRUE(t.add_file_with_permissions(P("/late"), std::vector<uint8_t>(100, 7), 0600, false));

  auto expect_files = [&](const TarnelCore& handle, bool with_late) {
    for (const auto& [name, content] : files) {
      auto got = handle.get_file(P("/" + name));
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      EXPECT_TRUE(std::string(got->span().begin(), got->span().end()) == content) << name;
    }
    EXPECT_EQ(handle.get_file(P("/late")).has_value(), with_late);
  };
  auto reopened = [&] {
    auto r = Tarnel::open_path_with_secret_key_options(path, raw_key(), {});
    EXPECT_TRUE(r) << r.error().message();
    return r;
  };
  auto no_temporary = [&] {
    for (const std::string& name : names_below(sandbox_)) {
      EXPECT_EQ(name.find(".compact-"), std::string::npos) << name;
    }
  };

  std::string before = read_text(path);
  bool late_committed = false;
  FailNthIo faults = every_operation();
  platform::ScopedIoFaults installed(faults);
  uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("failed at operation " + std::to_string(n));
    faults.arm(n);
    auto r = t.compact();
    faults.disarm();
    if (!faults.failed()) {
      ASSERT_TRUE(r) << r.error().message();
      break;
    }
    ASSERT_FALSE(r) << "reported success";
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().message();
    no_temporary();
    if (!t.failed_write()) {
      // Before the swap: the old container as it was, and the handle as it was.
      EXPECT_EQ(read_text(path), before);
      expect_files(t, true);
      if (auto again = reopened()) expect_files(*again, late_committed);
    } else {
      // After the swap (the rename was not made durable): the compacted container is in
      // place and whole, and only a handle opened again may write to it.
      if (auto again = reopened()) expect_files(*again, true);
      { Tarnel closing = std::move(t); }
      auto writable = Tarnel::open_for_write(path, TarnelOpen::key(raw_key()), owner());
      ASSERT_TRUE(writable) << writable.error().message();
      t = std::move(*writable);
      before = read_text(path);
      late_committed = true;
    }
    ASSERT_LT(n, kMaxPoints);
  }
  EXPECT_GT(n, 1u);
  EXPECT_FALSE(t.failed_write());
  expect_files(t, true);
  if (auto again = reopened()) expect_files(*again, true);
  no_temporary();
  // The handle goes on committing to the compacted file.
  ASSERT_TRUE(t.add_file_with_permissions(P("/after"), std::vector<uint8_t>(3, 1), 0600, false));
  ASSERT_TRUE(t.commit());
}

}  // namespace
}  // namespace tarnel::engine
