// Unlocking through key slots, opening for reading and for writing, and creating tarnels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;

// Exercises the ways into a tarnel: unlocking by password, contact or raw key from a path, an
// image or a backup, opening for reading or for writing, and creating one directly or staged. A
// typical test creates a tarnel in the fixture's directory, drops the handle so that its lock
// goes, changes the bytes or the permissions where needed, and opens it again to check the result
// or the kind of error. Some tests need another process or thread, because locks, limits and
// capabilities belong to those.
constexpr std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

page_api::SecureVec raw_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

page_api::SecureString secret(const char* text) {
  return page_api::SecureString::try_from_slice(text).value();
}

// Each call generates another pair, so two calls give two different owners. A test that must sign
// as the same owner twice keeps one pair in a variable.
OwnerSigningKeyPair owner() {
  return OwnerSigningKeyPair::generate().value();
}

// A file that cannot be opened reads as an empty vector rather than an error, so it is the
// comparison with the expected bytes that reveals it.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Asks the kernel how the descriptor was opened and masks off the other status flags. The storage
// must hold a FileStore: std::get throws for another kind.
int access_mode(const StorageBackend& storage) {
  const auto& file = std::get<storage::FileStore>(storage.variant());
  return fcntl(file.descriptor(), F_GETFL) & O_ACCMODE;
}

// Runs op on a thread of its own that has given up the capability that lets root write any file
// whatever its mode (capabilities belong to a thread), so that there a 0400 file refuses to open
// for writing whoever runs the test. False when the file opens for writing all the same.
template <class F>
bool without_write_override(const std::string& read_only_file, F op) {
  bool honoured = false;
  std::thread thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface spreads the capabilities over two 32-bit words, hence the array
    // of two. CAP_DAC_OVERRIDE is 1, so the bit cleared below is 1 << 1 in word 0.
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
      data[CAP_DAC_OVERRIDE / 32].effective &= ~(1u << (CAP_DAC_OVERRIDE % 32));
      (void)::syscall(SYS_capset, &header, data);
    }
    // Neither system call's result decides the outcome: trying to open the file for writing shows
    // whether its mode is enforced on this thread. If it opens, op does not run.
    const int probe = ::open(read_only_file.c_str(), O_RDWR | O_CLOEXEC);
    honoured = probe < 0;
    if (probe >= 0) ::close(probe);
    if (honoured) op();
  });
  // The join comes before honoured is read and before the caller goes on, so whatever op wrote
  // through its references is complete and visible by then.
  thread.join();
  return honoured;
}

class KeysOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart runs and tests that share the temporary
    // directory. Leftovers of an earlier process with the same id are removed first.
    dir_ = fs::temp_directory_path() /
           ("tarnel-keys-open-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(KeysOpenTest, DamagedHeaderStillUnlocksByScanningForKeyDirectories) {
  const std::string p = path("t.tarnel");
  auto pw = secret("correct horse");
  TarnelId id;
  {
    auto t = Tarnel::create_file(p, TarnelProtection::password(pw), owner());
    ASSERT_TRUE(t) << t.error().message();
    id = t->tarnel_id();
  }
  // The handle is gone by now, so no open tarnel is changed underneath. Byte 40 is among the first
  // 64 bytes, which the header checksum covers.
  auto bytes = read_file(p);
  bytes[40] ^= 0xff;  // breaks the header checksum
  write_file(p, bytes);

  auto opened = Tarnel::open_path_with_password(p, pw);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->tarnel_id, id);
  // A password unlock may go on to write, whereas a contact unlock reports read_only as true.
  EXPECT_FALSE(opened->read_only);
  // The key it gives opens the tarnel, whose id now comes from the key directory.
  auto t = Tarnel::open(p, TarnelOpen::key(std::move(opened->key)));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->tarnel_id(), id);
}

