// Who may write a tarnel file: one writer per file, a commit that finds the file changed behind
// it refuses, and creations and compactions that fail or die midway leave nothing in the way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarnel_api/file_format/header.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;

constexpr std::array<uint8_t, 32> kKey{2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                       2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};
constexpr const char* kChangedBehind =
    "tarnel was changed by another handle since it was opened; open it again";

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

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Rewrites the file in place, as a process that ignores the lock would.
void overwrite_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

bool has_dir(const Tarnel& t, const std::string& path) {
  auto it = t.entries().find(P(path));
  return it != t.entries().end() && !it->second.tombstone;
}

// The directories of a reopened file.
std::set<std::string> dirs_on_disk(const std::string& path) {
  auto t = Tarnel::open_path_with_secret_key_options(path, raw_key(), {});
  EXPECT_TRUE(t) << t.error().message();
  std::set<std::string> dirs;
  if (!t) return dirs;
  for (const auto& [p, e] : t->entries()) {
    if (!e.tombstone && p.text() != "/") dirs.insert(p.text());
  }
  return dirs;
}

// Runs op in a child process and returns its wait status.
template <class F>
int in_child(F op) {
  pid_t pid = ::fork();
  if (pid == 0) {
    op();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// In a child: writing past limit bytes into any file kills the process there (SIGXFSZ).
void die_past(uint64_t limit) {
  struct rlimit none {
    0, 0
  };
  ::setrlimit(RLIMIT_CORE, &none);
  struct rlimit lim {
    limit, limit
  };
  ::setrlimit(RLIMIT_FSIZE, &lim);
}

class FileWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarnel-writers-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    storage::set_io_fault_hook(nullptr);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(FileWritersTest, SecondWritableHandleInOneThreadIsRefusedAtOpen) {
  const std::string p = path("t.tnlx");
  auto first = Tarnel::create_file(p, TarnelProtection::key(raw_key()), owner());
  ASSERT_TRUE(first) << first.error().message();
  ::setenv("TARNEL_LOCK_TIMEOUT_MS", "60000", 1);
  auto second =
      Tarnel::open_for_write(dir_.string() + "/./t.tnlx", TarnelOpen::key(raw_key()), owner());
  ::unsetenv("TARNEL_LOCK_TIMEOUT_MS");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::LockUnavailable);
  EXPECT_FALSE(Tarnel::create_file(p, TarnelProtection::key(raw_key()), owner()));
  // Once the first is gone, the file opens for writing again.
  first = std::unexpected(Error::invalid_key());
  EXPECT_TRUE(Tarnel::open_for_write(p, TarnelOpen::key(raw_key()), owner()));
}

TEST_F(FileWritersTest, CommitOfAHandleWhoseFileAnotherHandleCommittedIsRefused) {
  // Another handle commits first: a clone in this thread, or another process that ignores
  // the lock, simulated by writing its file over ours.
  for (bool same_process : {true, false}) {
    SCOPED_TRACE(same_process ? "clone in this thread" : "another process");
    const std::string p = path(same_process ? "clone.tnlx" : "process.tnlx");
    auto t = Tarnel::create_file(p, TarnelProtection::key(raw_key()), owner());
    ASSERT_TRUE(t) << t.error().message();
    auto clone = t->try_clone();
    ASSERT_TRUE(clone);
    auto other = same_process ? std::move(clone)
                              : Tarnel::open_bytes_with_key_options(read_file(p), kKey, {});
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->create_dir(P("/theirs"), false));
    ASSERT_TRUE(other->commit());
    if (!same_process) overwrite_file(p, other->try_to_bytes().value());
    const std::vector<uint8_t> committed = read_file(p);

    ASSERT_TRUE(t->create_dir(P("/ours"), false));
    const CommitState state = t->commit_state();
    auto r = t->commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::invalid_operation(kChangedBehind));
    // Not a byte of the refused commit is on disk, and the handle keeps its change.
    EXPECT_EQ(read_file(p), committed);
    EXPECT_EQ(dirs_on_disk(p), std::set<std::string>{"/theirs"});
    EXPECT_TRUE(has_dir(*t, "/ours"));
    EXPECT_EQ(t->commit_state(), state);
    EXPECT_EQ(t->commit().error(), Error::invalid_operation(kChangedBehind));
  }
}

