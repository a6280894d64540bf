#include "tarnel_api/storage/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "support/fault_store.h"
#include "test_dir.h"

namespace tarnel::storage {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MemoryStore, RangesAndErrors) {
  MemoryStore m(bytes_of("0123456789"));
  struct Case {
    uint64_t offset, len;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {10, 0, std::nullopt},  // zero bytes at the exact end
      {11, 0, Error::truncated()},
      {8, 3, Error::truncated()},
      {UINT64_MAX, 2, Error::io("storage read offset overflow")},
      {2, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = m.read_at(c.offset, c.len);
    if (c.error) {
      ASSERT_FALSE(r) << c.offset;
      EXPECT_EQ(r.error(), *c.error) << c.offset;
    } else {
      ASSERT_TRUE(r) << c.offset;
      EXPECT_EQ(r->size(), c.len);
    }
  }
  EXPECT_EQ(*m.read_at(2, 3), bytes_of("234"));
}

TEST(MemoryStore, WriteNeverGrowsAppendDoes) {
  MemoryStore m(bytes_of("abcd"));
  auto beyond = m.write_at(1, bytes_of("xyz!"));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), Error::io("storage write beyond end"));
  EXPECT_EQ(m.write_at(UINT64_MAX, bytes_of("x")).error(),
            Error::io("storage write offset overflow"));
  EXPECT_EQ(m.bytes(), bytes_of("abcd"));
  EXPECT_EQ(*m.append(bytes_of("xyz!")), 4u);
  ASSERT_TRUE(m.write_at(0, bytes_of("AB")));
  EXPECT_EQ(m.bytes(), bytes_of("ABcdxyz!"));
}

TEST(Storage, ReadAtSecure) {
  MemoryStore m(bytes_of("secret bytes"));
  auto s = m.read_at_secure(7, 5);
  ASSERT_TRUE(s);
  auto copy =
      s->with_bytes([](std::span<const uint8_t> b) { return std::vector(b.begin(), b.end()); });
  EXPECT_EQ(*copy, bytes_of("bytes"));
  auto empty = m.read_at_secure(12, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_EQ(m.read_at_secure(13, 0).error(), Error::truncated());
}

TEST(Storage, AReadLargerThanMemoryIsAnErrorNotAnAbort) {
  // A file claiming more bytes than any buffer holds, as a damaged tarnel read whole to be
  // searched may: the read fails before a byte is asked for.
  class Endless final : public Storage {
   public:
    Status read_at_into(uint64_t, std::span<uint8_t>) override {
      ADD_FAILURE() << "read without a buffer for it";
      return {};
    }
    Status write_at(uint64_t, std::span<const uint8_t>) override { return {}; }
    Result<uint64_t> append(std::span<const uint8_t>) override { return 0; }
    Result<uint64_t> len() override { return UINT64_MAX; }
    Status set_len(uint64_t) override { return {}; }
    Status sync() override { return {}; }
  } endless;
  auto read = endless.read_at(0, UINT64_MAX);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), Error::security_limit("reading 18446744073709551615 bytes of the "
                                                "tarnel does not fit in memory"));
}