TEST_F(KeysOpenTest, DamagedMirrorZeroUnlocksFromMirrorOne) {
  const std::string p = path("t.tarnel");
  auto pw = secret("pw");
  {
    auto t = Tarnel::create_file(p, TarnelProtection::password(pw), owner());
    ASSERT_TRUE(t) << t.error().message();
  }
  auto bytes = read_file(p);
  auto header = file_format::read_header(bytes).value();
  ASSERT_NE(header.key_directory_offset, 0u);
  // The flip lands 8 bytes past the page header at the offset the file header gives, which is
  // mirror 0. The file header itself still reads and keeps guiding the search.
  bytes[header.key_directory_offset + file_format::kPageHeaderSize + 8] ^= 0x55;
  // A key directory of another tarnel in the file is no candidate while the header reads.
  auto pair = keys::ContactKeyPair::generate().value();
  auto other =
      Tarnel::create_in_memory(TarnelProtection::contact(std::nullopt, pair.public_key()), owner())
          .value()
          .try_to_bytes()
          .value();
  // The other tarnel goes in without its file header, so its pages are plain bytes at the end,
  // where a scan of the whole file would come upon its key directory.
  bytes.insert(bytes.end(), other.begin() + file_format::kFileHeaderSize, other.end());
  write_file(p, bytes);

  auto store = StorageBackend::file(p).value();
  auto dirs = key_directories_from_storage(store);
  ASSERT_TRUE(dirs) << dirs.error().message();
  // One candidate is left: mirror 0 is damaged and the appended directory is passed over, so what
  // remains is mirror 1 under the header's id.
  ASSERT_EQ(dirs->size(), 1u);
  EXPECT_EQ((*dirs)[0].mirror, 1u);
  EXPECT_EQ((*dirs)[0].tarnel_id, header.id);

  auto opened = Tarnel::open_path_with_password(p, pw);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->tarnel_id, header.id);

  // Opening for write unlocks from the locked file the same way, and its commit rewrites both
  // mirrors.
  {
    auto w = Tarnel::open_for_write(p, TarnelOpen::password(pw), owner());
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(access_mode(w->storage()), O_RDWR);
    ASSERT_TRUE(w->create_dir(TarnelPath::from_api("/d", false).value(), false));
    ASSERT_TRUE(w->commit());
  }
  // The key recovered before the write still opens the file after it: a commit rewrites the key
  // directories but keeps the content key.
  auto reread = Tarnel::open(p, TarnelOpen::key(std::move(opened->key)));
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_TRUE(reread->exists(TarnelPath::from_api("/d", false).value()));
}

TEST_F(KeysOpenTest, VaultOpenerGivesAFreshOwnerKeyUntilOneIsStored) {
  const std::string p = path("v.tarnel");
  ASSERT_TRUE(Tarnel::create_file(p, TarnelProtection::key(raw_key()), owner()));
  std::vector<std::string> fingerprints;
  for (int i = 0; i < 2; ++i) {
    auto t = Tarnel::open_for_write_with_signing_key_assuming_locked(
        p, TarnelOpen::key(raw_key()), [](const TarnelCore&, std::string_view name) {
          // The opener asks this callback for a stored signing key. NotFound is the answer that
          // makes it go on with a fresh pair instead of failing.
          return Result<OwnerSigningKeyPair>(std::unexpected(Error::not_found(std::string(name))));
        });
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(t->has_owner_signing_key());
    EXPECT_EQ(access_mode(t->storage()), O_RDWR);
    ASSERT_TRUE(
        t->create_dir(TarnelPath::from_api("/d" + std::to_string(i), false).value(), false));
    ASSERT_TRUE(t->commit());
    fingerprints.push_back(t->owner_inspection().value().owner_fingerprint.value());
  }
  // The first round's key was not stored, so the second round signs with another one and its
  // commit shows another owner's fingerprint.
  EXPECT_NE(fingerprints[0], fingerprints[1]);
}

TEST_F(KeysOpenTest, WrongPasswordTriesEverySlotAndFailsWithInvalidKey) {
  auto t = Tarnel::create_in_memory(TarnelProtection::password(secret("one")), owner());
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->add_password(secret("two")));
  ASSERT_TRUE(t->commit());
  auto image = t->try_to_bytes().value();

  auto wrong = Tarnel::open_bytes_with_password(image, secret("three"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidKey);
  // The second slot opens: every slot is tried, not only the first.
  auto right = Tarnel::open_with_password(image, secret("two"));
  ASSERT_TRUE(right) << right.error().message();
  EXPECT_EQ(right->key_slots().size(), 2u);
  EXPECT_FALSE(right->contact_opened());
}

