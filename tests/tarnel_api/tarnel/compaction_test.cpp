// Compaction: a fresh container with the same identity and content in one commit, which
// replaces the old one only when it is complete.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/fault_store.h"
#include "tarnel_api/file_format/page_inspection.h"
#include "tarnel_api/storage/file_lock.h"
#include "tarnel_api/tarnel/compaction.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;
using test_support::FailingStore;
using test_support::FaultOp;

constexpr std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
constexpr uint64_t kMiB = 1024 * 1024;

page_api::SecureVec raw_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

TarnelPath p(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

std::vector<uint8_t> pattern(uint64_t seed, uint64_t size) {
  std::vector<uint8_t> out(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t i = 0; i < size; ++i) {
    // Runs of repeated bytes with noise, so frames compress but not to nothing.
    if (i % 64 == 0) x = x * 6364136223846793005ull + 1442695040888963407ull;
    out[i] = static_cast<uint8_t>((x >> 33) + (i % 7 == 0 ? i : 0));
  }
  return out;
}

std::vector<uint8_t> read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// What a tarnel is expected to hold.
struct Model {
  std::map<std::string, std::pair<std::vector<uint8_t>, uint32_t>> files;
  std::map<std::string, std::string> links;
  std::map<std::string, uint32_t> link_modes;  // links whose mode is not the default
  std::map<std::string, uint32_t> dirs;

  void add_file(Tarnel& t, const std::string& path, std::vector<uint8_t> data, uint32_t mode) {
    ASSERT_TRUE(t.add_file_with_permissions(p(path), data, mode, false)) << path;
    files[path] = {std::move(data), mode};
  }
  void add_dir(Tarnel& t, const std::string& path, uint32_t mode) {
    ASSERT_TRUE(t.create_dir(p(path), true)) << path;
    ASSERT_TRUE(t.set_permissions(p(path), mode)) << path;
    dirs[path] = mode;
  }
  void add_link(Tarnel& t, const std::string& link, const std::string& target) {
    ASSERT_TRUE(t.add_symlink(p(link), p(target), false)) << link;
    links[link] = target;
  }
};

void expect_content(const TarnelCore& t, const Model& m) {
  size_t live = 0;
  for (const auto& [path, entry] : t.entries())
    live += entry.tombstone ? 0 : 1;
  EXPECT_EQ(live, m.files.size() + m.links.size() + m.dirs.size());
  for (const auto& [path, file] : m.files) {
    auto got = t.get_file(p(path));
    ASSERT_TRUE(got) << path << ": " << got.error().message();
    ASSERT_TRUE(
        std::equal(got->span().begin(), got->span().end(), file.first.begin(), file.first.end()))
        << path;
    EXPECT_EQ(t.permissions(p(path)), file.second) << path;
  }
  for (const auto& [link, target] : m.links) {
    auto got = t.get_symlink_target(p(link));
    ASSERT_TRUE(got) << link;
    EXPECT_EQ(got->text(), target);
    auto mode = m.link_modes.find(link);
    EXPECT_EQ(t.permissions(p(link)),
              mode == m.link_modes.end() ? toc::kDefaultSymlinkMode : mode->second)
        << link;
  }
  for (const auto& [path, mode] : m.dirs) {
    EXPECT_TRUE(t.is_dir(p(path))) << path;
    EXPECT_EQ(t.permissions(p(path)), mode) << path;
  }
}

// Commit roots in a container image: one per commit it still holds.
size_t commit_count(const std::vector<uint8_t>& image, const TarnelId& id) {
  size_t roots = 0;
  for (const auto& page : file_format::inspect_pages(image, id, kKey)) {
    for (const auto& object : page.objects)
      roots += object.kind == "commit-root" ? 1 : 0;
  }
  return roots;
}

std::vector<uint64_t> slot_ids(const Tarnel& t) {
  std::vector<uint64_t> ids;
  for (const auto& info : t.list_key_slots())
    ids.push_back(info.id);
  return ids;
}

// Fills t with a committed state and then uncommitted changes on top: files small and large
// (empty ones too), directories and symlinks with their modes (links with the default mode and
// others), removals, a pending link.
void build(Tarnel& t, Model& m, size_t files, bool big = true) {
  for (int d = 0; d < 10; ++d)
    m.add_dir(t, "/d" + std::to_string(d), d % 2 == 0 ? 0750u : 0700u);
  m.add_dir(t, "/d0/nested", 0755);
  m.add_dir(t, "/d0/nested/deeper", 0711);
  m.add_dir(t, "/large", 0755);
  m.add_dir(t, "/links", 0750);
  const std::array<uint32_t, 3> modes{0644, 0600, 0755};
  for (size_t i = 0; i < files; ++i) {
    const uint64_t size = (i * 37) % 3000;
    m.add_file(t, "/d" + std::to_string(i % 10) + "/f" + std::to_string(i), pattern(i, size),
               modes[i % 3]);
  }
  if (big) m.add_file(t, "/large/exact", pattern(1001, 2 * kMiB), 0640);
  m.add_file(t, "/large/odd", pattern(1002, (big ? 5 : 2) * kMiB + 17), 0600);
  for (int l = 0; l < 5; ++l)
    m.add_link(t, "/links/l" + std::to_string(l), "/d1/f" + std::to_string(l * 10 + 1));
  ASSERT_TRUE(t.set_permissions(p("/links/l1"), 0755));
  m.link_modes["/links/l1"] = 0755;
  ASSERT_TRUE(t.commit());

  // Uncommitted on top: a replaced file, removals, new small and large files, a pending link.
  ASSERT_TRUE(t.add_file_with_permissions(p("/d3/f3"), pattern(7, 1500), 0600, true));
  m.files["/d3/f3"] = {pattern(7, 1500), 0600};
  ASSERT_TRUE(t.delete_entry(p("/d4/f4")));
  m.files.erase("/d4/f4");
  ASSERT_TRUE(t.delete_entry(p("/links/l0")));
  m.links.erase("/links/l0");
  m.add_dir(t, "/new", 0755);
  m.add_file(t, "/new/pending", pattern(9, 4000), 0644);
  m.add_file(t, "/new/empty", {}, 0600);
  if (big) m.add_file(t, "/new/large", pattern(10, 3 * kMiB), 0644);
  m.add_link(t, "/new/link", "/large/odd");
  ASSERT_TRUE(t.set_permissions(p("/new/link"), 0700));
  m.link_modes["/new/link"] = 0700;
  ASSERT_TRUE(t.set_permissions(p("/d5/f5"), 0400));
  m.files["/d5/f5"].second = 0400;
}

class CompactionTest : public ::testing::Test {
 protected:
  CompactionTest() : owner_(OwnerSigningKeyPair::generate().value()) {
    dir_ = fs::temp_directory_path() /
           ("tarnel-compaction-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "t.tnlx").string();
  }
  ~CompactionTest() override { fs::remove_all(dir_); }

  Tarnel create_file_tarnel() {
    auto t = Tarnel::create_file(path_, TarnelProtection::key(raw_key()), owner_);
    EXPECT_TRUE(t) << t.error().message();
    return std::move(*t);
  }

  // Nothing of a compaction is left beside the tarnel: no temporary and no lock file of one.
  void expect_no_temporary() const {
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_EQ(e.path().filename().string().find(".compact-"), std::string::npos)
          << e.path().string();
    }
  }

  Model reopen_and_check(const Model& m) const {
    auto t = Tarnel::open_path_with_secret_key_options(path_, raw_key(), {});
    EXPECT_TRUE(t) << t.error().message();
    if (t) expect_content(*t, m);
    return m;
  }

  OwnerSigningKeyPair owner_;
  fs::path dir_;
  std::string path_;
};

bool lock_free_for_another_thread(const std::string& path) {
  bool free = false;
  std::thread([&] {
    free = storage::ScopedFileLock::acquire_with_timeout(path, storage::LockScope::Tarnel, 0)
               .has_value();
  }).join();
  return free;
}

TEST_F(CompactionTest, AThousandFilesKeepContentIdentityModeAndLock) {
  Tarnel t = create_file_tarnel();
  keys::ContactKeyPair contact = keys::ContactKeyPair::generate().value();
  ASSERT_EQ(t.add_contact(contact.public_key()).value(), 1u);
  ASSERT_EQ(t.add_contact(contact.public_key()).value(), 2u);
  Model m;
  build(t, m, 1000);
  ASSERT_GT(commit_count(read_host_file(path_), t.tarnel_id()), 1u);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  const TarnelId id = t.tarnel_id();
  const std::vector<KeySlot> slots = t.key_slots();
  const uint64_t generation = t.commit_state().key_directory_generation;

  ASSERT_TRUE(t.compact()) << t.compact().error().message();

  expect_content(t, m);
  EXPECT_EQ(t.tarnel_id(), id);
  EXPECT_EQ(t.key_slots(), slots);
  EXPECT_EQ(t.commit_state().key_directory_generation, generation);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const auto image = read_host_file(path_);
  EXPECT_EQ(commit_count(image, id), 1u);
  expect_no_temporary();

  // The handle still holds the tarnel's lock, over the new file.
  const auto* file = std::get_if<storage::FileStore>(&t.storage().variant());
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->holds_lock());
  EXPECT_FALSE(lock_free_for_another_thread(path_));
  struct stat open_st {};
  ASSERT_EQ(::fstat(file->descriptor(), &open_st), 0);
  EXPECT_EQ(open_st.st_ino, st.st_ino);

  // Same id, key and slots on disk; and the handle goes on committing to the new file.
  {
    auto reopened = Tarnel::open_path_with_secret_key_options(path_, raw_key(), {}).value();
    EXPECT_EQ(reopened.tarnel_id(), id);
    EXPECT_EQ(reopened.key_slots(), slots);
    expect_content(reopened, m);
    auto by_contact = Tarnel::open_path_with_contact(path_, contact);
    EXPECT_TRUE(by_contact);
  }
  m.add_file(t, "/after", pattern(77, 100), 0644);
  ASSERT_TRUE(t.commit());
  reopen_and_check(m);
  EXPECT_EQ(commit_count(read_host_file(path_), id), 2u);
  t = Tarnel::create_with_options(kKey, {});  // drops the file handle and its lock
  EXPECT_TRUE(lock_free_for_another_thread(path_));
}

