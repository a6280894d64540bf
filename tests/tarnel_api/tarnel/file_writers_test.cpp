// Who may write a tarnel file: one writer per file, and a commit that finds the file changed
// behind it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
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

class FileWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarnel-writers-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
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
  Status sync() override {
    if (!raced_) {
      raced_ = true;
      if (auto r = disk_.write_at(0, other_header_); !r) return r;
    }
    return {};
  }
  std::vector<uint8_t> header() const {
    return {disk_.bytes().begin(), disk_.bytes().begin() + file_format::kFileHeaderSize};
  }

 private:
  storage::MemoryStore disk_;
  std::vector<uint8_t> other_header_;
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
  // Restored, not marked as failed in its header write.
  EXPECT_EQ(t->commit_state(), state);
  EXPECT_TRUE(has_dir(*t, "/ours"));
  EXPECT_TRUE(t->check_may_write_container());
}

}  // namespace
}  // namespace tarnel::engine