TEST_F(KeysOpenTest, ContactOpenedHandlesNeverCommit) {
  auto pair = keys::ContactKeyPair::generate().value();
  const std::string p = path("c.tarnel");
  {
    auto t =
        Tarnel::create_file(p, TarnelProtection::contact("alice_1", pair.public_key()), owner());
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->list_key_slots().size(), 1u);
    EXPECT_EQ(t->list_key_slots()[0].kind, kKeySlotKindContact);
  }
  // The access name is only checked: it is nowhere in the file.
  auto bytes = read_file(p);
  const std::string name = "alice_1";
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), name.begin(), name.end()), bytes.end());

  // Only contact slots: a password fails at once, without a key derivation.
  auto by_password = Tarnel::open_path_with_password(p, secret("x"));
  ASSERT_FALSE(by_password);
  EXPECT_EQ(by_password.error().kind(), ErrorKind::InvalidKey);

  auto in_memory = Tarnel::open_with_contact(bytes, pair);
  ASSERT_TRUE(in_memory) << in_memory.error().message();
  EXPECT_TRUE(in_memory->contact_opened());
  // Staging a change works on a contact-opened handle; the refusal comes at the commit.
  ASSERT_TRUE(in_memory->create_dir(TarnelPath::from_api("/d", false).value(), false));
  auto refused = in_memory->commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);

  // open_for_write with a contact holds the lock and an owner key, and still refuses.
  {
    // TarnelOpen::contact takes the pair over, and pair is needed again below, so a second one is
    // rebuilt from its private key record.
    auto copy = keys::ContactKeyPair::from_private_key_record(pair.private_key_record().value());
    auto w = Tarnel::open_for_write(p, TarnelOpen::contact(std::move(copy).value()), owner());
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_TRUE(w->has_owner_signing_key());
    EXPECT_TRUE(w->contact_opened());
    EXPECT_FALSE(w->commit());
  }

  auto key = Tarnel::open_path_with_contact(p, pair);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(key->read_only);
  // Cloned first, because the call below consumes the opened key. The restriction belongs to that
  // object and not to the key bytes: the clone, passed as a raw key, opens the file for writing
  // further down.
  auto copy = key->try_clone_key().value();
  auto w = std::move(*key).open_path_for_write(p, owner());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(w.error().text(), "tarnel was opened read-only");
  // The lock was released: the next writer gets in.
  auto next = Tarnel::open_file_opened_for_write(p, TarnelOpen::key(std::move(copy)));
  ASSERT_TRUE(next) << next.error().message();
}

// Run in a separate process by the test below (a forked child would share the parent's lock,
// so it starts this binary afresh): the tarnel at TARNEL_TEST_LOCKED_PATH is held elsewhere.
TEST(KeysLockProbe, OpenForWriteOfALockedTarnel) {
  // In an ordinary run the variable is unset and the probe skips itself. The test below sets it in
  // its child's environment, where the probe does its work.
  const char* p = getenv("TARNEL_TEST_LOCKED_PATH");
  if (p == nullptr) GTEST_SKIP() << "run by SecondProcessCannotOpenForWriteWhileTheLockIsHeld";
  auto w = Tarnel::open_for_write(p, TarnelOpen::key(raw_key()), owner());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::LockUnavailable) << w.error().message();
  // A reader needs no lock.
  auto r = Tarnel::open(p, TarnelOpen::key(raw_key()));
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(KeysOpenTest, SecondProcessCannotOpenForWriteWhileTheLockIsHeld) {
  const std::string p = path("l.tarnel");
  auto t = Tarnel::create_file(p, TarnelProtection::key(raw_key()), owner());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(access_mode(t->storage()), O_RDWR);

  // t stays alive in the parent until the child has been waited for, so the lock is held for as
  // long as the probe runs.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lock will not come free while the probe runs, so a timeout of 50 ms keeps its wait
    // short.
    setenv("TARNEL_LOCK_TIMEOUT_MS", "50", 1);
    setenv("TARNEL_TEST_LOCKED_PATH", p.c_str(), 1);
    // /proc/self/exe is the running test binary itself, and the filter narrows it to the probe.
    // The second argument is merely the argv[0] the new process sees.
    execl("/proc/self/exe", "test_engine", "--gtest_filter=KeysLockProbe.*", nullptr);
    // Reached only when exec fails. _exit ends the forked copy without running exit handlers or
    // further tests, and 127 makes the parent's check of the status fail.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(KeysOpenTest, ReadingOpensTheFileReadOnly) {
  const std::string p = path("r.tarnel");
  ASSERT_TRUE(Tarnel::create_file(p, TarnelProtection::key(raw_key()), owner()));
  // Root may open a 0400 file for writing all the same, so success alone would prove little there.
  // The access modes are checked as well for that reason.
  fs::permissions(p, fs::perms::owner_read);

  auto ro = Tarnel::open(p, TarnelOpen::key(raw_key()));
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ(access_mode(ro->storage()), O_RDONLY);
  auto plain = Tarnel::open_file_opened(p, TarnelOpen::key(raw_key()));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(access_mode(plain->storage()), O_RDONLY);
  EXPECT_FALSE(plain->commit());
  EXPECT_TRUE(Tarnel::inspect_file(p));
}

TEST_F(KeysOpenTest, ReadingTheIdNeedsNoWriteAccess) {
  const std::string p = path("id.tarnel");
  auto t = Tarnel::create_file(p, TarnelProtection::key(raw_key()), owner());
  ASSERT_TRUE(t) << t.error().message();
  // t was opened before the mode changes, so its descriptor keeps working and it can supply the id
  // to compare with.
  fs::permissions(p, fs::perms::owner_read);
  // Starts out as an error, so that nothing but a successful read on the other thread can make the
  // check below pass.
  Result<TarnelId> id = std::unexpected(Error::io("not read"));
  if (!without_write_override(p, [&] { id = Tarnel::read_tarnel_id(p); })) {
    GTEST_SKIP() << "a 0400 file opens for writing here";
  }
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, t->tarnel_id());
}