TEST_F(CompactionTest, InMemoryImageHoldsOneCommitAfterwards) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  Model m;
  build(t, m, 40);
  const TarnelId id = t.tarnel_id();
  ASSERT_TRUE(t.compact());
  expect_content(t, m);
  auto image = t.try_to_bytes().value();
  EXPECT_EQ(commit_count(image, id), 1u);
  auto reopened = Tarnel::open_bytes_with_key_options(std::move(image), kKey, {}).value();
  EXPECT_EQ(reopened.tarnel_id(), id);
  expect_content(reopened, m);
  expect_no_temporary();
}

// Each small file is written into the compacted file once: framing it alone before the commit
// packs it into a shared frame would leave its first copy as free space, so that the compacted
// file came out larger than the one it replaces.
TEST_F(CompactionTest, WritesEachSmallFileOnceAndLeavesNothingFree) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  Model m;
  build(t, m, 200, false);
  ASSERT_TRUE(t.commit());
  const uint64_t before = t.storage_len().value();
  ASSERT_TRUE(t.compact());
  expect_content(t, m);
  EXPECT_TRUE(t.space_state().free_space().slots().empty());
  EXPECT_EQ(t.commit_state().free_index_root, 0u);
  EXPECT_LT(t.storage_len().value(), before);
}

