// Whole-tree extraction to the host, tried as an attacker would: host links planted at every
// level, crafted namespaces, things already in the way and limits one past their bound. Every
// failure must leave the outside untouched and a new destination absent; the parallel pass
// must write exactly what the sequential one writes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/io_faults.h"
#include "support/durable_holds.h"
#include "support/failing_io.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/tarnel/extraction.h"
#include "tarnel_api/tarnel/extraction_options.h"
#include "tarnel_api/tarnel/host_files.h"
#include "tarnel_api/tarnel/parallel_for.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/work_progress.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;
using storage::WorkerPolicy;
using toc::TocEntryKind;

constexpr std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr ExtractOptions kAll{kMax, kMax, kMax, true, false, false};

ExtractOptions with(bool include_symlinks, bool restore, bool overwrite) {
  return ExtractOptions{kMax, kMax, kMax, include_symlinks, restore, overwrite};
}

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

std::vector<uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What a host tree holds, name by name: kind, permission bits and content or link text.
struct Node {
  char kind = '?';
  uint32_t mode = 0;
  std::string data;
  friend bool operator==(const Node&, const Node&) = default;
};
using Tree = std::map<std::string, Node>;

void walk(const fs::path& dir, const std::string& prefix, Tree& out) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = prefix + e.path().filename().string();
    Node n;
    n.mode = mode_of(e.path());
    if (e.is_symlink()) {
      n.kind = 'l';
      n.data = fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      n.kind = 'd';
      walk(e.path(), name + "/", out);
    } else {
      n.kind = 'f';
      n.data = read_text(e.path());
    }
    out.emplace(name, std::move(n));
  }
}

Tree tree_of(const fs::path& dir) {
  Tree t;
  walk(dir, "", t);
  return t;
}

// Removes a tree that may hold directories restored without write permission.
void remove_tree_all(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(p, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
  }
  fs::remove_all(p, ec);
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

Tarnel memory_tarnel() {
  return Tarnel::create_with_options(kKey, {});
}

void add(Tarnel& t, const std::string& path, std::string_view content, uint32_t mode = 0600) {
  auto r = t.add_file_with_permissions(P(path), bytes(content), mode, false);
  ASSERT_TRUE(r) << path << ": " << r.error().message();
}

void mkdir_in(Tarnel& t, const std::string& path, uint32_t mode = 0700) {
  ASSERT_TRUE(t.create_dir(P(path), false)) << path;
  ASSERT_TRUE(t.set_permissions(P(path), mode)) << path;
}

// An entry no honest writer makes (a file below a symlink, a size past its content): how a
// crafted container would present itself once opened.
void put_raw(Tarnel& t, const std::string& path, TocEntryKind kind, uint64_t size = 0,
             std::vector<toc::FileChunk> chunks = {}) {
  t.put_entry(
      TocEntry{P(path), std::move(chunks), size, 0, 0, 0, toc::default_mode(kind), false, kind});
}

// A sandbox in the build directory: the parent of new destinations, an existing root, and
// beside them the "outside" an attack aims at.
class ExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::current_path() / "extraction-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    sandbox_ = pattern;
    fs::create_directory(sandbox_ / "root");
    fs::create_directory(sandbox_ / "outside");
    fs::create_directory(sandbox_ / "outside" / "dir");
    write_text(sandbox_ / "outside" / "secret", "untouched");
  }
  void TearDown() override { remove_tree_all(sandbox_); }

  fs::path root() const { return sandbox_ / "root"; }
  fs::path fresh() const { return sandbox_ / "new"; }
  fs::path outside() const { return sandbox_ / "outside"; }

  void expect_outside_untouched() const {
    EXPECT_EQ(names_in(outside()), (std::vector<std::string>{"dir", "secret"}));
    EXPECT_TRUE(names_in(outside() / "dir").empty());
    EXPECT_EQ(read_text(outside() / "secret"), "untouched");
  }
  // After a failed extraction to fresh(): no destination, no staging directory.
  void expect_no_new_destination() const {
    EXPECT_EQ(names_in(sandbox_), (std::vector<std::string>{"outside", "root"}));
  }

  fs::path sandbox_;
};

void expect_error(const Status& r, ErrorKind kind, const std::string& text) {
  ASSERT_FALSE(r) << "succeeded, expected " << text;
  EXPECT_EQ(r.error().kind(), kind) << r.error().diagnostic();
  if (!text.empty()) {
    EXPECT_EQ(r.error().text(), text);
  }
}

TEST_F(ExtractionTest, EveryKindArrivesWithItsModeWhateverTheUmask) {
  Tarnel t = memory_tarnel();
  mkdir_in(t, "/docs", 0750);
  add(t, "/docs/a", "alpha", 0640);
  mkdir_in(t, "/dir", 0711);
  ASSERT_TRUE(t.add_symlink(P("/dir/link"), P("/docs/a"), false));
  ASSERT_TRUE(t.add_symlink(P("/top"), P("/docs"), false));
  // Read-only directories still receive their children: modes go on after the pass.
  mkdir_in(t, "/ro", 0500);
  add(t, "/ro/f", "frozen", 0400);
  add(t, "/empty", "", 0644);

  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ScopedUmask umask(mask);
    remove_tree_all(fresh());
    ASSERT_TRUE(t.extract_to_directory(fresh().string(), with(true, true, false)));
    const Tree expected{
        {"dir", {'d', 0711, ""}},        {"dir/link", {'l', 0777, "../docs/a"}},
        {"docs", {'d', 0750, ""}},       {"docs/a", {'f', 0640, "alpha"}},
        {"empty", {'f', 0644, ""}},      {"ro", {'d', 0500, ""}},
        {"ro/f", {'f', 0400, "frozen"}}, {"top", {'l', 0777, "docs"}},
    };
    EXPECT_EQ(tree_of(fresh()), expected);
    EXPECT_EQ(mode_of(fresh()), 0700u);

    // Without restore_permissions what extraction makes stays private to the user.
    remove_tree_all(fresh());
    ASSERT_TRUE(t.extract_to_directory(fresh().string(), with(false, false, false)));
    const Tree private_tree{
        {"dir", {'d', 0700, ""}},   {"docs", {'d', 0700, ""}}, {"docs/a", {'f', 0600, "alpha"}},
        {"empty", {'f', 0600, ""}}, {"ro", {'d', 0700, ""}},   {"ro/f", {'f', 0600, "frozen"}},
    };
    EXPECT_EQ(tree_of(fresh()), private_tree);
  }
  EXPECT_EQ(names_in(sandbox_), (std::vector<std::string>{"new", "outside", "root"}));
}