TEST_F(KeysOpenTest, CreationValidatesEveryInputBeforeTheFileExists) {
  auto pair = keys::ContactKeyPair::generate().value();
  struct Case {
    const char* label;
    // A function rather than a value, because a creation takes its protection over and the loop
    // needs a new one for the file and for the creation in memory.
    std::function<TarnelProtection()> protection;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"empty name", [&] { return TarnelProtection::contact("", pair.public_key()); },
       ErrorKind::InvalidInput},
      {"long name",
       [&] { return TarnelProtection::contact(std::string(256, 'a'), pair.public_key()); },
       ErrorKind::InvalidInput},
      {"dotted name", [&] { return TarnelProtection::contact("a.b", pair.public_key()); },
       ErrorKind::InvalidInput},
      {"short key",
       [&] {
         // 15 bytes is one short of the smallest key accepted, which is 16.
         return TarnelProtection::key(
             page_api::SecureVec::try_from_slice(std::span(kKey).first(15)).value());
       },
       ErrorKind::InvalidKeyMaterial},
  };
  auto signing = owner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = path("new.tarnel");
    auto t = Tarnel::create_file(p, c.protection(), signing);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), c.kind);
    // The cases share one path, so a file left behind by one of them would get in the way of the
    // next.
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(Tarnel::create_in_memory(c.protection(), signing));
  }
  // An existing file is refused and left alone.
  const std::string p = path("existing");
  write_file(p, {1, 2, 3});
  auto t = Tarnel::create_file(p, TarnelProtection::key(raw_key()), signing);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(p), (std::vector<uint8_t>{1, 2, 3}));
}

// A password creation derives its key while it makes the file: when the file cannot be made,
// the creation still ends with the file's error and leaves nothing, and the next one at the
// path opens with its password.
TEST_F(KeysOpenTest, APasswordCreationWhoseFileCannotBeMadeLeavesNothing) {
  const auto password = secret("pw");
  auto signing = owner();
  const std::string taken = path("taken.tarnel");
  write_file(taken, {1, 2, 3});
  // The parent of this path is a regular file, so nothing can be created below it and the error is
  // Io, not AlreadyExists.
  const std::string under_file = taken + "/new.tarnel";
  struct Case {
    const std::string& at;
    ErrorKind kind;
  };
  for (const Case& c : {Case{taken, ErrorKind::AlreadyExists}, Case{under_file, ErrorKind::Io}}) {
    SCOPED_TRACE(c.at);
    auto t = Tarnel::create_file(c.at, TarnelProtection::password(password), signing);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), c.kind) << t.error().message();
  }
  EXPECT_EQ(read_file(taken), (std::vector<uint8_t>{1, 2, 3}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    // A path's lock file has a dot before the name and .lock after it, and it outlives the
    // creation, so it does not count as a leftover.
    if (name != "taken.tarnel" && name != ".taken.tarnel.lock") names.push_back(name);
  }
  // The message is evaluated only when the check fails, so front is not called on an empty vector.
  EXPECT_TRUE(names.empty()) << names.front();

  const std::string fresh = path("fresh.tarnel");
  {
    auto t = Tarnel::create_file(fresh, TarnelProtection::password(password), signing);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->key_slots().size(), 1u);
  }
  auto opened = Tarnel::open_for_write(fresh, TarnelOpen::password(password), signing);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->commit());
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// A dot sorts before letters, which puts the lock file first there.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A staged creation is nowhere until its first commit, which carries the content, the slot whose
// key was derived meanwhile and the owner key; it is put in place only by publishing.
TEST_F(KeysOpenTest, AStagedCreationAppearsWithItsFirstCommitAndOpensWithItsPassword) {
  const auto password = secret("staged pw");
  const auto signing = owner();
  const std::string p = path("staged.tarnel");
  const auto a = TarnelPath::from_api("/a", false).value();
  const std::vector<uint8_t> content{'h', 'e', 'l', 'l', 'o'};
  {
    auto t = Tarnel::create_file_staged(p, TarnelProtection::password(password), signing);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_FALSE(fs::exists(p));
    // Listed once derived, before anything is committed.
    const auto slots = t->list_key_slots();
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].id, 1u);
    EXPECT_EQ(slots[0].kind, kKeySlotKindPassword);
    // Neither publishing nor compaction can put a file that no password opens in place.
    auto early = t->publish_created_file();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), ErrorKind::InvalidInput) << early.error().message();
    auto compacted = t->compact();
    ASSERT_FALSE(compacted);
    EXPECT_EQ(compacted.error().kind(), ErrorKind::InvalidInput) << compacted.error().message();
    EXPECT_FALSE(fs::exists(p));

    ASSERT_TRUE(t->add_file_with_permissions(a, content, 0644, false));
    ASSERT_TRUE(t->commit());
    EXPECT_FALSE(fs::exists(p));
    ASSERT_TRUE(t->publish_created_file());
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(t->key_slots().size(), 1u);
  }
  auto opened = Tarnel::open_for_write(p, TarnelOpen::password(password), signing);
  ASSERT_TRUE(opened) << opened.error().message();
  // Asking for 100 bytes of a file of 5 is no error: the read stops at the end of the file and
  // gives the 5 bytes.
  auto read = opened->read_file_range(a, 0, 100);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::vector<uint8_t>(read->span().begin(), read->span().end()), content);
  EXPECT_FALSE(Tarnel::open(p, TarnelOpen::password(secret("other"))));
  // The list is exact, so it also shows that publishing leaves no temporary file beside the
  // result.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".staged.tarnel.lock", "staged.tarnel"}));
}