// Wraps the fresh container's store in one that fails its n-th write or sync.
class FailingWrapper final : public Tarnel::CompactionStoreWrapper {
 public:
  FailingWrapper(FaultOp op, uint64_t n) : op_(op), n_(n) {}
  StorageBackend wrap(StorageBackend fresh) const override {
    store_ =
        std::make_shared<FailingStore>(std::make_shared<StorageBackend>(std::move(fresh)), op_, n_);
    return StorageBackend(std::shared_ptr<storage::Storage>(store_));
  }
  mutable std::shared_ptr<FailingStore> store_;

 private:
  FaultOp op_;
  uint64_t n_;
};

TEST_F(CompactionTest, AFailureAtAnyWriteOrSyncLeavesTheFileAndTheHandleAsTheyWere) {
  for (FaultOp op : {FaultOp::Sync, FaultOp::Write}) {
    SCOPED_TRACE(op == FaultOp::Sync ? "sync" : "write");
    path_ = (dir_ / (op == FaultOp::Sync ? "sync.tnlx" : "write.tnlx")).string();
    Tarnel t = create_file_tarnel();
    Model m;
    build(t, m, 30, false);
    const auto before = read_host_file(path_);
    // What is durable: the content as the last commit left it.
    Model committed = m;
    committed.files.erase("/new/pending");
    committed.files.erase("/new/empty");
    committed.links.erase("/new/link");
    committed.dirs.erase("/new");
    committed.files["/d3/f3"] = {pattern(3, (3 * 37) % 3000), 0644};
    committed.files["/d4/f4"] = {pattern(4, (4 * 37) % 3000), 0600};
    committed.files["/d5/f5"].second = 0755;
    committed.links["/links/l0"] = "/d1/f1";
    reopen_and_check(committed);

    // The sweep ends at the first point past the last call, where the compaction succeeds.
    uint64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE("fault at " + std::to_string(n));
      FailingWrapper failing(op, n);
      auto r = t.compact_with_store_wrapper(&failing);
      if (!failing.store_->failed()) {
        ASSERT_TRUE(r) << r.error().message();
        break;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_EQ(read_host_file(path_), before);
      expect_no_temporary();
      EXPECT_FALSE(t.failed_write());
      // Every point leaves the durable tarnel openable with all its content.
      reopen_and_check(committed);
      if (n % 8 == 1) expect_content(t, m);
      ASSERT_LT(n, 10000u);
    }
    EXPECT_GT(n, 1u);
    expect_content(t, m);
    reopen_and_check(m);
    EXPECT_EQ(commit_count(read_host_file(path_), t.tarnel_id()), 1u);
  }
}