// A store whose header another writer replaces while a commit runs, at its first sync.
class RacedStore final : public storage::Storage {
 public:
  RacedStore(std::vector<uint8_t> image, std::vector<uint8_t> other_header)
      : disk_(std::move(image)), other_header_(std::move(other_header)) {}
  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    return disk_.read_at_into(offset, buffer);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    return disk_.write_at(offset, bytes);
  }
  Result<uint64_t> append(std::span<const uint8_t> bytes) override { return disk_.append(bytes); }
  Result<uint64_t> len() override { return disk_.len(); }
  Status set_len(uint64_t len) override { return disk_.set_len(len); }
  // The other handle's commit lands at the first sync: pages of its own past the end, then
  // its header.
  Status sync() override {
    if (!raced_) {
      raced_ = true;
      auto at = disk_.append(kTheirPages);
      if (!at) return std::unexpected(at.error());
      their_pages_at_ = *at;
      if (auto r = disk_.write_at(0, other_header_); !r) return r;
    }
    return {};
  }
  std::vector<uint8_t> header() const {
    return {disk_.bytes().begin(), disk_.bytes().begin() + file_format::kFileHeaderSize};
  }
  // Whether the other handle's pages are still there, byte for byte.
  bool their_pages_intact() const {
    const auto& bytes = disk_.bytes();
    return raced_ && bytes.size() >= their_pages_at_ + kTheirPages.size() &&
           std::equal(kTheirPages.begin(), kTheirPages.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(their_pages_at_));
  }

 private:
  static constexpr std::array<uint8_t, 8> kTheirPages{'t', 'h', 'e', 'i', 'r', 's', 0, 1};
  storage::MemoryStore disk_;
  std::vector<uint8_t> other_header_;
  uint64_t their_pages_at_ = 0;
  bool raced_ = false;
};

TEST_F(FileWritersTest, CommitRacedByAnotherHandlesCommitIsRefusedBeforeItsHeader) {
  Tarnel made = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(made.create_dir(P("/old"), false));
  ASSERT_TRUE(made.commit());
  const std::vector<uint8_t> image = made.try_to_bytes().value();
  ASSERT_TRUE(made.create_dir(P("/theirs"), false));
  ASSERT_TRUE(made.commit());
  const std::vector<uint8_t> theirs = made.try_to_bytes().value();
  const std::vector<uint8_t> their_header(theirs.begin(),
                                          theirs.begin() + file_format::kFileHeaderSize);

  auto store = std::make_shared<RacedStore>(image, their_header);
  auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), raw_key(), {});
  ASSERT_TRUE(t) << t.error().message();
  t->install_owner_signing_key(owner().try_clone().value());
  ASSERT_TRUE(t->create_dir(P("/ours"), false));
  const CommitState state = t->commit_state();
  auto r = t->commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::invalid_operation(kChangedBehind));
  EXPECT_EQ(store->header(), their_header);
  // The file's end is the other handle's now: the refused commit does not cut it back.
  EXPECT_TRUE(store->their_pages_intact());
  // Restored, not marked as failed in its header write.
  EXPECT_EQ(t->commit_state(), state);
  EXPECT_TRUE(has_dir(*t, "/ours"));
  EXPECT_TRUE(t->check_may_write_container());
}

// The protections a creation sweep runs with: a password creation makes its file while its key
// is derived on a thread of its own.
struct Protection {
  const char* label;
  std::function<TarnelProtection()> make;
};

const page_api::SecureString& password() {
  static const page_api::SecureString pw = page_api::SecureString::try_from_slice("pw").value();
  return pw;
}

const std::vector<Protection>& protections() {
  static const std::vector<Protection> all = {
      {"key", [] { return TarnelProtection::key(raw_key()); }},
      {"password", [] { return TarnelProtection::password(password()); }},
  };
  return all;
}

