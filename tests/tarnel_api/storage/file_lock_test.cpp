/*
 * Exercises a per-file lock built on flock, from its text helpers to contention between threads
 * and processes. An acquisition derives a dot-named lock file beside the target, takes the lock or
 * waits up to a timeout, and writes a record of the holder that a refused caller reads back into
 * its error. A thread that already holds the file gets a nested guard that does not own it, so
 * tests that need real contention go through in_thread or a forked child. Tests that call acquire,
 * which takes no timeout argument, set TARNEL_LOCK_TIMEOUT_MS first.
 */
#include "tarnel_api/storage/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <vector>

#include "test_dir.h"

namespace tarnel::storage {
namespace {

using file_lock::holder_text;
using file_lock::lock_path_for;
using file_lock::metadata_value;
using file_lock::parse_timeout_ms;
using file_lock::render_unix_ms;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The expected time text, computed by the C library rather than by the code under test.
std::string utc_text(uint64_t unix_ms) {
  // Adding 500 rounds to the nearest second, halves up: 1500 gives 2 and 1499 gives 1.
  time_t secs = static_cast<time_t>((unix_ms + 500) / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Runs op in another thread: flock locks belong to the open file, so a second thread is kept
// out like a second process.
template <class F>
auto in_thread(F op) {
  // The async policy matters: a deferred task would run inside get() on the calling thread and
  // find that thread's own hold. get() also waits, so op has finished when this returns.
  return std::async(std::launch::async, op).get();
}

TEST(FileLockTexts, LockPathFor) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/v/a.tnlx", "/v/.a.tnlx.lock"},
      {"a.tnlx", ".a.tnlx.lock"},
      {"dir/sub/x", "dir/sub/.x.lock"},
      {"/v/..", "/v/...lock"},
      {"/", "/.lock"},
  };
  for (auto [path, want] : cases)
    EXPECT_EQ(lock_path_for(path), want) << path;
}

TEST(FileLockTexts, MetadataValue) {
  std::string_view record = "scope=tarnel\r\npidx=1\npid=\nuser=bob\nuser=eve\n";
  EXPECT_EQ(metadata_value(record, "scope"), "tarnel");  // CR LF reads like LF
  EXPECT_EQ(metadata_value(record, "pid"), "");          // pidx=1 is not pid
  EXPECT_EQ(metadata_value(record, "user"), "bob");      // the first match wins
  EXPECT_EQ(metadata_value(record, "exe"), std::nullopt);
  EXPECT_EQ(metadata_value("", "pid"), std::nullopt);
}

TEST(FileLockTexts, TimeoutParsing) {
  // Text that is not wholly digits after an optional plus, or that exceeds 64 bits, falls back to
  // 30000 rather than failing or being capped. The largest 64-bit value is still accepted.
  const std::pair<std::optional<std::string_view>, uint64_t> cases[] = {
      {std::nullopt, 30000},
      {"0", 0},
      {"+1500", 1500},
      {"1500", 1500},
      {"-5", 30000},
      {"", 30000},
      {"1.5", 30000},
      {" 15", 30000},
      {"+", 30000},
      {"15 ", 30000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 30000},
  };
  for (auto [text, want] : cases)
    EXPECT_EQ(parse_timeout_ms(text), want) << text.value_or("-");
}

TEST(FileLockTexts, HolderTextAndTimeRendering) {
  // Rendering rounds to the nearest second, so 1500 is two seconds past the epoch. Text that is no
  // number comes back unchanged, so a damaged record still shows what it held.
  const std::pair<std::string_view, std::string_view> times[] = {
      {"1500", "1970-01-01 00:00:02"},
      {"1499", "1970-01-01 00:00:01"},
      {"0", "1970-01-01 00:00:00"},
      {"+951782400000", "2000-02-29 00:00:00"},
      {"abc", "abc"},
      {"", ""},
      // Far beyond 64 bits the seconds are capped at the largest signed 64-bit count.
      {"340282366920938463463374607431768211455", "292277026596-12-04 15:30:07"},
  };
  for (auto [ms, want] : times)
    EXPECT_EQ(render_unix_ms(ms), want) << ms;
  EXPECT_EQ(utc_text(1781405061000), render_unix_ms("1781405061000"));
  // An empty record still names an unknown holder; no record at all adds nothing to the message.
  EXPECT_EQ(holder_text(std::string_view("")), " by pid unknown since unknown");
  EXPECT_EQ(holder_text(std::string_view("pid=42\ncreated_unix_ms=abc\n")), " by pid 42 since abc");
  EXPECT_EQ(holder_text(std::nullopt), "");
}

TEST(FileLock, RecordAndLockFileStayAfterRelease) {
  TestDir dir;
  std::string path = dir.file("a.tnlx");
  std::string lock_file = dir.file(".a.tnlx.lock");
  {
    auto g = ScopedFileLock::acquire_with_timeout(path, LockScope::Vault, 0);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->lock_path(), lock_file);
    std::string record = read_text(lock_file);
    EXPECT_EQ(metadata_value(record, "scope"), "vault");
    EXPECT_EQ(metadata_value(record, "target"), path);
    EXPECT_EQ(metadata_value(record, "pid"), std::to_string(::getpid()));
    EXPECT_TRUE(metadata_value(record, "user"));
    EXPECT_TRUE(metadata_value(record, "exe"));
    EXPECT_TRUE(metadata_value(record, "created_unix_ms"));
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 6);
    struct stat st {};
    ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The file has to outlive the guard. If release unlinked it, one process could lock the old file
  // it still has open while another locks a new file at the same path.
  EXPECT_EQ(::access(lock_file.c_str(), F_OK), 0);
  EXPECT_TRUE(in_thread([&] {
    return ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0).has_value();
  }));
}