TEST_F(CompactionTest, ReadFaultsInTheSourceFailTheCompactionAndKeepTheImage) {
  Tarnel built = Tarnel::create_with_options(kKey, {});
  Model m;
  build(built, m, 12, false);
  ASSERT_TRUE(built.commit());
  const auto image = built.try_to_bytes().value();
  bool done = false;
  uint64_t refused = 0;
  for (uint64_t n = 1; !done; ++n) {
    SCOPED_TRACE("read fault at " + std::to_string(n));
    auto store = FailingStore::over_bytes(image, FaultOp::Read, n);
    auto t = Tarnel::open_storage_with_secret_key(
        StorageBackend(std::shared_ptr<storage::Storage>(store)), raw_key(), {});
    // A fault during the open is the opener's to handle; only the compaction's reads count.
    if (!t || store->failed()) continue;
    t->install_owner_signing_key(owner_.try_clone().value());
    auto r = t->compact();
    if (!store->failed()) {
      ASSERT_TRUE(r) << r.error().message();
      expect_content(*t, m);
      done = true;
      continue;
    }
    if (r) {
      // The fault hit a read whose failure the engine reports later or not at all (a cache
      // refill); whatever succeeded must still be whole.
      expect_content(*t, m);
      continue;
    }
    ++refused;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(t->try_to_bytes().value(), image);
    expect_content(*t, m);
    ASSERT_LT(n, 100000u);
  }
  EXPECT_GT(refused, 0u);
}