// Opens the file with the protection it was made with.
bool opens_for_write(const std::string& p, const Protection& protection) {
  auto t = std::string(protection.label) == "key"
               ? Tarnel::open_for_write(p, TarnelOpen::key(raw_key()), owner())
               : Tarnel::open_for_write(p, TarnelOpen::password(password()), owner());
  EXPECT_TRUE(t) << t.error().message();
  return t.has_value();
}

TEST_F(FileWritersTest, CreationKilledAtAnyWriteLeavesNothingAtItsName) {
  for (const Protection& protection : protections()) {
    SCOPED_TRACE(protection.label);
    const std::string p = path(std::string(protection.label) + ".tnlx");
    // The size a whole creation writes, from one that succeeds.
    ASSERT_EQ(in_child([&] {
                if (!Tarnel::create_file(p, protection.make(), owner())) ::_exit(1);
              }),
              0);
    const uint64_t whole = fs::file_size(p);
    fs::remove(p);
    for (uint64_t limit = 0; limit < whole; limit += whole / 12 + 1) {
      SCOPED_TRACE("killed past byte " + std::to_string(limit));
      const int status = in_child([&] {
        die_past(limit);
        (void)Tarnel::create_file(p, protection.make(), owner());
      });
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_FALSE(fs::exists(p));
    }
    // The next creation is not blocked, and clears what the killed ones left.
    {
      auto t = Tarnel::create_file(p, protection.make(), owner());
      ASSERT_TRUE(t) << t.error().message();
    }
    EXPECT_TRUE(opens_for_write(p, protection));
    const std::string name = fs::path(p).filename().string();
    std::set<std::string> left = names_in(dir_);
    EXPECT_TRUE(left.contains(name));
    EXPECT_TRUE(left.contains("." + name + ".lock"));
    std::erase_if(left, [&](const std::string& n) {
      return n.find(name) == std::string::npos || n == name || n == "." + name + ".lock";
    });
    EXPECT_TRUE(left.empty()) << *left.begin();
  }
}

// The fault hook's state: the step to fail (1-based; 0 for none), the steps seen, and the
// directories synced.
uint64_t fail_step = 0;
uint64_t steps_seen = 0;
std::set<std::string> synced_dirs;

int fail_nth_step(storage::IoStep step, const char* path) {
  ++steps_seen;
  if (step == storage::IoStep::DirectorySync) synced_dirs.insert(path);
  return steps_seen == fail_step ? EIO : 0;
}

TEST_F(FileWritersTest, CreationFailedAtAnyWriteOrSyncLeavesNothingAtItsName) {
  storage::set_io_fault_hook(fail_nth_step);
  for (const Protection& protection : protections()) {
    SCOPED_TRACE(protection.label);
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE("failed at step " + std::to_string(n));
      // New directories each time, so that their syncs are among the steps.
      const fs::path base = dir_ / (std::string(protection.label) + std::to_string(n));
      const std::string p = (base / "a" / "b" / "t.tnlx").string();
      fail_step = n;
      steps_seen = 0;
      synced_dirs.clear();
      auto t = Tarnel::create_file(p, protection.make(), owner());
      fail_step = 0;
      if (steps_seen < n) {
        ASSERT_TRUE(t) << t.error().message();
        // Every directory made is synced into its parent, and the file into its directory.
        EXPECT_TRUE(synced_dirs.contains(dir_.string()));
        EXPECT_TRUE(synced_dirs.contains((base / "a").string()));
        EXPECT_TRUE(synced_dirs.contains((base / "a" / "b").string()));
        EXPECT_GT(n, 2u);
        break;
      }
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().kind(), ErrorKind::Io) << t.error().message();
      EXPECT_FALSE(fs::exists(p));
      if (fs::exists(base / "a" / "b")) {
        std::set<std::string> left = names_in(base / "a" / "b");
        left.erase(".t.tnlx.lock");
        EXPECT_TRUE(left.empty()) << *left.begin();
      }
      {
        auto again = Tarnel::create_file(p, protection.make(), owner());
        ASSERT_TRUE(again) << again.error().message();
      }
      EXPECT_TRUE(opens_for_write(p, protection));
    }
  }
}