// Below a directory with a default ACL, the ACL and not the creation mask decides what a new
// file gets: a file made with its stored mode would come out with fewer bits than it has.
TEST_F(ExtractionTest, ModesAreExactBelowADefaultAcl) {
  Tarnel t = memory_tarnel();
  add(t, "/shared", "for the group", 0644);
  add(t, "/open", "for everyone", 0666);
  // user::rwx, group::r-x, other::--- (the binary form of a POSIX ACL attribute).
  const std::array<uint32_t, 7> acl{0x0002,     0x00070001, 0xffffffff, 0x00050004,
                                    0xffffffff, 0x00000020, 0xffffffff};
  const fs::path parent = sandbox_ / "acl";
  fs::create_directory(parent);
  if (::setxattr(parent.c_str(), "system.posix_acl_default", acl.data(), sizeof acl, 0) != 0) {
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  }
  ScopedUmask umask(0);
  ASSERT_TRUE(t.extract_to_directory((parent / "new").string(), with(false, true, false)));
  EXPECT_EQ(mode_of(parent / "new" / "shared"), 0644u);
  EXPECT_EQ(mode_of(parent / "new" / "open"), 0666u);
}

TEST_F(ExtractionTest, EmptyTarnelMakesAnEmptyDestinationAndLeavesAnExistingOneAlone) {
  Tarnel t = memory_tarnel();
  ASSERT_TRUE(t.extract_to_directory(fresh().string(), kAll));
  EXPECT_TRUE(fs::is_directory(fresh()));
  EXPECT_TRUE(names_in(fresh()).empty());

  write_text(root() / "kept", "mine");
  ASSERT_TRUE(t.extract_to_directory(root().string(), kAll));
  EXPECT_EQ(tree_of(root()), (Tree{{"kept", {'f', mode_of(root() / "kept"), "mine"}}}));
}

TEST_F(ExtractionTest, LimitsHoldAtTheBoundAndFailOnePastIt) {
  Tarnel t = memory_tarnel();
  mkdir_in(t, "/d");
  add(t, "/d/a", "1234");
  add(t, "/d/b", "1234567890");
  add(t, "/d/c", "123");
  ASSERT_TRUE(t.add_symlink(P("/l"), P("/d/a"), false));
  // 5 entries, largest file 10 bytes, 17 bytes in all.
  struct Case {
    uint64_t max_file, max_total, max_nodes;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {10, 17, 5, ""},
      {10, 17, 4, "node count 5 exceeds limit 4"},
      {9, 17, 5, "/d/b is 10 bytes, limit is 9"},
      // Totals are checked file by file: the error names the total at the first file past it.
      {10, 16, 5, "total extracted bytes 17 exceeds limit 16"},
      {10, 13, 5, "total extracted bytes 14 exceeds limit 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const ExtractOptions options{c.max_file, c.max_total, c.max_nodes, true, false, false};
    auto r = t.extract_to_directory(fresh().string(), options);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().diagnostic();
      EXPECT_EQ(names_in(fresh()), (std::vector<std::string>{"d", "l"}));
      remove_tree_all(fresh());
    } else {
      expect_error(r, ErrorKind::SecurityLimitExceeded, c.error);
      expect_no_new_destination();
      // Into an existing directory too nothing is created: the plan is checked first.
      expect_error(t.extract_to_directory(root().string(), options),
                   ErrorKind::SecurityLimitExceeded, c.error);
      EXPECT_TRUE(names_in(root()).empty());
    }
  }

  // Sizes a crafted container could claim: the sum must not wrap.
  Tarnel huge = memory_tarnel();
  put_raw(huge, "/x", TocEntryKind::File, uint64_t{1} << 63);
  put_raw(huge, "/y", TocEntryKind::File, uint64_t{1} << 63);
  expect_error(huge.extract_to_directory(fresh().string(), kAll), ErrorKind::SecurityLimitExceeded,
               "total extracted size overflow");
  expect_no_new_destination();
}

TEST_F(ExtractionTest, HostLinkToOutsideInPlaceOfADirectoryIsNeverFollowed) {
  Tarnel t = memory_tarnel();
  mkdir_in(t, "/docs");
  add(t, "/docs/a", "payload");
  fs::create_directory_symlink(outside() / "dir", root() / "docs");
  expect_error(t.extract_to_directory(root().string(), kAll), ErrorKind::SecurityLimitExceeded,
               "destination exists: " + (root() / "docs").string());
  expect_error(t.extract_to_directory(root().string(), with(true, true, true)),
               ErrorKind::SecurityLimitExceeded, "extraction destination escaped root");
  EXPECT_EQ(fs::read_symlink(root() / "docs"), outside() / "dir");
  expect_outside_untouched();
}

