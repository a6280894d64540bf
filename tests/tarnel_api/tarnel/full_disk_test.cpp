// A file system that runs full under an import, a commit or a compaction: the call fails and
// says why, the container still opens at its last commit, and once space is freed the same
// handle commits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using storage::WorkloadProfile;

constexpr std::array<uint8_t, 32> kKey{2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                       2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};
constexpr uint64_t kMiB = 1024 * 1024;

page_api::SecureVec raw_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// Bytes that do not compress, so that what is added takes its size on disk.
std::vector<uint8_t> noise(uint64_t seed, size_t n) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A directory on a small file system of its own that the test fills and empties. Where the
// test may not mount one, a file-size limit stands in: writes past it fail with EFBIG.
class FullDisk {
 public:
  FullDisk() {
    std::string tmpl = (fs::temp_directory_path() / "tarnel-full-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    mounted_ = !dir_.empty() &&
               ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") == 0;
    ::getrlimit(RLIMIT_FSIZE, &limit_);
    old_xfsz_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~FullDisk() {
    free_space();
    ::signal(SIGXFSZ, old_xfsz_);
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty(); }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  // Leaves about room bytes for the file at path to grow by (no path: for a new file).
  void fill(const std::string& path, uint64_t room) {
    if (!mounted_) {
      rlimit lower = limit_;
      lower.rlim_cur = (path.empty() ? 0 : fs::file_size(path)) + room;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
      return;
    }
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> block(64 * 1024, 0x5a);
    uint64_t written = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      written += static_cast<uint64_t>(n);
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(written > room ? written - room : 0)), 0);
    ::close(fd);
  }
  void free_space() {
    if (!mounted_) {
      ::setrlimit(RLIMIT_FSIZE, &limit_);
      return;
    }
    ::unlink(filler().c_str());
  }

 private:
  std::string filler() const { return dir_ + "/filler"; }
  std::string dir_;
  bool mounted_ = false;
  rlimit limit_{};
  sighandler_t old_xfsz_ = SIG_DFL;
};

struct Profile {
  const char* name;
  WorkloadProfile workload;
};

void PrintTo(const Profile& p, std::ostream* os) {
  *os << p.name;
}

constexpr Profile kProfiles[] = {
    {"interactive", WorkloadProfile::Interactive},
    {"bulk import", WorkloadProfile::BulkImport},
    {"read-mostly", WorkloadProfile::ReadMostly},
    {"extract-many", WorkloadProfile::ExtractMany},
};

enum class Phase { Import, Commit, Compaction };

void PrintTo(Phase p, std::ostream* os) {
  *os << (p == Phase::Import ? "import" : p == Phase::Commit ? "commit" : "compaction");
}

using Content = std::map<std::string, std::vector<uint8_t>>;

void expect_content(const TarnelCore& t, const Content& want, const std::string& where) {
  size_t files = 0;
  for (const auto& [path, entry] : t.entries())
    files += !entry.tombstone && entry.kind == toc::TocEntryKind::File ? 1 : 0;
  EXPECT_EQ(files, want.size()) << where;
  for (const auto& [path, bytes] : want) {
    auto got = t.get_file(P(path));
    ASSERT_TRUE(got) << where << ": " << path << ": " << got.error().message();
    EXPECT_TRUE(std::equal(got->span().begin(), got->span().end(), bytes.begin(), bytes.end()))
        << where << ": " << path;
  }
}

// The error of a write that found no room: the system's own words.
bool names_full_disk(const model::Error& e) {
  const std::string m = e.message();
  return m.find("(os error 28)") != std::string::npos ||
         m.find("(os error 27)") != std::string::npos;
}