// The steps of file stores seen by the hook, in order.
std::vector<std::pair<storage::IoStep, std::string>> steps_log;

int log_step(storage::IoStep step, const char* path) {
  steps_log.emplace_back(step, path);
  return 0;
}

// A file under its temporary name may be written in any order, but once it is linked into
// place everything written to it must already be synced: each way of building one, with its
// commits, ends in a sync that follows the last write and precedes the link, whose directory
// is synced after it.
TEST_F(FileWritersTest, ACreatedFileIsSyncedWholeBeforeItIsLinkedIntoPlace) {
  struct Case {
    const char* label;
    std::function<Status(const std::string&)> build;
  };
  const std::vector<Case> cases = {
      {"create_file",
       [](const std::string& p) -> Status {
         auto t = Tarnel::create_file(p, TarnelProtection::key(raw_key()), owner());
         if (!t) return std::unexpected(t.error());
         return {};
       }},
      {"unpublished, committed again, then published",
       [](const std::string& p) -> Status {
         auto t = Tarnel::create_file_unpublished_assuming_locked(
             p, TarnelProtection::key(raw_key()), owner());
         if (!t) return std::unexpected(t.error());
         if (auto r = t->create_dir(TarnelPath::from_api("/d", false).value(), false); !r) {
           return r;
         }
         if (auto r = t->commit(); !r) return r;
         return t->publish_created_file();
       }},
      {"staged, first committed with content, then published",
       [](const std::string& p) -> Status {
         auto t = Tarnel::create_file_staged(p, TarnelProtection::password(password()), owner());
         if (!t) return std::unexpected(t.error());
         if (auto r = t->create_dir(TarnelPath::from_api("/d", false).value(), false); !r) {
           return r;
         }
         if (auto r = t->commit(); !r) return r;
         return t->publish_created_file();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = path(std::string(c.label).substr(0, 6) + ".tnlx");
    steps_log.clear();
    storage::set_io_fault_hook(log_step);
    auto built = c.build(p);
    storage::set_io_fault_hook(nullptr);
    ASSERT_TRUE(built) << built.error().message();
    size_t last_write = 0, last_sync = 0, link = 0, dir_sync = 0;
    for (size_t i = 0; i < steps_log.size(); ++i) {
      const auto& [step, at] = steps_log[i];
      if (step == storage::IoStep::DirectorySync) {
        if (at == dir_.string()) dir_sync = i + 1;
        continue;
      }
      ASSERT_EQ(at, p);
      if (step == storage::IoStep::Write) last_write = i + 1;
      if (step == storage::IoStep::Sync && link == 0) last_sync = i + 1;
      if (step == storage::IoStep::Link) link = i + 1;
    }
    ASSERT_NE(link, 0u);
    EXPECT_LT(last_write, last_sync);
    EXPECT_LT(last_sync, link);
    EXPECT_GT(dir_sync, link);
    auto reopened = std::string(c.label).starts_with("staged")
                        ? Tarnel::open_for_write(p, TarnelOpen::password(password()), owner())
                        : Tarnel::open_for_write(p, TarnelOpen::key(raw_key()), owner());
    EXPECT_TRUE(reopened) << reopened.error().message();
  }
}

// A staged creation whose first commit or publishing fails at any write, sync or link leaves
// nothing at its name once dropped, and blocks no later creation.
TEST_F(FileWritersTest, AStagedCreationFailedAtAnyStepLeavesNothingAtItsName) {
  const std::string p = path("s.tnlx");
  const auto d = TarnelPath::from_api("/d", false).value();
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failed at step " + std::to_string(n));
    Status built;
    // Tried again on the same handle, it may refuse; what it publishes opens with the password.
    bool again = false;
    {
      auto t = Tarnel::create_file_staged(p, TarnelProtection::password(password()), owner());
      ASSERT_TRUE(t) << t.error().message();
      ASSERT_TRUE(t->create_dir(d, false));
      fail_step = n;
      steps_seen = 0;
      storage::set_io_fault_hook(fail_nth_step);
      built = t->commit();
      if (built) built = t->publish_created_file();
      storage::set_io_fault_hook(nullptr);
      fail_step = 0;
      if (!built && steps_seen >= n) {
        if (!t->commit()) (void)t->discard_staged_changes();
        again = t->commit() && t->publish_created_file();
      }
    }
    if (steps_seen < n) {
      ASSERT_TRUE(built) << built.error().message();
      EXPECT_GT(n, 2u);
      break;
    }
    ASSERT_FALSE(built);
    if (again) {
      {
        auto t = Tarnel::open_for_write(p, TarnelOpen::password(password()), owner());
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_TRUE(t->exists(d));
      }
      fs::remove(p);
    }
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{".s.tnlx.lock"}));
  }
  auto t = Tarnel::open_for_write(p, TarnelOpen::password(password()), owner());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->exists(d));
}