TEST_F(CompactionTest, BrokenEntriesAndMissingOwnerKeyCreateNothing) {
  {
    Tarnel t = create_file_tarnel();
    Model m;
    m.add_file(t, "/big", pattern(1, 5 * kMiB), 0644);
    m.add_file(t, "/small", pattern(2, 100), 0644);
    ASSERT_TRUE(t.commit());
  }
  const auto before = read_host_file(path_);
  struct Case {
    const char* name;
    void (*damage)(Tarnel&);
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases{
      {"gap",
       [](Tarnel& t) {
         TocEntry e = t.entries().at(p("/big"));
         ASSERT_EQ(e.chunks.size(), 3u);
         e.chunks.erase(e.chunks.begin() + 1);
         t.put_entry(std::move(e));
       },
       ErrorKind::Io, "tarnel file chunk offset mismatch during compaction"},
      {"short",
       [](Tarnel& t) {
         TocEntry e = t.entries().at(p("/big"));
         e.size += 1;
         t.put_entry(std::move(e));
       },
       ErrorKind::Io, "tarnel file length mismatch during compaction"},
      {"pending size",
       [](Tarnel& t) {
         ASSERT_TRUE(t.add_file_with_permissions(p("/pending"), pattern(3, 10), 0644, false));
         TocEntry e = t.entries().at(p("/pending"));
         e.size = 11;
         t.put_entry(std::move(e));
       },
       ErrorKind::CorruptRecord, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Tarnel::open_for_write(path_, TarnelOpen::key(raw_key()), owner_).value();
    c.damage(t);
    auto r = t.compact();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_EQ(read_host_file(path_), before);
    expect_no_temporary();
  }

  auto unsigned_handle = Tarnel::open_file_opened_for_write(path_, TarnelOpen::key(raw_key()));
  ASSERT_TRUE(unsigned_handle);
  auto r = unsigned_handle->compact();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(r.error().text(), "owner signing key is required before committing this tarnel");
  EXPECT_EQ(read_host_file(path_), before);
  expect_no_temporary();
  unsigned_handle = std::unexpected(Error::invalid_key());

  // A handle opened without the lock may not replace the file.
  auto unlocked = Tarnel::open_path_with_secret_key_options(path_, raw_key(), {}).value();
  unlocked.install_owner_signing_key(owner_.try_clone().value());
  EXPECT_EQ(unlocked.compact().error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(read_host_file(path_), before);
}

TEST_F(CompactionTest, TemporaryPathLeftoversCollisionsAndBareNames) {
  EXPECT_EQ(compact_temp_path("/v/a.tnlx"), "/v/.a.tnlx.compact-" + std::to_string(::getpid()));
  EXPECT_EQ(compact_temp_path("a.tnlx"), ".a.tnlx.compact-" + std::to_string(::getpid()));
  EXPECT_EQ(compact_temp_path("/v/"), "/v/.tarnel.compact-" + std::to_string(::getpid()));
  EXPECT_EQ(compact_temp_path("/v/\xff"), "/v/.tarnel.compact-" + std::to_string(::getpid()));

  Tarnel t = create_file_tarnel();
  Model m;
  m.add_file(t, "/a", pattern(1, 10), 0644);
  const std::string temp = compact_temp_path(path_);

  // A directory in the way fails the compaction and is left alone.
  fs::create_directory(temp);
  auto r = t.compact();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_TRUE(fs::is_directory(temp));
  fs::remove(temp);
  EXPECT_FALSE(fs::exists(storage::file_lock::lock_path_for(temp)));

  // A leftover file of an earlier compaction is removed first.
  { std::ofstream(temp) << "leftover"; }
  ASSERT_TRUE(t.compact());
  expect_no_temporary();
  reopen_and_check(m);

  // A bare name in the current directory compacts, syncing ".".
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  t = Tarnel::create_with_options(kKey, {});  // the lock is taken anew below
  Tarnel bare = Tarnel::open_for_write("t.tnlx", TarnelOpen::key(raw_key()), owner_).value();
  m.add_file(bare, "/b", pattern(2, 10), 0600);
  auto bare_r = bare.compact();
  fs::current_path(cwd);
  ASSERT_TRUE(bare_r) << bare_r.error().message();
  expect_no_temporary();
  reopen_and_check(m);
}

TEST_F(CompactionTest, AFailedRenameRemovesTheTemporaryAndKeepsTheHandle) {
  Tarnel t = create_file_tarnel();
  Model m;
  m.add_file(t, "/a", pattern(1, 3 * kMiB), 0644);
  ASSERT_TRUE(t.commit());
  m.add_file(t, "/b", pattern(2, 10), 0644);
  // The file's name now holds a directory with something in it: the rename must fail.
  const std::string moved = path_ + ".moved";
  ASSERT_EQ(::rename(path_.c_str(), moved.c_str()), 0);
  fs::create_directory(path_);
  { std::ofstream(path_ + "/x") << "x"; }
  auto r = t.compact();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().text().rfind("replace compacted tarnel " + path_ + ": ", 0), 0u)
      << r.error().text();
  expect_no_temporary();
  EXPECT_FALSE(t.failed_write());
  expect_content(t, m);
  fs::remove_all(path_);
  ASSERT_EQ(::rename(moved.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(t.commit());
  reopen_and_check(m);
}

// Replaces the fresh file's bytes by a few junk bytes at every sync once the commit wrote its
// header, so that the file renamed into place cannot be opened: the failure comes after the
// swap. (Spoiled earlier, the commit would see its file changed and fail before the swap.)
class SpoilingStore final : public storage::Storage {
 public:
  SpoilingStore(StorageBackend inner, std::string temp_path)
      : inner_(std::move(inner)), temp_path_(std::move(temp_path)) {}
  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    return inner_.read_at_into(offset, buffer);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    header_written_ |= offset == 0;
    return inner_.write_at(offset, bytes);
  }
  Result<uint64_t> append(std::span<const uint8_t> bytes) override { return inner_.append(bytes); }
  Result<uint64_t> len() override { return inner_.len(); }
  Status set_len(uint64_t len) override { return inner_.set_len(len); }
  Status sync() override {
    auto r = inner_.sync();
    if (header_written_) std::ofstream(temp_path_, std::ios::binary | std::ios::trunc) << "junk";
    return r;
  }

 private:
  StorageBackend inner_;
  std::string temp_path_;
  bool header_written_ = false;
};

class SpoilingWrapper final : public Tarnel::CompactionStoreWrapper {
 public:
  explicit SpoilingWrapper(std::string temp_path) : temp_path_(std::move(temp_path)) {}
  StorageBackend wrap(StorageBackend fresh) const override {
    return StorageBackend(std::shared_ptr<storage::Storage>(
        std::make_shared<SpoilingStore>(std::move(fresh), temp_path_)));
  }

 private:
  std::string temp_path_;
};

TEST_F(CompactionTest, AFailureAfterTheSwapKeepsTheLockAndRefusesCommits) {
  Tarnel t = create_file_tarnel();
  Model m;
  m.add_file(t, "/a", pattern(1, 100), 0644);
  SpoilingWrapper spoiling(compact_temp_path(path_));
  auto r = t.compact_with_store_wrapper(&spoiling);
  ASSERT_FALSE(r);
  ASSERT_TRUE(t.failed_write());
  EXPECT_EQ(read_host_file(path_), std::vector<uint8_t>({'j', 'u', 'n', 'k'}));
  // The handle never writes to the replaced file, nor compacts again, and keeps the lock.
  auto refused = t.commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(refused.error().text().rfind("tarnel has an unresolved failed write: ", 0), 0u);
  EXPECT_EQ(t.compact().error().kind(), ErrorKind::InvalidOperation);
  EXPECT_FALSE(lock_free_for_another_thread(path_));
  EXPECT_EQ(read_host_file(path_), std::vector<uint8_t>({'j', 'u', 'n', 'k'}));
  expect_no_temporary();
}

TEST_F(CompactionTest, SlotRemovalsLeaveNoTraceOfTheOldSlot) {
  auto old_password = page_api::SecureString::try_from_slice("old password").value();
  auto new_password = page_api::SecureString::try_from_slice("new password").value();
  // Protected by the raw key too, so that the sweep helpers can read it.
  Tarnel t = create_file_tarnel();
  ASSERT_EQ(t.add_password(old_password).value(), 1u);
  keys::ContactKeyPair contact = keys::ContactKeyPair::generate().value();
  const uint64_t contact_slot = t.add_contact(contact.public_key()).value();
  ASSERT_TRUE(t.commit());
  Model m;
  m.add_file(t, "/uncommitted", pattern(5, 2000), 0644);
  const std::vector<uint8_t> old_salt = t.key_slots().front().as_password()->salt;

  ASSERT_TRUE(t.delete_key(contact_slot));
  EXPECT_EQ(commit_count(read_host_file(path_), t.tarnel_id()), 1u);
  EXPECT_FALSE(Tarnel::open_path_with_contact(path_, contact));
  reopen_and_check(m);

  const uint64_t new_slot = t.replace_password(old_password, new_password).value();
  EXPECT_EQ(slot_ids(t), std::vector<uint64_t>{new_slot});
  const auto image = read_host_file(path_);
  EXPECT_EQ(commit_count(image, t.tarnel_id()), 1u);
  EXPECT_EQ(std::search(image.begin(), image.end(), old_salt.begin(), old_salt.end()), image.end());
  EXPECT_EQ(Tarnel::open_bytes_with_password(image, old_password).error().kind(),
            ErrorKind::InvalidKey);
  auto opened = Tarnel::open_path_with_password(path_, new_password);
  ASSERT_TRUE(opened);
  expect_no_temporary();
}

// Records have a namespace of their own: the directory a record was made in may be removed
// and its name taken by a file or a link. The copy keeps the records, the file and the link.
TEST_F(CompactionTest, RecordsWhoseParentIsNowAFileOrALinkAreCopied) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.install_owner_signing_key(owner_.try_clone().value());
  ASSERT_TRUE(t.create_dir(p("/f"), false));
  ASSERT_TRUE(t.create_dir(p("/l"), false));
  ASSERT_TRUE(t.define_form_with_description(
      "note", "Note", "", {{"body", "Body", model::FormFieldKind::Notes, false}}));
  ASSERT_TRUE(t.create_form_record(p("/f/r"), "note", "under f"));
  ASSERT_TRUE(t.create_form_record(p("/l/r"), "note", "under l"));
  ASSERT_TRUE(t.remove_dir(p("/f")));
  ASSERT_TRUE(t.remove_dir(p("/l")));
  const auto bytes = pattern(9, 300);
  ASSERT_TRUE(t.add_file_with_permissions(p("/f"), bytes, 0600, false));
  ASSERT_TRUE(t.add_symlink(p("/l"), p("/f"), false));
  ASSERT_TRUE(t.commit());

  auto r = t.compact();
  ASSERT_TRUE(r) << r.error().message();
  auto image = t.try_to_bytes().value();
  auto back = Tarnel::open_bytes_with_key_options(std::move(image), kKey, {}).value();
  for (const Tarnel* h : {&t, &back}) {
    auto file = h->get_file(p("/f"));
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE(std::equal(file->span().begin(), file->span().end(), bytes.begin(), bytes.end()));
    auto link = h->get_symlink_target(p("/l"));
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(link->text(), "/f");
    for (const char* path : {"/f/r", "/l/r"}) {
      auto record = h->get_form_record(p(path));
      ASSERT_TRUE(record && *record) << path;
    }
  }
}

}  // namespace
}  // namespace tarnel::engine