TEST_F(ExtractionTest, FileBelowASymlinkEntryIsRefused) {
  // A namespace no writer makes: /l is a symlink and /l/f a file below it.
  Tarnel t = memory_tarnel();
  mkdir_in(t, "/x");
  ASSERT_TRUE(t.add_symlink(P("/l"), P("/x"), false));
  put_raw(t, "/l/f", TocEntryKind::File, 3);
  expect_error(t.extract_to_directory(fresh().string(), kAll), ErrorKind::SecurityLimitExceeded,
               "extraction destination escaped root");
  expect_no_new_destination();

  // Without symlinks, a host link already at /l must not carry the file outside either.
  fs::create_directory_symlink(outside() / "dir", root() / "l");
  for (const bool overwrite : {false, true}) {
    expect_error(t.extract_to_directory(root().string(), with(overwrite, false, overwrite)),
                 ErrorKind::SecurityLimitExceeded, "extraction destination escaped root");
  }
  expect_outside_untouched();
}

TEST_F(ExtractionTest, DanglingLinkAtAFilesPlaceIsReplacedNotFollowed) {
  Tarnel t = memory_tarnel();
  add(t, "/f", "content");
  fs::create_symlink(outside() / "planted", root() / "f");
  expect_error(t.extract_to_directory(root().string(), kAll), ErrorKind::SecurityLimitExceeded,
               "destination exists: " + (root() / "f").string());
  EXPECT_TRUE(fs::is_symlink(root() / "f"));
  ASSERT_TRUE(t.extract_to_directory(root().string(), with(true, false, true)));
  EXPECT_FALSE(fs::is_symlink(root() / "f"));
  EXPECT_EQ(read_text(root() / "f"), "content");
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"f"}));
  expect_outside_untouched();
}

TEST_F(ExtractionTest, ExistingFileWhereADirectoryMustGoStays) {
  Tarnel t = memory_tarnel();
  mkdir_in(t, "/d");
  add(t, "/d/x", "inner");
  write_text(root() / "d", "keep");
  expect_error(t.extract_to_directory(root().string(), kAll), ErrorKind::SecurityLimitExceeded,
               "destination exists: " + (root() / "d").string());
  auto r = t.extract_to_directory(root().string(), with(true, false, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().diagnostic();
  EXPECT_EQ(read_text(root() / "d"), "keep");
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"d"}));
  expect_outside_untouched();
}