TEST_F(KeysOpenTest, AStagedCreationLeavesNothingUnlessPublishedAndKeepsSlotsAddedBeforeIt) {
  const auto password = secret("staged pw");
  const auto second = secret("second pw");
  const auto signing = owner();
  const std::string p = path("staged.tarnel");
  const auto a = TarnelPath::from_api("/a", false).value();
  // Both rounds drop the handle without publishing. A commit makes no difference to the outcome:
  // the unfinished file goes with the handle and the path stays free.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed, not published" : "never committed");
    {
      auto t = Tarnel::create_file_staged(p, TarnelProtection::password(password), signing);
      ASSERT_TRUE(t) << t.error().message();
      ASSERT_TRUE(t->add_file_with_permissions(a, std::vector<uint8_t>{1}, 0644, false));
      if (commit) {
        ASSERT_TRUE(t->commit());
      }
    }
    // The path's lock file stays, as after any creation.
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{".staged.tarnel.lock"});
  }
  // An occupied path is refused when the staged creation starts, not first when it is published,
  // and the file there keeps its bytes.
  write_file(p, {1, 2, 3});
  auto taken = Tarnel::create_file_staged(p, TarnelProtection::password(password), signing);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(p), (std::vector<uint8_t>{1, 2, 3}));
  fs::remove(p);

  // A slot added before the first commit comes after the one being derived.
  {
    auto t = Tarnel::create_file_staged(p, TarnelProtection::password(password), signing);
    ASSERT_TRUE(t) << t.error().message();
    // The password given at creation holds id 1 from the start, so this one gets 2 although
    // nothing has been committed yet.
    auto id = t->add_password(second);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, 2u);
    ASSERT_TRUE(t->commit());
    ASSERT_TRUE(t->publish_created_file());
  }
  // Both passwords open the tarnel and see the same two slots, so neither slot took the other's
  // place in the first commit.
  for (const auto* pw : {&password, &second}) {
    auto opened = Tarnel::open(p, TarnelOpen::password(*pw));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->key_slots().size(), 2u);
  }
}

// A staged creation turned into another handle before its first commit (a clone, or itself
// after discarding what it staged) has no slot of its own yet: whatever that handle then
// commits and publishes, nothing may appear at the path that the password does not open.
TEST_F(KeysOpenTest, AStagedCreationClonedOrReopenedBeforeItsFirstCommitPublishesNoLockedOutFile) {
  const auto password = secret("staged pw");
  const auto signing = owner();
  const std::string p = path("staged.tarnel");
  const auto a = TarnelPath::from_api("/a", false).value();
  struct Case {
    const char* name;
    bool clone;
    bool commit;
  };
  for (const Case& c :
       {Case{"a clone, committed", true, true}, Case{"a clone", true, false},
        Case{"discarded, committed", false, true}, Case{"discarded", false, false}}) {
    SCOPED_TRACE(c.name);
    // An earlier case may have published its file, and a staged creation is refused while the path
    // is occupied.
    fs::remove(p);
    auto t = Tarnel::create_file_staged(p, TarnelProtection::password(password), signing);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(t->add_file_with_permissions(a, std::vector<uint8_t>{1}, 0644, false));
    std::optional<Tarnel> clone;
    // next is the handle the case goes on with. It stays on the original if cloning is refused,
    // since a refusal is as acceptable here as a clone that works.
    Tarnel* next = &*t;
    if (c.clone) {
      auto made = t->try_clone();
      if (made) {
        clone.emplace(std::move(*made));
        next = &*clone;
      }
    } else {
      (void)t->discard_staged_changes();
    }
    // Each later step may be refused without failing the test. Once the add or the commit is
    // refused, published is false and the short circuit below leaves publishing out.
    bool published = true;
    if (c.commit) {
      if (!next->add_file_with_permissions(a, std::vector<uint8_t>{2}, 0644, false) ||
          !next->commit()) {
        published = false;
      }
    }
    published = published && next->publish_created_file();
    // The file must exist exactly when publishing reported success, and then the password must
    // open it. A file left by a refused publish fails here.
    EXPECT_EQ(fs::exists(p), published);
    if (published) {
      auto opened = Tarnel::open(p, TarnelOpen::password(password));
      EXPECT_TRUE(opened) << opened.error().message();
    }
  }
}