TEST(FileLock, ReentrantPerThreadAcrossScopesAndSpellings) {
  TestDir dir;
  std::string path = dir.file("r.tnlx");
  // A zero timeout makes busy() fail at once instead of waiting out the default 30000 ms.
  ASSERT_EQ(::setenv("TARNEL_LOCK_TIMEOUT_MS", "0", 1), 0);
  auto busy = [&] {
    return in_thread([&] { return ScopedFileLock::acquire(path, LockScope::Tarnel); });
  };
  {
    auto owner = ScopedFileLock::acquire(path, LockScope::Tarnel);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->owns_file());
    {
      // Another scope and a relative spelling of the same file are the same lock.
      char cwd[4096];
      ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
      ASSERT_EQ(::chdir(dir.path().c_str()), 0);
      auto nested = ScopedFileLock::acquire("./r.tnlx", LockScope::Vault);
      auto nested2 = ScopedFileLock::acquire(dir.path() + "//./r.tnlx", LockScope::Tarnel);
      // The working directory belongs to the whole process, so it goes back before the assertions
      // below can leave the test.
      ASSERT_EQ(::chdir(cwd), 0);
      ASSERT_TRUE(nested);
      ASSERT_TRUE(nested2);
      EXPECT_FALSE(nested->owns_file());
      EXPECT_FALSE(nested2->owns_file());
    }
    // Dropping nested guards does not unlock.
    auto other = busy();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), ErrorKind::LockUnavailable);
  }
  EXPECT_TRUE(busy());
  ::unsetenv("TARNEL_LOCK_TIMEOUT_MS");
}

TEST(FileLock, PathThroughALinkedDirectoryNotYetMadeIsOneLock) {
  TestDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  // The first acquisition makes new/; every later one, by either spelling, is the same lock.
  auto owner =
      ScopedFileLock::acquire_with_timeout(dir.file("link/new/x.tnlx"), LockScope::Tarnel, 0);
  ASSERT_TRUE(owner) << owner.error().message();
  // Later spellings must resolve to the same lock that was taken while new/ did not exist yet. If
  // one did not, its second open of the lock file would clash with owner's flock and fail at
  // timeout 0.
  for (std::string spelling : {"link/new/x.tnlx", "real/new/x.tnlx", "link/new/../new/x.tnlx"}) {
    auto again = ScopedFileLock::acquire_with_timeout(dir.file(spelling), LockScope::Tarnel, 0);
    ASSERT_TRUE(again) << spelling << ": " << again.error().message();
    EXPECT_FALSE(again->owns_file()) << spelling;
  }
}