TEST_F(FileWritersTest, LeftoverTemporariesGoUnlessTheirWriterLives) {
  const std::string t_path = path("t.tnlx");
  const std::string u_path = path("u.tnlx");
  ASSERT_TRUE(Tarnel::create_file(t_path, TarnelProtection::key(raw_key()), owner()));
  // A compaction of t and a creation of u, both killed midway.
  const uint64_t size = fs::file_size(t_path);
  ASSERT_TRUE(WIFSIGNALED(in_child([&] {
    auto t = Tarnel::open_for_write(t_path, TarnelOpen::key(raw_key()), owner());
    if (!t) ::_exit(1);
    die_past(size / 2);
    (void)t->compact();
  })));
  ASSERT_TRUE(WIFSIGNALED(in_child([&] {
    die_past(1024);
    (void)Tarnel::create_file(u_path, TarnelProtection::key(raw_key()), owner());
  })));
  const std::set<std::string> in_place{"t.tnlx", ".t.tnlx.lock", ".u.tnlx.lock"};
  ASSERT_EQ(names_in(dir_).size(), in_place.size() + 4) << "a copy and its lock file each";

  // A temporary whose writer still runs stays.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string live = path(".t.tnlx.create-1");
  pid_t holder = ::fork();
  if (holder == 0) {
    auto g = storage::ScopedFileLock::acquire_with_timeout(live, storage::LockScope::Tarnel, 0);
    std::ofstream(live) << "being written";
    char c = g ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;)
      ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto t = Tarnel::open_for_write(t_path, TarnelOpen::key(raw_key()), owner());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->compact());
  EXPECT_TRUE(Tarnel::create_file(u_path, TarnelProtection::key(raw_key()), owner()));
  std::set<std::string> want = in_place;
  want.insert({"u.tnlx", ".t.tnlx.create-1", "..t.tnlx.create-1.lock"});
  EXPECT_EQ(names_in(dir_), want);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Bytes that do not compress, so that a large file takes its size on disk.
std::vector<uint8_t> noise(uint64_t seed, size_t n) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

constexpr size_t kLarge = 3 * 1024 * 1024 + 5;

// A locked handle under bulk import with a large file written but not committed.
Tarnel with_uncommitted_large_file(const std::string& p, uint64_t seed) {
  auto t = Tarnel::open_path_with_secret_key_options_for_write(p, raw_key(), {});
  EXPECT_TRUE(t) << t.error().message();
  t->install_owner_signing_key(owner().try_clone().value());
  t->set_workload_profile(storage::WorkloadProfile::BulkImport);
  EXPECT_TRUE(t->add_file_with_permissions(P("/big" + std::to_string(seed)), noise(seed, kLarge),
                                           0600, false));
  return std::move(*t);
}