// A small file system of its own at a directory of the sandbox: read-only, or with room for
// little. Mounting needs privileges the test may not have; ok() says whether it is there.
class SmallMount {
 public:
  SmallMount(const fs::path& at, bool read_only) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs",
                       MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0), "size=64k") == 0;
  }
  ~SmallMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;
  bool ok() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(ExtractionTest, HostFailuresNameThePathTheyConcern) {
  Tarnel t = memory_tarnel();
  mkdir_in(t, "/d");
  // Larger than the small file system, and not compressible to fit it.
  ASSERT_TRUE(t.add_file_with_permissions(P("/d/big"), noise(256 << 10, 7), 0600, false));
  write_text(sandbox_ / "plain", "a file");
  // Overwriting lets a directory entry meet the file "plain" in its place.
  Tarnel over_file = memory_tarnel();
  mkdir_in(over_file, "/plain");
  SmallMount read_only(sandbox_ / "ro", true);
  SmallMount full(sandbox_ / "full", false);
  const std::string sandbox = fs::canonical(sandbox_).string();
  struct Case {
    const char* name;
    const Tarnel* tarnel;
    std::string destination;
    ExtractOptions options;
    bool needs_mount;
    // What the message must hold: the host path, then the system's reason.
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a file in place of the destination's parent", &t, (sandbox_ / "plain" / "new").string(),
       kAll, false, (sandbox_ / "plain").string(), "Not a directory (os error 20)"},
      {"a file in place of an entry's directory", &over_file, sandbox_.string(),
       with(true, false, true), false, sandbox + "/plain", "Not a directory (os error 20)"},
      {"a new destination on a read-only file system", &t, (sandbox_ / "ro" / "new").string(), kAll,
       true, sandbox + "/ro/.tarnel-extract-", "Read-only file system (os error 30)"},
      {"an existing destination on a read-only file system", &t, (sandbox_ / "ro").string(), kAll,
       true, sandbox + "/ro/d", "Read-only file system (os error 30)"},
      {"a new destination on a full file system", &t, (sandbox_ / "full" / "new").string(), kAll,
       true, sandbox + "/full/.tarnel-extract-", "No space left on device (os error 28)"},
      {"an existing destination on a full file system", &t, (sandbox_ / "full").string(), kAll,
       true, sandbox + "/full/d/", "No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_mount && !(read_only.ok() && full.ok())) continue;  // not privileged to mount
    auto r = c.tarnel->extract_to_directory(c.destination, c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().diagnostic();
    const std::string& text = r.error().text();
    EXPECT_NE(text.find(c.path), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(": " + c.reason)) << text;
  }
  if (full.ok()) {
    // The failed files were taken away again.
    EXPECT_EQ(names_in(sandbox_ / "full"), std::vector<std::string>{"d"});
  }
}

TEST_F(ExtractionTest, TheWorkCountersTakeThePlanAtTheStartAndEachFileAsItIsDone) {
  Tarnel t = memory_tarnel();
  add(t, "/a", "aaa");
  add(t, "/b", "bbbb");
  add(t, "/c", "cc");
  ASSERT_TRUE(t.add_symlink(P("/l"), P("/a"), false));
  const auto grew = [](const engine::WorkCounts& before) {
    const engine::WorkCounts now = engine::work_counts();
    return std::vector<uint64_t>{
        now.files_planned - before.files_planned, now.bytes_planned - before.bytes_planned,
        now.files_done - before.files_done, now.bytes_done - before.bytes_done};
  };
  engine::WorkCounts before = engine::work_counts();
  ASSERT_TRUE(t.extract_to_directory(fresh().string(), kAll));
  EXPECT_EQ(grew(before), (std::vector<uint64_t>{3, 9, 3, 9}));
  // Counted as each file is done, not when the whole call is: a pass that fails at /b has
  // done /a.
  write_text(root() / "b", "in the way");
  before = engine::work_counts();
  ASSERT_FALSE(t.extract_to_directory(root().string(), kAll));
  EXPECT_EQ(grew(before), (std::vector<uint64_t>{3, 9, 1, 3}));
}

TEST_F(ExtractionTest, SecondExtractionRefusesOrReplacesThroughTemporaries) {
  Tarnel t = memory_tarnel();
  mkdir_in(t, "/d");
  add(t, "/d/a", "first");
  add(t, "/d/b", "second");
  ASSERT_TRUE(t.add_symlink(P("/d/l"), P("/d/a"), false));
  ASSERT_TRUE(t.extract_to_directory(root().string(), kAll));
  expect_error(t.extract_to_directory(root().string(), kAll), ErrorKind::SecurityLimitExceeded,
               "destination exists: " + (root() / "d" / "a").string());

  write_text(root() / "d" / "a", "changed on the host");
  ASSERT_EQ(::chmod((root() / "d" / "a").c_str(), 0644), 0);
  ASSERT_TRUE(t.extract_to_directory(root().string(), with(true, false, true)));
  const Tree expected{
      {"d", {'d', 0700, ""}},
      {"d/a", {'f', 0644, "first"}},  // the replaced file keeps its mode
      {"d/b", {'f', 0600, "second"}},
      {"d/l", {'l', 0777, "a"}},
  };
  EXPECT_EQ(tree_of(root()), expected);
}

// Where another process makes the new destination just before the staging directory is moved
// there, the tree never takes the place of what that process made (whatever it puts there
// would go with the directory), unless the caller asked to overwrite.
TEST_F(ExtractionTest, ADestinationMadeMeanwhileIsReplacedOnlyWithOverwrite) {
  struct MadeBeforeTheMove final : platform::IoFaults {
    std::string path;
    int fail(platform::IoOp op) noexcept override {
      if (op == platform::IoOp::Rename || op == platform::IoOp::Link) {
        (void)::mkdir(path.c_str(), 0700);
      }
      return 0;
    }
  } meanwhile;
  meanwhile.path = fresh().string();
  Tarnel t = memory_tarnel();
  add(t, "/a", "mine");
  Status refused, replaced;
  {
    const platform::ScopedIoFaults faults(meanwhile);
    refused = t.extract_to_directory(fresh().string(), kAll);
    EXPECT_TRUE(fs::is_directory(fresh()));
    EXPECT_TRUE(names_in(fresh()).empty());
    EXPECT_EQ(names_in(sandbox_), (std::vector<std::string>{"new", "outside", "root"}));
    remove_tree_all(fresh());
    replaced = t.extract_to_directory(fresh().string(), with(true, false, true));
  }
  expect_error(refused, ErrorKind::SecurityLimitExceeded,
               "destination exists: " + fresh().string());
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(tree_of(fresh()), (Tree{{"a", {'f', 0600, "mine"}}}));
  EXPECT_EQ(names_in(sandbox_), (std::vector<std::string>{"new", "outside", "root"}));
}

TEST_F(ExtractionTest, SparseAndPendingContentAndBadChunkLists) {
  Tarnel t = memory_tarnel();
  constexpr size_t kMiB = 1 << 20;
  const auto big = noise(2 * kMiB + kMiB / 2, 7);
  ASSERT_TRUE(t.add_file_with_permissions(P("/big"), big, 0600, false));
  const auto chunks = t.entries().at(P("/big")).chunks;
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_EQ(chunks[1].file_offset, 2 * kMiB);
  // Only the second piece, in a file longer than its content: zeros before and after.
  put_raw(t, "/sparse", TocEntryKind::File, 3 * kMiB, {chunks[1]});
  put_raw(t, "/zeros", TocEntryKind::File, 20000);
  add(t, "/pending", "not committed yet");

  ASSERT_TRUE(t.extract_to_directory(fresh().string(), kAll));
  std::string expected(3 * kMiB, '\0');
  std::copy(big.begin() + 2 * kMiB, big.end(), expected.begin() + 2 * kMiB);
  EXPECT_EQ(read_text(fresh() / "sparse"), expected);
  EXPECT_EQ(read_text(fresh() / "zeros"), std::string(20000, '\0'));
  EXPECT_EQ(read_text(fresh() / "pending"), "not committed yet");
  EXPECT_EQ(read_text(fresh() / "big"), std::string(big.begin(), big.end()));
  remove_tree_all(fresh());

  struct Case {
    const char* what;
    uint64_t size;
    std::vector<toc::FileChunk> chunks;
  };
  const Case bad[] = {
      {"overlapping", 3 * kMiB, {chunks[0], chunks[0]}},
      {"past the size", big.size() - 1, chunks},
      {"starting past the size", kMiB, {chunks[1]}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    put_raw(t, "/bad", TocEntryKind::File, c.size, c.chunks);
    expect_error(t.extract_to_directory(fresh().string(), kAll), ErrorKind::CorruptRecord, "");
    expect_no_new_destination();
  }
}

// A file of many frames is decoded and written by several workers: the result is the one a
// single worker writes, gaps included, and a bad chunk fails it without leaving anything.
TEST_F(ExtractionTest, ManyFramedFileWrittenByWorkersEqualsSequential) {
  Tarnel t = memory_tarnel();
  constexpr size_t kMiB = 1 << 20;
  const auto big = noise(9 * kMiB + 123, 11);
  ASSERT_TRUE(t.add_file_with_permissions(P("/big"), big, 0600, false));
  const auto chunks = t.entries().at(P("/big")).chunks;
  ASSERT_EQ(chunks.size(), 5u);
  // Frames 0, 2 and 3 only, in a file longer than them: zeros in the gap and at the end.
  put_raw(t, "/sparse", TocEntryKind::File, 11 * kMiB, {chunks[3], chunks[0], chunks[2]});
  std::string sparse(11 * kMiB, '\0');
  for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) {
    std::copy(big.begin() + static_cast<std::ptrdiff_t>(chunks[i].file_offset),
              big.begin() + static_cast<std::ptrdiff_t>(chunks[i].file_offset + chunks[i].length),
              sparse.begin() + static_cast<std::ptrdiff_t>(chunks[i].file_offset));
  }
  for (auto policy : {WorkerPolicy::single(), WorkerPolicy::with_threads(4)}) {
    SCOPED_TRACE(policy.threads);
    t.set_worker_policy(policy);
    ASSERT_TRUE(t.extract_to_directory(fresh().string(), kAll));
    EXPECT_EQ(read_text(fresh() / "big"), std::string(big.begin(), big.end()));
    EXPECT_EQ(read_text(fresh() / "sparse"), sparse);
    remove_tree_all(fresh());
  }

  t.set_worker_policy(WorkerPolicy::with_threads(4));
  auto damaged = chunks;
  damaged[3].checksum[0] ^= 1;
  struct Case {
    const char* what;
    uint64_t size;
    std::vector<toc::FileChunk> chunks;
  };
  const Case bad[] = {
      {"overlapping", big.size(), {chunks[0], chunks[1], chunks[1], chunks[2]}},
      {"past the size", big.size() - 1, chunks},
      {"a frame that does not match its checksum", big.size(), damaged},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    put_raw(t, "/sparse", TocEntryKind::File, c.size, c.chunks);
    expect_error(t.extract_to_directory(fresh().string(), kAll), ErrorKind::CorruptRecord, "");
    expect_no_new_destination();
  }
}

TEST_F(ExtractionTest, SymlinksAreSkippedUncheckedWhenNotIncluded) {
  Tarnel t = memory_tarnel();
  add(t, "/a", "x");
  put_raw(t, "/broken", TocEntryKind::Symlink);  // no record anywhere: unreadable
  expect_error(t.extract_to_directory(fresh().string(), kAll), ErrorKind::CorruptRecord, "");
  expect_no_new_destination();
  ASSERT_TRUE(t.extract_to_directory(fresh().string(), with(false, false, false)));
  EXPECT_EQ(names_in(fresh()), (std::vector<std::string>{"a"}));
}

TEST_F(ExtractionTest, DestinationNamesAreResolvedLikeTheCallerMeantThem) {
  Tarnel t = memory_tarnel();
  add(t, "/a", "x");
  const fs::path cwd = fs::current_path();
  fs::current_path(sandbox_);
  auto relative = t.extract_to_directory("rel", kAll);
  auto nested = t.extract_to_directory("made/on/the/way/", kAll);
  auto no_name = t.extract_to_directory("missing/..", kAll);
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().diagnostic();
  ASSERT_TRUE(nested) << nested.error().diagnostic();
  EXPECT_EQ(read_text(sandbox_ / "rel" / "a"), "x");
  EXPECT_EQ(read_text(sandbox_ / "made" / "on" / "the" / "way" / "a"), "x");
  expect_error(no_name, ErrorKind::Io, "destination must name a directory");

  // A file at the destination is the host's error, and stays as it was.
  write_text(sandbox_ / "file", "plain");
  auto onto_file = t.extract_to_directory((sandbox_ / "file").string(), kAll);
  ASSERT_FALSE(onto_file);
  EXPECT_EQ(onto_file.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_text(sandbox_ / "file"), "plain");
}

TEST(GroupParallelExtractionJobs, KeepsPagesTogetherAndBalancesLists) {
  // A file whose first chunk lies in frame `frame`, on the page at `page` (none: no segment).
  auto file = [](std::optional<uint64_t> frame, std::optional<uint64_t> page = std::nullopt) {
    TocEntry e{P("/f"), {}, 1, 0, 0, 0, 0600, false, TocEntryKind::File};
    if (frame) {
      e.chunks.push_back(toc::FileChunk{P("/f"), 0, 1, 0, *frame, 0, 1, 1, {}, {}});
      if (page) e.chunks.back().segments.push_back({*page, 1024, *frame, 0, 1});
    }
    return e;
  };
  // Frames 8 and 9 share the page at 4096; frame 2 lies on the page at 1024.
  const std::vector<TocEntry> entries{file(9, 4096), file(5),       file(3), file(std::nullopt),
                                      file(8, 4096), file(2, 1024), file(7), file(3)};
  std::vector<ExtractionJob> jobs;
  for (const auto& e : entries)
    jobs.push_back({jobs.size(), &e});
  auto numbers = [](const std::vector<std::vector<ExtractionJob>>& lists) {
    std::vector<std::vector<uint64_t>> out;
    for (const auto& l : lists) {
      out.emplace_back();
      for (const auto& j : l)
        out.back().push_back(j.number);
    }
    return out;
  };
  // Pages in offset order first (1024, then 4096 with both its frames), then frames that name
  // no page by id (3, 5, 7), each group to the shortest list (the lower on ties), and the file
  // without content last.
  EXPECT_EQ(numbers(group_parallel_extraction_jobs(jobs, 2)),
            (std::vector<std::vector<uint64_t>>{{5, 2, 7, 6}, {0, 4, 1, 3}}));
  EXPECT_EQ(numbers(group_parallel_extraction_jobs(jobs, 8)),
            (std::vector<std::vector<uint64_t>>{{5}, {0, 4}, {2, 7}, {1}, {6}, {3}}));
  EXPECT_EQ(numbers(group_parallel_extraction_jobs(jobs, 1)),
            (std::vector<std::vector<uint64_t>>{{5, 0, 4, 2, 7, 1, 6, 3}}));
  EXPECT_TRUE(group_parallel_extraction_jobs({}, 4).empty());
}

// A committed, file-backed tarnel reopened read-only: the only kind the parallel pass takes.
class ParallelExtractionTest : public ExtractionTest {
 protected:
  Tarnel make(size_t files, size_t large_files = 1, size_t large_size = 5 << 19) {
    const std::string path = (sandbox_ / "t.tnlx").string();
    auto created = Tarnel::create_path_with_secret_key_and_options(
        path, page_api::SecureVec::try_from_slice(kKey).value(), TarnelId::new_random().value(),
        {});
    EXPECT_TRUE(created) << created.error().diagnostic();
    created->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
    constexpr uint32_t kModes[] = {0600, 0640, 0644, 0400, 0755};
    for (size_t d = 0; d < 10; ++d) {
      const std::string dir = "/d" + std::to_string(d);
      EXPECT_TRUE(created->create_dir(P(dir), false));
      EXPECT_TRUE(created->set_permissions(P(dir), d == 3 ? 0500 : 0750));
    }
    for (size_t i = 0; i < files; ++i) {
      const std::string name = "/d" + std::to_string(i % 10) + "/f" + std::to_string(i);
      const auto content = noise(i % 7 == 0 ? 0 : 40 + (i * 37) % 900, static_cast<uint32_t>(i));
      EXPECT_TRUE(created->add_file_with_permissions(P(name), content, kModes[i % 5], false));
    }
    // Files of several frames, and links written after the files.
    for (size_t i = 0; i < large_files; ++i) {
      const std::string name = i == 0 ? "/large" : "/large" + std::to_string(i);
      EXPECT_TRUE(created->add_file_with_permissions(
          P(name), noise(large_size, static_cast<uint32_t>(99 + i)), 0644, false));
    }
    EXPECT_TRUE(created->add_symlink(P("/d1/link"), P("/d2/f2"), false));
    auto committed = created->commit();
    EXPECT_TRUE(committed) << committed.error().diagnostic();
    created = std::unexpected(Error::corrupt_record());  // drops the handle and its lock
    auto opened = Tarnel::open_path_with_secret_key_options(
        path, page_api::SecureVec::try_from_slice(kKey).value(), {});
    EXPECT_TRUE(opened) << opened.error().diagnostic();
    return std::move(opened).value();
  }

  // The same tarnel extracted by one worker into seq and by four into par.
  ::testing::AssertionResult extract_single_and_parallel(Tarnel& t, const ExtractOptions& options) {
    t.set_worker_policy(WorkerPolicy::single());
    if (auto r = t.extract_to_directory((sandbox_ / "seq").string(), options); !r) {
      return ::testing::AssertionFailure() << "single: " << r.error().message();
    }
    t.set_worker_policy(WorkerPolicy::with_threads(4));
    if (auto r = t.extract_to_directory((sandbox_ / "par").string(), options); !r) {
      return ::testing::AssertionFailure() << "parallel: " << r.error().message();
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ParallelExtractionTest, ParallelPassEqualsSequentialByteForByte) {
  for (const size_t files : {size_t{300}, size_t{10000}}) {
    SCOPED_TRACE(files);
    Tarnel t = make(files);
    const ExtractOptions options = with(true, true, false);
    ASSERT_TRUE(extract_single_and_parallel(t, options));
    const Tree seq = tree_of(sandbox_ / "seq");
    EXPECT_EQ(seq.size(), files + 10 + 2);
    EXPECT_EQ(seq.at("d3").mode, 0500u);
    EXPECT_EQ(seq.at("d1/link").data, "../d2/f2");
    EXPECT_EQ(tree_of(sandbox_ / "par"), seq);
    remove_tree_all(sandbox_ / "seq");
    remove_tree_all(sandbox_ / "par");
    fs::remove(sandbox_ / "t.tnlx");
  }
}

// Few files that hold many megabytes go to workers as well, and a worker writes a file of many
// frames with workers of its own: the result is still the sequential one.
TEST_F(ParallelExtractionTest, FewLargeFilesEqualSequential) {
  Tarnel t = make(20, 3, (9 << 20) + 77);
  const ExtractOptions options = with(true, true, false);
  ASSERT_TRUE(extract_single_and_parallel(t, options));
  const Tree seq = tree_of(sandbox_ / "seq");
  EXPECT_EQ(seq.size(), 20u + 10 + 3 + 1);
  EXPECT_EQ(seq.at("large2").data.size(), (9u << 20) + 77);
  EXPECT_EQ(tree_of(sandbox_ / "par"), seq);
}

// The most engine worker threads that ran at once during the call.
template <class F>
size_t peak_extra_threads(F&& call) {
  reset_worker_thread_peak();
  call();
  return peak_worker_threads.load();
}

// Large files extracted by workers are themselves written by several writers, and all of them
// together stay within the policy's jobs (at most 4): a worker's writers come out of the
// pass's share, not on top of it.
TEST_F(ParallelExtractionTest, WorkersAndTheirWritersStayWithinThePolicy) {
  Tarnel t = make(20, 3, (9 << 20) + 77);
  struct Case {
    WorkerPolicy policy;
    size_t most;
  };
  for (const Case& c :
       {Case{WorkerPolicy::with_threads(4), 4}, Case{WorkerPolicy::with_threads(64), 4},
        Case{WorkerPolicy::with_threads(2), 2}, Case{WorkerPolicy::single(), 0}}) {
    SCOPED_TRACE(c.policy.effective_jobs());
    t.set_worker_policy(c.policy);
    const size_t extra =
        peak_extra_threads([&] { ASSERT_TRUE(t.extract_to_directory(fresh().string(), kAll)); });
    EXPECT_LE(extra, c.most);
    const auto large = noise((9 << 20) + 77, 100);
    EXPECT_EQ(read_text(fresh() / "large1"), std::string(large.begin(), large.end()));
    remove_tree_all(fresh());
  }
}

// Every descriptor extraction syncs, by inode, while an instance lives.
class RecordedSyncs {
 public:
  RecordedSyncs() {
    synced().clear();
    set_sync_observer(&record);
  }
  ~RecordedSyncs() { set_sync_observer(nullptr); }

  // What had to be durable before the new destination's name appeared and was not synced:
  // each file and directory in it, the destination itself and its parent. Host links are
  // names in their directory, durable with it.
  std::vector<std::string> missing_below(const fs::path& dest) const {
    std::vector<std::string> missing;
    auto check = [&](const fs::path& p, const std::string& name) {
      struct stat st {};
      EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
      std::lock_guard lock(mutex());
      if (!S_ISLNK(st.st_mode) && !synced().contains({st.st_dev, st.st_ino})) {
        missing.push_back(name);
      }
    };
    check(dest.parent_path(), "..");
    check(dest, ".");
    for (const auto& e : fs::recursive_directory_iterator(dest))
      check(e.path(), e.path().lexically_relative(dest).string());
    return missing;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::pair<dev_t, ino_t>>& synced() {
    static std::set<std::pair<dev_t, ino_t>> s;
    return s;
  }
  static void record(int fd) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    std::lock_guard lock(mutex());
    synced().emplace(st.st_dev, st.st_ino);
  }
};

// A new destination appears by a rename, so everything in it must be durable first: the pass
// syncs exactly what it wrote (never the whole file system, whose other writers would set the
// pace), restored read-only modes and directories no entry names included; whether its files'
// syncs are held back or not.
TEST_F(ParallelExtractionTest, NewDestinationIsSyncedWholeBeforeItAppears) {
  Tarnel t = make(300);
  t.put_entry(TocEntry{P("/x/y/unlisted"), {}, 3, 0, 0, 0, 0400, false, TocEntryKind::File});
  for (const size_t hold : test_support::kDurableHolds)
    for (auto policy : {WorkerPolicy::single(), WorkerPolicy::with_threads(4)}) {
      SCOPED_TRACE("hold " + std::to_string(hold) + ", jobs " +
                   std::to_string(policy.effective_jobs()));
      const test_support::ScopedDurableHold held(hold);
      t.set_worker_policy(policy);
      const RecordedSyncs syncs;
      ASSERT_TRUE(t.extract_to_directory(fresh().string(), with(true, true, false)));
      EXPECT_EQ(mode_of(fresh() / "d3"), 0500u);
      EXPECT_EQ(syncs.missing_below(fresh()), std::vector<std::string>{});
      remove_tree_all(fresh());
    }
  // Pending content goes the sequential way; an empty tarnel still makes a durable directory.
  add(t, "/pending", "in memory");
  Tarnel empty = memory_tarnel();
  for (const size_t hold : test_support::kDurableHolds)
    for (Tarnel* source : {&t, &empty}) {
      SCOPED_TRACE("hold " + std::to_string(hold));
      const test_support::ScopedDurableHold held(hold);
      const RecordedSyncs syncs;
      ASSERT_TRUE(source->extract_to_directory(fresh().string(), kAll));
      EXPECT_EQ(syncs.missing_below(fresh()), std::vector<std::string>{});
      remove_tree_all(fresh());
    }
}

// Files wait open for their syncs, a batch for each worker: together they stay within a share
// of the process's limit of open files (often 1024), which a tree of many files would
// otherwise pass and fail on ("Too many open files"), also when each batch would hold back
// more than the whole share.
TEST_F(ParallelExtractionTest, ManyFilesStayWithinTheLimitOfOpenFiles) {
  Tarnel t = make(700);
  t.set_worker_policy(WorkerPolicy::with_threads(4));
  for (const size_t hold : test_support::kDurableHolds) {
    SCOPED_TRACE("hold " + std::to_string(hold));
    const test_support::ScopedDurableHold held(hold);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 128);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto extracted = t.extract_to_directory(fresh().string(), kAll);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(extracted) << extracted.error().diagnostic();
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(fresh()))
      files += e.is_regular_file() && !e.is_symlink() ? 1 : 0;
    EXPECT_EQ(files, 701u);
    remove_tree_all(fresh());
  }
}

// Each worker of a parallel pass syncs its files in batches on a thread of their own: a sync
// that fails there, whichever worker's file it was and in whichever batch or held round, fails
// the extraction, which then publishes nothing; with none failing every file arrives.
TEST_F(ParallelExtractionTest, AFailedSyncOfAnyWorkersFileFailsTheExtraction) {
  Tarnel t = make(700, 2);
  t.set_worker_policy(WorkerPolicy::with_threads(4));
  test_support::FailNthIo faults({platform::IoOp::Sync});
  const platform::ScopedIoFaults installed(faults);
  for (const size_t hold : test_support::kDurableHolds) {
    SCOPED_TRACE("hold " + std::to_string(hold));
    const test_support::ScopedDurableHold held(hold);
    for (const uint64_t n :
         {uint64_t{1}, uint64_t{63}, uint64_t{300}, uint64_t{650}, uint64_t{702}}) {
      SCOPED_TRACE("failed at sync " + std::to_string(n));
      faults.arm(n);
      auto r = t.extract_to_directory(fresh().string(), kAll);
      faults.disarm();
      ASSERT_TRUE(faults.failed());
      expect_error(r, ErrorKind::Io, "");
      EXPECT_NE(r.error().message().find("sync"), std::string::npos) << r.error().message();
      EXPECT_EQ(names_in(sandbox_),
                (std::vector<std::string>{".t.tnlx.lock", "outside", "root", "t.tnlx"}));
    }
    faults.arm(0);
    ASSERT_TRUE(t.extract_to_directory(fresh().string(), kAll));
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(fresh()))
      files += e.is_regular_file() && !e.is_symlink() ? 1 : 0;
    EXPECT_EQ(files, 702u);
    EXPECT_GE(faults.seen(), files);
    remove_tree_all(fresh());
  }
}