// Where no thread can start (a user at its process limit), a password creation derives its key
// on the calling thread and Argon2id fills and clears its memory without helpers: the file is
// made and opens with the password. A commit that wants workers fails and leaves the handle
// able to commit the same on one thread.
TEST_F(KeysOpenTest, APasswordCreationWhereNoThreadCanStartStillMakesItsFile) {
  const std::string p = path("no-threads.tarnel");
  // The child may turn into user 65534 below and must still be able to create files in this
  // directory.
  fs::permissions(dir_, fs::perms::all);
  const auto signing = owner();
  const pid_t child = ::fork();
  if (child == 0) {
    // Threads count against the real user's process limit, which root is exempt from.
    const rlimit one{1, 1};
    const bool root = ::geteuid() == 0;
    // The child itself already fills the limit of one. The group is changed before the user,
    // because after giving up root the process could no longer change its group.
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 || (root && (::setresgid(65534, 65534, 65534) != 0 ||
                                                          ::setresuid(65534, 65534, 65534) != 0))) {
      ::_exit(2);
    }
    try {
      // std::thread throws system_error when no thread can start, which is the state wanted here.
      // If the probe does start, the child ends with 2 and the parent skips the test.
      std::thread probe([] {});
      probe.join();
      ::_exit(2);  // threads still start here
    } catch (const std::system_error&) {
    }
    const auto pw = secret("no threads");
    auto t = Tarnel::create_file(p, TarnelProtection::password(pw), signing);
    // From here on each failing step has its own exit status, 3 to 8, which tells the parent how
    // far the child got. _exit also keeps the child from running TearDown, which would delete the
    // directory.
    if (!t || t->key_slots().size() != 1) ::_exit(3);
    // Assigning an error destroys the tarnel held in t, which releases its lock before the file is
    // opened for writing again.
    t = std::unexpected(model::Error::invalid_key());
    auto opened = Tarnel::open_for_write(p, TarnelOpen::password(pw), signing);
    if (!opened) ::_exit(4);
    // A commit of many leaves prepares them on workers: none can start, and the commit fails
    // whole (an error, never an abort); on one thread the same commit goes through.
    opened->set_worker_policy(storage::WorkerPolicy::with_threads(4));
    // The 20000 directories make the commit large enough to be spread over workers; a small one
    // might be prepared without them and not fail.
    for (int i = 0; i < 20000; ++i) {
      const auto dir = TarnelPath::from_api("/dir-" + std::to_string(i) + "-padding", false);
      if (!opened->create_dir(dir.value(), false)) ::_exit(5);
    }
    auto failed = opened->commit();
    if (failed || failed.error().kind() != ErrorKind::Io || opened->failed_write()) ::_exit(6);
    // Nothing is staged again between the two commits, so the changes must have survived the
    // failure. Finding /dir-19999-padding, the last one made, after reopening confirms it.
    opened->set_worker_policy(storage::WorkerPolicy::single());
    if (!opened->commit()) ::_exit(7);
    opened = std::unexpected(model::Error::invalid_key());
    auto back = Tarnel::open_for_write(p, TarnelOpen::password(pw), signing);
    if (!back || !back->exists(TarnelPath::from_api("/dir-19999-padding", false).value())) {
      ::_exit(8);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // Status 2 means the conditions could not be set up, not that the creation went wrong, so it
  // counts as a skip.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "threads could not be kept from starting";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A key shorter than 16 bytes would make the page keys guessable (an empty one a public
// constant): every raw-key constructor refuses it before it touches any storage.
TEST_F(KeysOpenTest, RawKeyConstructorsRefuseAShortKeyFirst) {
  const Error refused = Error::invalid_key_material("content key must be at least 16 bytes");
  // The image is made with the full 32-byte key and is well formed, so the refusal of a short key
  // cannot be put down to the image.
  const std::vector<uint8_t> empty_image =
      Tarnel::create_with_options(kKey, {}).try_to_bytes().value();
  const TarnelId id = TarnelId::new_random().value();
  // No file exists at this path, so a constructor that looked at storage first would report that
  // instead. Getting the key error shows the length is checked before.
  const std::string missing = path("missing.tarnel");
  const std::string fresh = path("new.tarnel");
  using Raw = std::span<const uint8_t>;
  struct Case {
    const char* label;
    std::function<Result<Tarnel>(Raw)> construct;
  };
  auto secure = [](Raw key) { return page_api::SecureVec::try_from_slice(key).value(); };
  const std::vector<Case> cases = {
      {"try_create_with_options", [&](Raw k) { return Tarnel::try_create_with_options(k, {}); }},
      {"open_bytes_with_key_options",
       [&](Raw k) { return Tarnel::open_bytes_with_key_options(empty_image, k, {}); }},
      {"open_path_with_secret_key_options",
       [&](Raw k) { return Tarnel::open_path_with_secret_key_options(missing, secure(k), {}); }},
      {"open_path_with_secret_key_options_for_write",
       [&](Raw k) {
         return Tarnel::open_path_with_secret_key_options_for_write(missing, secure(k), {});
       }},
      {"create_path_with_secret_key_and_options",
       [&](Raw k) {
         return Tarnel::create_path_with_secret_key_and_options(fresh, secure(k), id, {});
       }},
      {"create_path_with_secret_key_and_options_unlocked",
       [&](Raw k) {
         return Tarnel::create_path_with_secret_key_and_options_unlocked(fresh, secure(k), id, {});
       }},
  };
  for (const auto& c : cases) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{15}}) {
      SCOPED_TRACE(::testing::Message() << c.label << " with " << len << " key bytes");
      auto t = c.construct(Raw(kKey).first(len));
      // A success turns into an empty optional, which does not equal refused, so both a success
      // and a different error fail this check.
      EXPECT_EQ(t ? std::optional<Error>() : t.error(), refused);
      EXPECT_FALSE(fs::exists(fresh));
      fs::remove(fresh);
    }
    // 16 bytes is the shortest length accepted. The openers can still fail here, because the file
    // is missing or the image has another key, so the check rules out just the length error.
    auto sixteen = c.construct(Raw(kKey).first(16));
    EXPECT_TRUE(sixteen || sixteen.error() != refused) << c.label;
    fs::remove(fresh);
  }
}