TEST(FileLock, SecondWriterInOneThreadIsRefusedAtOnce) {
  TestDir dir;
  std::string path = dir.file("w.tnlx");
  ASSERT_EQ(::setenv("TARNEL_LOCK_TIMEOUT_MS", "60000", 1), 0);
  {
    auto vault = ScopedFileLock::acquire(path, LockScope::Vault);
    ASSERT_TRUE(vault);
    // A writer may nest into a guard that is not a writer's ...
    auto writer = ScopedFileLock::acquire_for_writer(path, LockScope::Tarnel);
    ASSERT_TRUE(writer) << writer.error().message();
    EXPECT_FALSE(writer->owns_file());
    // ... but not into another writer's, by any spelling, and without waiting.
    auto second = ScopedFileLock::acquire_for_writer(dir.path() + "/./w.tnlx", LockScope::Tarnel);
    ASSERT_FALSE(second);
    // The message repeats the path as the caller spelled it, and carries no timed-out part because
    // no wait took place.
    EXPECT_EQ(second.error(), Error::lock_unavailable("tarnel " + dir.path() +
                                                      "/./w.tnlx is already open for writing in "
                                                      "this thread"));
    // A plain guard still nests.
    EXPECT_TRUE(ScopedFileLock::acquire(path, LockScope::Tarnel));
  }
  ::unsetenv("TARNEL_LOCK_TIMEOUT_MS");
  // Once the writer is gone, the next one is an owner again.
  auto next = ScopedFileLock::acquire_for_writer(path, LockScope::Tarnel);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->owns_file());
}

TEST(FileLock, GuardReleasedOnAnotherThreadEndsItsThreadsHold) {
  TestDir dir;
  std::string path = dir.file("t.tnlx");
  auto owner = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
  ASSERT_TRUE(owner);
  // A store copy handed to a worker may be the last one to go.
  std::async(std::launch::async, [g = std::move(*owner)]() mutable {
    // The guard moves into a local so that it is released on the worker thread; the capture itself
    // may be destroyed on another one.
    ScopedFileLock last = std::move(g);
  }).get();
  auto again = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->owns_file());  // not a nested guard over a lock nobody holds
  // A second thread being kept out shows that again took the flock itself and not just the
  // bookkeeping.
  EXPECT_FALSE(in_thread([&] {
    return ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0).has_value();
  }));
}