// One large file on the calling thread: that thread is one of its writers.
TEST_F(ParallelExtractionTest, CallingThreadIsOneOfALargeFilesWriters) {
  Tarnel t = make(0, 1, (9 << 20) + 77);
  t.set_worker_policy(WorkerPolicy::with_threads(4));
  EXPECT_LE(
      peak_extra_threads([&] { ASSERT_TRUE(t.extract_to_directory(fresh().string(), kAll)); }), 3u);
  const auto large = noise((9 << 20) + 77, 99);
  EXPECT_EQ(read_text(fresh() / "large"), std::string(large.begin(), large.end()));
}

// A large file whose frames lie end to end goes to the disk past the page cache (where the file
// system takes direct writes): what lands is the file, its padded last frame cut back to the
// size, and almost none of it is left in memory; written by one worker it all is.
TEST_F(ParallelExtractionTest, LargeFileGoesPastThePageCache) {
  const size_t size = (9 << 20) + 77;
  Tarnel t = make(2, 1, size);
  const auto resident_pages = [](const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    const auto length = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(map, MAP_FAILED);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_core((length + page - 1) / page);
    EXPECT_EQ(::mincore(map, length, in_core.data()), 0);
    ::munmap(map, length);
    ::close(fd);
    return static_cast<size_t>(std::count_if(in_core.begin(), in_core.end(),
                                             [](unsigned char c) { return (c & 1) != 0; }));
  };
  ASSERT_TRUE(extract_single_and_parallel(t, kAll));
  const size_t pages = size / static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_GE(resident_pages(sandbox_ / "seq" / "large"), pages / 2) << "written by one worker";
  const size_t direct_pages = resident_pages(sandbox_ / "par" / "large");
  const auto large = noise(size, 99);
  EXPECT_EQ(read_text(sandbox_ / "par" / "large"), std::string(large.begin(), large.end()));
  EXPECT_EQ(fs::file_size(sandbox_ / "par" / "large"), size);

  struct statx st {};
  if (::statx(AT_FDCWD, (sandbox_ / "par" / "large").c_str(), 0, STATX_DIOALIGN, &st) != 0 ||
      !(st.stx_mask & STATX_DIOALIGN) || st.stx_dio_offset_align == 0) {
    GTEST_SKIP() << "no direct writes on this file system";
  }
  EXPECT_LE(direct_pages, 4u);
}