TEST(FileStore, CreateWritesDurablyWithPrivateModeAndDirectories) {
  TestDir dir;
  std::string path = dir.file("a/b/c.tnlx");
  auto s = FileStore::create(path, bytes_of("first image"), false);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(file_bytes(path), bytes_of("first image"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(s->holds_lock());
  EXPECT_EQ(::fcntl(s->descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(FileStore, CreateOverExistingFileIsAlreadyExistsAndLeavesIt) {
  TestDir dir;
  std::string path = dir.file("x.tnlx");
  ASSERT_TRUE(FileStore::create(path, bytes_of("old"), false));
  for (bool lock : {false, true}) {
    auto again = FileStore::create(path, bytes_of("new"), lock);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Error::already_exists(path));
  }
  EXPECT_EQ(file_bytes(path), bytes_of("old"));
  // The lock taken by the attempt is gone again.
  auto lock = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
  EXPECT_TRUE(lock);
}

TEST(FileStore, FailedCreateRemovesTheFileItMade) {
  TestDir dir;
  std::string path = dir.file("big.tnlx");
  // A file-size limit makes the initial write fail after the file exists; in a child, so
  // the limit stays there.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      1024, 1024
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto s = FileStore::create(path, std::vector<uint8_t>(4096, 7), false);
    bool ok = !s && s.error().kind() == ErrorKind::Io &&
              s.error().text().rfind("write " + path + ": ", 0) == 0 &&
              ::access(path.c_str(), F_OK) != 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileStore, UnpublishedFileAppearsOnlyWhenPublishedAndNeverOverAnother) {
  TestDir dir;
  std::string path = dir.file("n.tnlx");
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      out.insert(e.path().filename().string());
    return out;
  };
  {
    // Dropped unpublished: nothing is left but the path's lock file.
    auto s = FileStore::create_unpublished(path, bytes_of("first"), true);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->append(bytes_of(" image")));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_EQ(names(), std::set<std::string>{".n.tnlx.lock"});
  {
    // Something that appears at the path meanwhile is never replaced.
    auto s = FileStore::create_unpublished(path, bytes_of("first"), true);
    ASSERT_TRUE(s);
    std::ofstream(path) << "theirs";
    EXPECT_EQ(s->publish().error(), Error::already_exists(path));
  }
  EXPECT_EQ(file_bytes(path), bytes_of("theirs"));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto s = FileStore::create_unpublished(path, bytes_of("first"), false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->append(bytes_of(" image")));
  ASSERT_TRUE(s->publish());
  EXPECT_EQ(file_bytes(path), bytes_of("first image"));
  EXPECT_EQ(names(), (std::set<std::string>{"n.tnlx", ".n.tnlx.lock"}));
  // The store goes on writing the file now in place.
  ASSERT_TRUE(s->append(bytes_of("!")));
  EXPECT_EQ(file_bytes(path), bytes_of("first image!"));
}

TEST(FileStore, ReadsWritesAppendsAndErrors) {
  TestDir dir;
  std::string path = dir.file("f.tnlx");
  auto s = FileStore::create(path, bytes_of("0123456789"), false);
  ASSERT_TRUE(s);
  FileStore copy = *s;
  EXPECT_EQ(*copy.append(bytes_of("ab")), 10u);
  // The other copy sees the end the first one made.
  EXPECT_EQ(*s->append(bytes_of("cd")), 12u);
  EXPECT_EQ(*s->len(), 14u);
  EXPECT_EQ(*s->read_at(8, 6), bytes_of("89abcd"));
  EXPECT_EQ(s->read_at(10, 5).error(), Error::truncated());
  // Writing past the end leaves a gap of zeros.
  ASSERT_TRUE(s->write_at(16, bytes_of("z")));
  EXPECT_EQ(*s->read_at(14, 3), (std::vector<uint8_t>{0, 0, 'z'}));
  // A wild length is Truncated, not an allocation failure.
  EXPECT_EQ(s->read_at(0, UINT64_MAX / 2).error(), Error::truncated());
  EXPECT_TRUE(s->sync());
  // The length is the open file's, even after the path is gone.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(*s->len(), 17u);
}

TEST(FileStore, OpenErrorsNameTheOperationAndPath) {
  TestDir dir;
  std::string path = dir.file("missing.tnlx");
  auto s = FileStore::open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::io("open " + path + ": No such file or directory (os error 2)"));
  EXPECT_EQ(StorageBackend::file(path).error(), s.error());
}

TEST(FileStore, ReadOnlyOpeningUsesAReadOnlyDescriptor) {
  TestDir dir;
  std::string path = dir.file("ro.tnlx");
  ASSERT_TRUE(FileStore::create(path, bytes_of("data"), false));
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  auto backend = StorageBackend::file(path);
  ASSERT_TRUE(backend) << backend.error().message();
  auto& f = std::get<FileStore>(backend->variant());
  EXPECT_EQ(::fcntl(f.descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(*backend->read_at(0, 4), bytes_of("data"));
  auto w = backend->write_at(0, bytes_of("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "write " + path + ": Bad file descriptor (os error 9)");
}

// Plays the writer of a FIFO for as long as it lives, so that an open waiting for one ends (and
// a test fails instead of hanging). Its own open succeeds only while a reader is waiting.
class FifoWriter {
 public:
  explicit FifoWriter(std::string path)
      : path_(std::move(path)), thread_([this] {
          while (!done_) {
            int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~FifoWriter() {
    done_ = true;
    thread_.join();
  }

 private:
  std::string path_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

TEST(FileStore, ReadOnlyOpeningRefusesWhatIsNotARegularFileWithoutBlocking) {
  TestDir dir;
  const std::string fifo = dir.file("fifo.tnlx");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoWriter writer(fifo);
  for (const std::string& path : {fifo, dir.path(), std::string("/dev/null")}) {
    auto s = FileStore::open_read_only(path);
    ASSERT_FALSE(s) << path;
    EXPECT_EQ(s.error(), Error::io("open " + path + ": not a regular file"));
    EXPECT_EQ(StorageBackend::file(path).error(), s.error());
    // Opening for writing refuses them too (O_RDWR never blocks on a FIFO, but the store would
    // then read and write a pipe or a device); a directory fails to open as one.
    auto w = FileStore::open(path, nullptr);
    ASSERT_FALSE(w) << path;
    EXPECT_EQ(w.error(), path == dir.path()
                             ? Error::io("open " + path + ": Is a directory (os error 21)")
                             : s.error());
  }
}

TEST(FileStore, OpeningRefusesAPathWithANulByteInsteadOfOpeningThePartBeforeIt) {
  TestDir dir;
  const std::string real = dir.file("a.tnlx");
  ASSERT_TRUE(FileStore::create(real, bytes_of("data"), false));
  const std::string path = real + std::string("\0.other", 7);
  const Error refused = Error::io("open " + path + ": path contains a NUL byte");
  auto r = FileStore::open_read_only(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refused);
  auto w = FileStore::open(path, nullptr);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), refused);
}

TEST(FileStore, WritingAndCreatingRefuseAPathWithANulByteBeforeTouchingTheFileSystem) {
  TestDir dir;
  const std::string real = dir.file("a.tnlx");
  ASSERT_TRUE(FileStore::create(real, bytes_of("data"), false));
  const std::string existing = real + std::string("\0.other", 7);
  // Neither a lock file nor a container is made under the name before the NUL.
  const std::string fresh = dir.file("b.tnlx") + std::string("\0.other", 7);
  auto w = StorageBackend::file_for_write(existing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), Error::io("open " + existing + ": path contains a NUL byte"));
  for (bool lock : {false, true}) {
    auto c = FileStore::create(fresh, bytes_of("new"), lock);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), Error::io("create " + fresh + ": path contains a NUL byte"));
    auto e = FileStore::create_exclusive(fresh, bytes_of("new"), lock);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), c.error());
  }
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"a.tnlx"});
  auto read = FileStore::open_read_only(real);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->read_at(0, 4).value(), bytes_of("data"));
}