using KeysOpenDeathTest = KeysOpenTest;

TEST_F(KeysOpenDeathTest, CreateWithOptionsEndsTheProcessOnAShortKey) {
  // The threadsafe style runs the binary afresh for the statement instead of going on in a plain
  // fork, which would copy just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This constructor returns a Tarnel and not a Result, so it has no error to hand back and ends
  // the process with the message.
  EXPECT_DEATH(Tarnel::create_with_options(std::span(kKey).first(0), {}),
               "content key must be at least 16 bytes");
  EXPECT_DEATH(Tarnel::create_with_options(std::span(kKey).first(15), {}),
               "content key must be at least 16 bytes");
}

TEST_F(KeysOpenTest, KeyProtectedTarnelHasNoSlotAndNoKeyDirectory) {
  // new-parent does not exist yet: create_file makes it along with the file, and its permissions
  // are checked below too.
  const std::string p = (dir_ / "new-parent" / "k.tarnel").string();
  auto signing = owner();
  {
    auto t = Tarnel::create_file(p, TarnelProtection::key(raw_key()), signing);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(t->list_key_slots().empty());
    EXPECT_FALSE(t->commit_state().commit_auth_offset == 0);
  }
  // Nobody else may read what the system created.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "new-parent").permissions() & fs::perms::all, fs::perms::owner_all);
  // The caller's pair may go: the copy on the handle commits.
  auto w = [&] {
    auto own = owner();
    return Tarnel::open_for_write(p, TarnelOpen::key(raw_key()), own);
  }();
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(w->create_dir(TarnelPath::from_api("/d", false).value(), false));
  EXPECT_TRUE(w->commit());

  auto by_password = Tarnel::open_path_with_password(p, secret("x"));
  ASSERT_FALSE(by_password);
  // With no key directory there is no slot to try the password on, hence CorruptHeader. InvalidKey
  // would mean that slots were found and none opened.
  EXPECT_EQ(by_password.error().kind(), ErrorKind::CorruptHeader);
  auto id = Tarnel::read_tarnel_id(p);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, w->tarnel_id());
}