// Pages still staged in the handle are read through it, not through the workers' copies.
TEST_F(ParallelExtractionTest, LargeFileOfStagedPagesAndOfStoredPagesTogether) {
  Tarnel t = make(2, 1, (9 << 20) + 77);
  t.set_worker_policy(WorkerPolicy::with_threads(4));
  const auto staged = noise((9 << 20) + 5, 7);
  ASSERT_TRUE(t.add_file_with_permissions(P("/staged"), staged, 0600, false));
  ASSERT_TRUE(t.extract_to_directory(fresh().string(), kAll));
  EXPECT_EQ(read_text(fresh() / "staged"), std::string(staged.begin(), staged.end()));
  const auto large = noise((9 << 20) + 77, 99);
  EXPECT_EQ(read_text(fresh() / "large"), std::string(large.begin(), large.end()));
}

// A damaged page met by one of a large file's workers fails the extraction with the page's
// error, and the staging directory goes.
TEST_F(ParallelExtractionTest, DamagedPageOfALargeFileFailsTheExtraction) {
  Tarnel t = make(2, 1, (9 << 20) + 77);
  t.set_worker_policy(WorkerPolicy::with_threads(4));
  const auto& chunks = t.entries().at(P("/large")).chunks;
  ASSERT_GE(chunks.size(), 4u);
  const uint64_t at = chunks.back().segments.front().page_offset + 4096;
  {
    std::fstream f(sandbox_ / "t.tnlx", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get() ^ 1);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(c);
  }
  expect_error(t.extract_to_directory(fresh().string(), kAll), ErrorKind::InvalidKey, "");
  EXPECT_EQ(names_in(sandbox_),
            (std::vector<std::string>{".t.tnlx.lock", "outside", "root", "t.tnlx"}));
}