TEST(StorageBackend, FileForWriteHoldsTheLockUntilTheLastCopy) {
  TestDir dir;
  std::string path = dir.file("w.tnlx");
  ASSERT_TRUE(FileStore::create(path, bytes_of("data"), false));
  std::optional<StorageBackend> copy;
  {
    auto b = StorageBackend::file_for_write(path);
    ASSERT_TRUE(b);
    EXPECT_TRUE(std::get<FileStore>(b->variant()).holds_lock());
    copy = *b;
  }
  // Another thread is kept out while a copy lives.
  auto busy = std::async(std::launch::async, [&] {
    return ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0).has_value();
  });
  EXPECT_FALSE(busy.get());
  copy.reset();
  auto free = std::async(std::launch::async, [&] {
    return ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0).has_value();
  });
  EXPECT_TRUE(free.get());
}

TEST(FaultStores, FailingStoreFailsOnlyTheNthCallOfItsKind) {
  using test_support::FailingStore;
  using test_support::FaultOp;
  for (FaultOp op : {FaultOp::Write, FaultOp::Sync, FaultOp::Read}) {
    auto s = FailingStore::over_bytes(bytes_of("abcd"), op, 2);
    StorageBackend b(s);  // usable wherever a store is
    int failures = 0;
    for (int i = 0; i < 3; ++i) {
      failures += !b.append(bytes_of("x")) + !b.sync() + !b.read_at(0, 1);
    }
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(s->failed());
    EXPECT_EQ(s->writes(), 3u);
  }
}

TEST(FaultStores, AShortWriteLandsHalfAndReportsNoSpace) {
  using test_support::FailingStore;
  using test_support::FaultOp;
  auto s = FailingStore::over_bytes(bytes_of("abcd"), FaultOp::ShortWrite, 2);
  EXPECT_EQ(*s->append(bytes_of("ef")), 4u);
  auto cut = s->append(bytes_of("ghijkl"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), std::string("append ") + FailingStore::kNoSpaceText);
  EXPECT_EQ(*s->len(), 9u);  // "ghi" landed
  // A write_at cut short grows the store as far as it got.
  auto over = FailingStore::over_bytes(bytes_of("abcd"), FaultOp::ShortWrite, 1);
  EXPECT_FALSE(over->write_at(2, bytes_of("WXYZ")));
  EXPECT_EQ(static_cast<MemoryStore&>(over->inner()).bytes(), bytes_of("abWX"));
  EXPECT_TRUE(over->write_at(0, bytes_of("AB")));  // only the one call fails
}

TEST(FaultStores, AFailedWritebackDropsEveryWriteSinceTheLastGoodSync) {
  test_support::WritebackLossStore s(bytes_of("head"), 2);
  EXPECT_EQ(*s.append(bytes_of("-one")), 4u);
  ASSERT_TRUE(s.sync());
  EXPECT_EQ(*s.append(bytes_of("-two")), 8u);
  ASSERT_TRUE(s.write_at(0, bytes_of("HEAD")));
  EXPECT_FALSE(s.sync());
  EXPECT_TRUE(s.failed());
  EXPECT_EQ(s.bytes(), bytes_of("head-one"));
  EXPECT_TRUE(s.sync());
}