TEST_F(FileWritersTest, AHandleDroppedWithoutCommittingCutsOffWhatItWrote) {
  const std::string p = path("t.tnlx");
  {
    auto t = Tarnel::create_file(p, TarnelProtection::key(raw_key()), owner());
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(t->add_file_with_permissions(P("/kept"), noise(1, 1500), 0600, false));
    ASSERT_TRUE(t->commit());
  }
  const std::vector<uint8_t> committed = read_file(p);
  // Each abandoned attempt leaves the file as the last commit left it, not a piece longer.
  for (uint64_t attempt = 2; attempt < 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    {
      Tarnel t = with_uncommitted_large_file(p, attempt);
      ASSERT_GT(fs::file_size(p), committed.size() + kLarge) << "written at once";
    }
    EXPECT_TRUE(read_file(p) == committed);
  }
  // A clone reads what the handle wrote: nothing goes while it lives.
  {
    std::optional<Tarnel> clone;
    {
      Tarnel t = with_uncommitted_large_file(p, 5);
      auto c = t.try_clone();
      ASSERT_TRUE(c) << c.error().message();
      clone.emplace(std::move(*c));
    }
    auto got = clone->get_file(P("/big5"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(std::ranges::equal(got->span(), noise(5, kLarge)));
  }
  EXPECT_EQ(fs::file_size(p), committed.size());
  // What a handle commits stays, and the handle goes on from there.
  {
    Tarnel t = with_uncommitted_large_file(p, 6);
    ASSERT_TRUE(t.commit());
    ASSERT_TRUE(t.add_file_with_permissions(P("/late"), noise(7, kLarge), 0600, false));
  }
  auto back = Tarnel::open_path_with_secret_key_options(p, raw_key(), {});
  ASSERT_TRUE(back) << back.error().message();
  auto big = back->get_file(P("/big6"));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_TRUE(std::ranges::equal(big->span(), noise(6, kLarge)));
  EXPECT_FALSE(back->exists(P("/late")));
  EXPECT_LT(fs::file_size(p), committed.size() + 2 * kLarge);
}

TEST_F(FileWritersTest, ADroppedHandleKeepsWhatAnotherHandleCommittedAfterIt) {
  const std::string p = path("t.tnlx");
  ASSERT_TRUE(Tarnel::create_file(p, TarnelProtection::key(raw_key()), owner()));
  std::vector<uint8_t> after_other;
  {
    auto t = Tarnel::open_path_with_secret_key_options_for_write(p, raw_key(), {});
    ASSERT_TRUE(t) << t.error().message();
    auto other = t->try_clone();
    ASSERT_TRUE(other) << other.error().message();
    other->install_owner_signing_key(owner().try_clone().value());
    t->set_workload_profile(storage::WorkloadProfile::BulkImport);
    ASSERT_TRUE(t->add_file_with_permissions(P("/big"), noise(1, kLarge), 0600, false));
    // The other handle commits past the first one's pages; the first one is superseded.
    ASSERT_TRUE(other->add_file_with_permissions(P("/other"), noise(2, kLarge), 0600, false));
    auto done = other->commit();
    ASSERT_TRUE(done) << done.error().message();
    after_other = read_file(p);
    Tarnel first = std::move(*t);
    ASSERT_FALSE(first.commit());
  }
  EXPECT_TRUE(read_file(p) == after_other);
  auto back = Tarnel::open_path_with_secret_key_options(p, raw_key(), {});
  ASSERT_TRUE(back) << back.error().message();
  auto got = back->get_file(P("/other"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(std::ranges::equal(got->span(), noise(2, kLarge)));
}

int fail_syncs(storage::IoStep step, const char*) {
  return step == storage::IoStep::Sync ? EIO : 0;
}

TEST_F(FileWritersTest, AHandleWhoseSyncFailedCutsNothingWhenDropped) {
  const std::string p = path("t.tnlx");
  ASSERT_TRUE(Tarnel::create_file(p, TarnelProtection::key(raw_key()), owner()));
  uint64_t left = 0;
  {
    Tarnel t = with_uncommitted_large_file(p, 1);
    storage::set_io_fault_hook(fail_syncs);
    ASSERT_FALSE(t.commit());
    storage::set_io_fault_hook(nullptr);
    // What the file holds is no longer known for sure, so nothing of it is taken away.
    ASSERT_TRUE(t.failed_write());
    left = fs::file_size(p);
    ASSERT_GT(left, kLarge);
  }
  EXPECT_EQ(fs::file_size(p), left);
}

}  // namespace
}  // namespace tarnel::engine