TEST_F(KeysOpenTest, MalformedInputsGiveTheUnlockingErrors) {
  // No key directory anywhere: CorruptHeader, not InvalidKey.
  const std::string zeros = path("zeros");
  write_file(zeros, std::vector<uint8_t>(96, 0));
  auto z = Tarnel::open_path_with_password(zeros, secret("x"));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind(), ErrorKind::CorruptHeader);

  // One byte fewer than the 96 above. The same bytes give CorruptHeader when unlocked as an image
  // and Truncated when their key directories are looked up through a storage backend.
  const std::vector<uint8_t> short_image(95, 0);
  auto b = Tarnel::open_bytes_with_password(short_image, secret("x"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), ErrorKind::CorruptHeader);
  StorageBackend memory{storage::MemoryStore(short_image)};
  auto s = key_directories_from_storage(memory);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Truncated);

  const std::string short_file = path("short");
  write_file(short_file, short_image);
  auto id = Tarnel::read_tarnel_id(short_file);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), ErrorKind::Truncated);

  auto pair = keys::ContactKeyPair::generate().value();
  // The two backups are wrong in different ways: the first has the right magic but ends after 63
  // bytes, the second is longer but begins with the magic of a page.
  std::vector<uint8_t> backup63(63, 0);
  std::copy(file_format::kKeyDirectoryMagic.begin(), file_format::kKeyDirectoryMagic.end(),
            backup63.begin());
  std::vector<uint8_t> page_magic(128, 0);
  std::copy(file_format::kPageMagic.begin(), file_format::kPageMagic.end(), page_magic.begin());
  for (const auto& backup : {backup63, page_magic}) {
    auto r = Tarnel::open_key_directory_backup_with_contact(backup, pair);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptHeader);
  }
}

TEST_F(KeysOpenTest, NewerHeaderVersionIsNeverScannedAsDamaged) {
  auto pair = keys::ContactKeyPair::generate().value();
  const std::string p = path("v2.tarnel");
  ASSERT_TRUE(
      Tarnel::create_file(p, TarnelProtection::contact(std::nullopt, pair.public_key()), owner()));
  auto bytes = read_file(p);
  bytes[8] = 2;  // version 2, with a checksum that matches it
  // The checksum covers the first 64 bytes and is stored right after them. Once it is renewed the
  // header counts as undamaged, so the version alone decides.
  auto sum = file_format::strong_checksum(std::span<const uint8_t>(bytes).first(64));
  std::copy(sum.begin(), sum.end(), bytes.begin() + 64);
  write_file(p, bytes);

  // The key directory is still in the file and pair would open it, so a scan would have succeeded.
  // The version error shows that none was made.
  auto by_path = Tarnel::open_path_with_contact(p, pair);
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error().kind(), ErrorKind::UnsupportedFormatVersion);
  auto by_image = Tarnel::open_bytes_with_contact(bytes, pair);
  ASSERT_FALSE(by_image);
  EXPECT_EQ(by_image.error().kind(), ErrorKind::UnsupportedFormatVersion);
  auto inspected = Tarnel::inspect_file(p);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().kind(), ErrorKind::UnsupportedFormatVersion);
}

TEST_F(KeysOpenTest, BackupAndImageUnlockingByContact) {
  auto pair = keys::ContactKeyPair::generate().value();
  auto other = keys::ContactKeyPair::generate().value();
  auto t =
      Tarnel::create_in_memory(TarnelProtection::contact(std::nullopt, pair.public_key()), owner());
  ASSERT_TRUE(t) << t.error().message();
  // The backup is the encoded key directory alone, without any content, and that is enough to
  // recover the tarnel's key and id.
  auto backup = file_format::encode_key_directory(t->key_slots(), t->tarnel_id(), 1, 0).value();

  auto opened = Tarnel::open_key_directory_backup_with_contact(backup, pair);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->read_only);
  EXPECT_EQ(opened->tarnel_id, t->tarnel_id());
  EXPECT_EQ(opened->key.len(), 32u);
  // The backup reads well but none of its slots opens for this pair, so the error is InvalidKey
  // rather than CorruptHeader.
  auto wrong = Tarnel::open_key_directory_backup_with_contact(backup, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidKey);

  // The in-memory candidates: the header's directory, then the scan finds it and its mirror.
  auto image = t->try_to_bytes().value();
  auto dirs = key_directories_from_bytes(image).value();
  // An image is scanned even when its header reads, and a directory met twice is kept twice:
  // mirror 0 through the header, then mirrors 0 and 1 from the scan, 1 + 2 = 3.
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0].mirror, 0u);
  EXPECT_EQ(dirs[1].mirror, 0u);
  EXPECT_EQ(dirs[2].mirror, 1u);
  auto by_image = Tarnel::open_bytes_with_contact(image, pair);
  ASSERT_TRUE(by_image) << by_image.error().message();
  EXPECT_TRUE(by_image->read_only);
}

}  // namespace
}  // namespace tarnel::engine