TEST(FaultStores, ACrashKeepsWhatWasSyncedAndTheFateOfTheRest) {
  using test_support::CrashingStore;
  using test_support::UnsyncedFate;
  // Synced: "head" + 600 x 1. Unsynced at the crash (the 5th call): 600 x 2 appended, then
  // "HEAD" at 0. The 5th call and everything after never reach the disk.
  const std::vector<uint8_t> synced_tail(600, 1), unsynced_tail(600, 2);
  auto run = [&](UnsyncedFate fate) {
    auto s = std::make_unique<CrashingStore>(bytes_of("head"), 5, fate);
    EXPECT_EQ(*s->append(synced_tail), 4u);
    EXPECT_TRUE(s->sync());
    EXPECT_EQ(*s->append(unsynced_tail), 604u);
    EXPECT_TRUE(s->write_at(0, bytes_of("HEAD")));
    EXPECT_FALSE(s->crashed());
    EXPECT_TRUE(s->sync());  // the crash comes instead
    EXPECT_TRUE(s->crashed());
    EXPECT_EQ(*s->append(bytes_of("lost")), 1204u);
    EXPECT_EQ(s->events(), 6u);
    // The process still sees all it wrote.
    EXPECT_EQ(*s->len(), 1208u);
    EXPECT_EQ(*s->read_at(0, 4), bytes_of("HEAD"));
    return s;
  };
  auto synced = bytes_of("head");
  synced.insert(synced.end(), synced_tail.begin(), synced_tail.end());
  auto head_replaced = synced;
  std::copy_n("HEAD", 4, head_replaced.begin());
  auto everything = head_replaced;
  everything.insert(everything.end(), unsynced_tail.begin(), unsynced_tail.end());

  EXPECT_EQ(run(UnsyncedFate::lose_all())->disk(), synced);
  EXPECT_EQ(run(UnsyncedFate::keep_all())->disk(), everything);
  EXPECT_EQ(run(UnsyncedFate::keep_last())->disk(), head_replaced);
  // Torn: the unsynced append spans sectors [604, 1024) and [1024, 1204); each piece lands
  // whole or not at all, and the same seed tears the same way.
  bool some_differ = false;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    auto disk = run(UnsyncedFate::torn_sectors(seed))->disk();
    EXPECT_EQ(disk, run(UnsyncedFate::torn_sectors(seed))->disk());
    ASSERT_GE(disk.size(), synced.size());
    EXPECT_TRUE(disk.size() == synced.size() || disk.size() == 1024 || disk.size() == 1204)
        << disk.size();
    for (size_t i = 604; i < disk.size(); ++i) {
      const bool in_first = i < 1024;
      const bool first_landed = disk.size() > 604 && disk[604] == 2;
      if (in_first) {
        EXPECT_EQ(disk[i], first_landed ? 2 : 0) << i;
      }
      if (!in_first) {
        EXPECT_EQ(disk[i], 2) << i;
      }
    }
    some_differ = some_differ || disk != run(UnsyncedFate::torn_sectors(1))->disk();
  }
  EXPECT_TRUE(some_differ);
}

TEST(Storage, SetLenCutsOrExtendsWithZeros) {
  TestDir dir;
  auto file = FileStore::create(dir.file("f.tnlx"), bytes_of("0123456789"), false);
  ASSERT_TRUE(file);
  MemoryStore memory(bytes_of("0123456789"));
  for (Storage* s : std::initializer_list<Storage*>{&*file, &memory}) {
    ASSERT_TRUE(s->set_len(4));
    EXPECT_EQ(*s->len(), 4u);
    EXPECT_EQ(*s->append(bytes_of("ab")), 4u);
    ASSERT_TRUE(s->set_len(8));
    EXPECT_EQ(*s->read_at(0, 8), (std::vector<uint8_t>{'0', '1', '2', '3', 'a', 'b', 0, 0}));
  }
  EXPECT_EQ(file_bytes(dir.file("f.tnlx")), *memory.read_at(0, 8));
  // Through the backend, and the error of a store that cannot change.
  auto ro = StorageBackend::file(dir.file("f.tnlx"));
  ASSERT_TRUE(ro);
  auto refused = ro->set_len(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), model::ErrorKind::Io);
  EXPECT_EQ(refused.error().text().rfind("truncate " + dir.file("f.tnlx") + ": ", 0), 0u)
      << refused.error().text();
}

}  // namespace
}  // namespace tarnel::storage