TEST(FileLock, BusyLockTimesOutWithTheHolder) {
  TestDir dir;
  std::string path = dir.file("b.tnlx");
  auto owner = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
  ASSERT_TRUE(owner);
  auto created = metadata_value(read_text(dir.file(".b.tnlx.lock")), "created_unix_ms");
  ASSERT_TRUE(created);
  std::string holder =
      " by pid " + std::to_string(::getpid()) + " since " + utc_text(std::stoull(*created));
  // The waited time is cut to whole seconds, so 1500 ms prints 1s, while the holder's start time
  // is rounded.
  for (auto [timeout, seconds] : {std::pair<uint64_t, const char*>{0, "0s"}, {1500, "1s"}}) {
    auto r = in_thread(
        [&] { return ScopedFileLock::acquire_with_timeout(path, LockScope::Vault, timeout); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::lock_unavailable("vault " + path + " is locked" + holder +
                                                 "; timed out after " + seconds));
  }
}

TEST(FileLock, SecondProcessSeesTheHolderAndTakesAKilledHoldersLock) {
  TestDir dir;
  std::string path = dir.file("p.tnlx");
  // The child writes one byte once its attempt is over, so the parent does not test the lock
  // before it is held.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child takes the lock and then waits to be killed.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto g = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
    char c = g ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child must not leave this block, or it would run the parent's checks and the rest of the
    // test program. The loop also keeps g alive until the kill, so no destructor releases the
    // lock.
    for (;;)
      ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto record = read_text(dir.file(".p.tnlx.lock"));
  auto busy = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(),
            Error::lock_unavailable(
                "tarnel " + path + " is locked by pid " + std::to_string(holder) + " since " +
                utc_text(std::stoull(*metadata_value(record, "created_unix_ms"))) +
                "; timed out after 0s"));
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  // After waitpid the child's descriptors are closed and the kernel has dropped its flock, so a
  // zero timeout is enough below. The old record is still in the file.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  auto taken = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
  ASSERT_TRUE(taken);
  // The new holder's record must replace the dead one's, or later errors would name a process that
  // is gone.
  EXPECT_EQ(metadata_value(read_text(dir.file(".p.tnlx.lock")), "pid"), std::to_string(::getpid()));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(FileLock, MissingParentDirectoriesAreCreated) {
  TestDir dir;
  std::string path = dir.file("new/deeper/x.tnlx");
  auto g = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(::access(dir.file("new/deeper/.x.tnlx.lock").c_str(), F_OK), 0);
}

// A name planted at the lock file's place in a shared directory is refused, never truncated or
// written: a hard link to another file, a symlink, a file others may write, another user's.
TEST(FileLock, APlantedLockFileIsRefusedAndLeftAsItWas) {
  // plant puts something at the lock path before the first acquisition; victim is a file that must
  // keep its text. root_only marks a case whose setup needs root.
  struct Case {
    const char* what;
    std::function<void(const std::string& lock_file, const std::string& victim)> plant;
    bool root_only;
  };
  const std::vector<Case> cases = {
      {"a hard link to another file",
       [](const std::string& lock_file, const std::string& victim) {
         ASSERT_EQ(::link(victim.c_str(), lock_file.c_str()), 0);
       },
       false},
      {"a symlink to another file",
       [](const std::string& lock_file, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), lock_file.c_str()), 0);
       },
       false},
      {"a dangling symlink",
       [](const std::string& lock_file, const std::string& victim) {
         // An open that followed this link with creation allowed would make a new file at the
         // target.
         ASSERT_EQ(::symlink((victim + ".none").c_str(), lock_file.c_str()), 0);
       },
       false},
      {"a file others may write",
       [](const std::string& lock_file, const std::string&) {
         std::ofstream(lock_file) << "planted";
         ASSERT_EQ(::chmod(lock_file.c_str(), 0666), 0);
       },
       false},
      {"a FIFO",
       [](const std::string& lock_file, const std::string&) {
         // The mode and link count are right here, so only the file type gives it away. Opening a
         // FIFO can also block until the other end is opened.
         ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0);
       },
       false},
      {"another user's file",
       [](const std::string& lock_file, const std::string&) {
         std::ofstream(lock_file) << "planted";
         ASSERT_EQ(::chmod(lock_file.c_str(), 0600), 0);
         // Type, mode and link count pass, leaving the owner as the one difference. Giving a file
         // away needs root.
         ASSERT_EQ(::chown(lock_file.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && ::geteuid() != 0) continue;
    TestDir dir;
    const std::string path = dir.file("a.tnlx");
    const std::string lock_file = dir.file(".a.tnlx.lock");
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "keep me";
    c.plant(lock_file, victim);
    auto g = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(),
              "io error: open " + lock_file +
                  ": lock file is not this user's private file (a regular file of mode 0600 "
                  "with one link)");
    EXPECT_EQ(read_text(victim), "keep me");
  }
}

// A new lock file is 0600 whatever the umask, and one this user made earlier is used again.
TEST(FileLock, ANewLockFileIsPrivateWhateverTheUmask) {
  TestDir dir;
  const std::string path = dir.file("a.tnlx");
  {
    // With no umask the file gets exactly the mode the lock code asks for, so a wider request
    // would show. The umask is process-wide and is restored before any assertion.
    const mode_t old = ::umask(0);
    auto g = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
    ::umask(old);
    ASSERT_TRUE(g) << g.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(".a.tnlx.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  auto again = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace tarnel::storage