TEST_F(ParallelExtractionTest, ParallelFailuresLeaveNothingBehind) {
  Tarnel t = make(300);
  t.set_worker_policy(WorkerPolicy::with_threads(4));
  // A file already in one worker's way: the others finish, the error is returned and the
  // staging directory removed.
  fs::create_directories(root() / "d4");
  write_text(root() / "d4" / "f104", "host");
  expect_error(t.extract_to_directory(root().string(), kAll), ErrorKind::SecurityLimitExceeded,
               "destination exists: " + (root() / "d4" / "f104").string());
  EXPECT_EQ(read_text(root() / "d4" / "f104"), "host");

  // A planted link in place of a directory stops the pass before any file is written.
  remove_tree_all(root());
  fs::create_directory(root());
  fs::create_directory_symlink(outside() / "dir", root() / "d7");
  expect_error(t.extract_to_directory(root().string(), with(true, false, true)),
               ErrorKind::SecurityLimitExceeded, "extraction destination escaped root");
  EXPECT_EQ(names_in(root()),
            (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7"}));
  expect_outside_untouched();

  // A worker meeting a bad chunk list while extracting to a new destination: nothing remains.
  TocEntry bad = t.entries().at(P("/d1/f1")).clone();
  ASSERT_FALSE(bad.chunks.empty());
  bad.path = P("/d5/bad");
  bad.size = 1;
  t.put_entry(std::move(bad));
  expect_error(t.extract_to_directory(fresh().string(), kAll), ErrorKind::CorruptRecord, "");
  EXPECT_EQ(names_in(sandbox_),
            (std::vector<std::string>{".t.tnlx.lock", "outside", "root", "t.tnlx"}));
}

}  // namespace
}  // namespace tarnel::engine