void run_full_disk(const Profile& profile, Phase phase) {
  FullDisk disk;
  ASSERT_TRUE(disk.ok());
  const std::string path = disk.path("t.tnlx");
  const auto owner = OwnerSigningKeyPair::generate().value();
  auto created = Tarnel::create_file(path, TarnelProtection::key(raw_key()), owner);
  ASSERT_TRUE(created) << created.error().message();
  Tarnel t = std::move(*created);
  t.set_workload_profile(profile.workload);

  // The last commit: small files in shared frames and a large one.
  Content committed;
  ASSERT_TRUE(t.create_dir(P("/s"), false));
  for (int i = 0; i < 12; ++i) {
    const std::string name = "/s/f" + std::to_string(i);
    committed[name] = noise(uint64_t(i), 500 + 97 * size_t(i));
    ASSERT_TRUE(t.add_file_with_permissions(P(name), committed[name], 0600, false));
  }
  committed["/big"] = noise(99, kMiB + kMiB / 2);
  ASSERT_TRUE(t.add_file_with_permissions(P("/big"), committed["/big"], 0600, false));
  ASSERT_TRUE(t.commit());
  ASSERT_TRUE(t.get_file(P("/s/f3")));  // the frame cache holds a committed frame

  // What comes on top: a replaced small file, new small files and a large one.
  Content next = committed;
  next["/s/f4"] = noise(40, 2222);
  next["/s/new"] = noise(41, 3333);
  next["/huge"] = noise(42, 3 * kMiB + 5);
  auto add_next = [&]() -> Status {
    if (auto r = t.add_file_with_permissions(P("/s/f4"), next["/s/f4"], 0600, true); !r) return r;
    if (auto r = t.add_file_with_permissions(P("/s/new"), next["/s/new"], 0600, false); !r) {
      return r;
    }
    return t.add_file_with_permissions(P("/huge"), next["/huge"], 0640, false);
  };
  // What the file holds before the call that fails (under bulk import the adds write at once).
  std::vector<uint8_t> before;
  Status failed;
  switch (phase) {
    case Phase::Import:
      // Room for a piece of the large file, not for all of it.
      disk.fill(path, 512 * 1024);
      failed = add_next();
      if (failed) failed = t.commit();
      break;
    case Phase::Commit:
      ASSERT_TRUE(add_next());
      before = file_bytes(path);
      disk.fill(path, 0);
      failed = t.commit();
      break;
    case Phase::Compaction:
      ASSERT_TRUE(add_next());
      before = file_bytes(path);
      // Room for the temporary file to start, not to hold everything.
      disk.fill("", kMiB);
      failed = t.compact();
      break;
  }
  ASSERT_FALSE(failed) << "the full disk went unnoticed";
  EXPECT_TRUE(names_full_disk(failed.error())) << failed.error().message();
  EXPECT_FALSE(t.failed_write()) << *t.failed_write();
  {
    auto back = Tarnel::open_path_with_secret_key_options(path, raw_key(), {});
    ASSERT_TRUE(back) << back.error().message();
    expect_content(*back, committed, "at the last commit");
  }
  // A commit takes back what it appended (what it wrote into free slots may stay: nothing
  // refers to it) and a compaction never touches the file. An add under bulk import writes at
  // once and takes back only what it wrote itself.
  if (phase == Phase::Commit) {
    EXPECT_EQ(fs::file_size(path), before.size());
  }
  if (phase == Phase::Compaction) {
    EXPECT_TRUE(file_bytes(path) == before);
  }

  disk.free_space();
  if (!t.exists(P("/huge"))) {
    // The refused add added nothing: it is made again.
    auto added = t.add_file_with_permissions(P("/huge"), next["/huge"], 0640, false);
    ASSERT_TRUE(added) << "re-add: " << added.error().message();
  }
  auto again = t.commit();
  ASSERT_TRUE(again) << "retry: " << again.error().message();
  expect_content(t, next, "the handle after the retry");
  auto back = Tarnel::open_path_with_secret_key_options(path, raw_key(), {});
  ASSERT_TRUE(back) << back.error().message();
  expect_content(*back, next, "reopened after the retry");
}

// An import that runs out of room and is given up (the handle dropped, as a failed command
// does) leaves the file at its last commit: neither the files it wrote at once nor the part of
// the one that failed stay behind, so that trying again finds the room the last try found.
TEST(FullDiskAbandonedImportTest, LeavesTheFileAtItsLastCommit) {
  FullDisk disk;
  ASSERT_TRUE(disk.ok());
  const std::string path = disk.path("t.tnlx");
  const auto owner = OwnerSigningKeyPair::generate().value();
  {
    auto created = Tarnel::create_file(path, TarnelProtection::key(raw_key()), owner);
    ASSERT_TRUE(created) << created.error().message();
    ASSERT_TRUE(created->add_file_with_permissions(P("/kept"), noise(1, 3000), 0600, false));
    ASSERT_TRUE(created->commit());
  }
  const std::vector<uint8_t> committed = file_bytes(path);
  disk.fill(path, 5 * kMiB);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    {
      auto t = Tarnel::open_path_with_secret_key_options_for_write(path, raw_key(), {});
      ASSERT_TRUE(t) << t.error().message();
      t->install_owner_signing_key(owner.try_clone().value());
      t->set_workload_profile(WorkloadProfile::BulkImport);
      // The first fits and is written at once; the second does not.
      ASSERT_TRUE(t->add_file_with_permissions(P("/a"), noise(2, 3 * kMiB), 0600, false));
      auto failed = t->add_file_with_permissions(P("/b"), noise(3, 3 * kMiB), 0600, false);
      ASSERT_FALSE(failed) << "the full disk went unnoticed";
      EXPECT_TRUE(names_full_disk(failed.error())) << failed.error().message();
    }
    EXPECT_TRUE(file_bytes(path) == committed);
  }
  disk.free_space();
  auto back = Tarnel::open_path_with_secret_key_options(path, raw_key(), {});
  ASSERT_TRUE(back) << back.error().message();
  expect_content(*back, {{"/kept", noise(1, 3000)}}, "at the last commit");
}

class FullDiskTest : public ::testing::TestWithParam<std::tuple<Profile, Phase>> {};

TEST_P(FullDiskTest, FailsNamingTheCauseKeepsTheLastCommitAndCommitsOnceThereIsRoom) {
  const auto& [profile, phase] = GetParam();
  run_full_disk(profile, phase);
}

INSTANTIATE_TEST_SUITE_P(ProfilesAndPhases, FullDiskTest,
                         ::testing::Combine(::testing::ValuesIn(kProfiles),
                                            ::testing::Values(Phase::Import, Phase::Commit,
                                                              Phase::Compaction)),
                         [](const auto& test) {
                           std::string name = std::get<0>(test.param).name;
                           for (char& c : name)
                             if (c == ' ' || c == '-') c = '_';
                           const Phase phase = std::get<1>(test.param);
                           return name + (phase == Phase::Import   ? "_import"
                                          : phase == Phase::Commit ? "_commit"
                                                                   : "_compaction");
                         });

}  // namespace
}  // namespace tarnel::engine
