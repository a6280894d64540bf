// The vault backup archive against archives.json (laid out from the archive table by
// tests/vectors/vault_backup/make_archives.py), and backup and restore of a vault: what each
// refusal says, what a failure or a kill at every file operation of a restore leaves behind,
// and what open handles make of a restored container.
#include "vault_api/vault_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/big_endian.h"
#include "crypto/hex.h"
#include "platform/io_faults.h"
#include "support/failing_io.h"
#include "support/fake_platform.h"
#include "vault_test_support.h"

namespace tarnel::vault {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;
using nlohmann::json;
using testing::ScratchDirectory;
using testing::secret;

// Parsed once, on first use, and shared by the tests. With exceptions off, malformed JSON gives a
// discarded value instead of a throw.
const json& vectors() {
  static const json loaded = [] {
    std::ifstream in(std::string(TARNEL_VECTORS_DIR) + "/vault_backup/archives.json");
    EXPECT_TRUE(in.good());
    return json::parse(in, nullptr, /*allow_exceptions=*/false);
  }();
  return loaded;
}

// Malformed hex in the vectors makes value() throw, which fails the test that asked for it.
std::vector<uint8_t> hex(const json& j) {
  return crypto::hex::decode_hex(j.get<std::string>()).value();
}

VaultBackupManifest manifest_of(const json& j) {
  return VaultBackupManifest{
      .format_version = j["format_version"].get<uint16_t>(),
      .created_at_unix_ms = j["created_at_unix_ms"].get<uint64_t>(),
      .vault_file_name = j["vault_file_name"].get<std::string>(),
      .vault_size = j["vault_size"].get<uint64_t>(),
      .vault_sha256 = j["vault_sha256"].get<std::string>(),
  };
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, std::span<const uint8_t> bytes) {
  // Truncates an existing file in place, so its old content goes but its permission bits stay.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  // Uses lstat, so a symbolic link is judged itself and not through its target. A missing file
  // gives 0, which matches none of the modes the tests expect.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string failure_text(const Error& e) {
  return std::string(model::kind_name(e.kind())) + ": " + e.text();
}

// ---- The archive format ----

TEST(VaultBackupArchive, TheWriterLaysOutTheArchiveByteForByte) {
  ScratchDirectory scratch;
  const auto& written = vectors()["written"];
  const auto manifest = manifest_of(written["manifest"]);
  const std::string path = scratch / "vault.backup";
  // The container is passed separately from the manifest, whose size and checksum come ready-made
  // from the vectors, so the expected bytes are fixed in advance.
  ASSERT_TRUE(write_vault_backup_archive(path, false, manifest, hex(vectors()["container_hex"])));
  EXPECT_EQ(file_bytes(path), hex(written["archive_hex"]));
  EXPECT_EQ(mode_of(path), 0600u);

  auto read = read_vault_backup_archive(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->manifest, manifest);
  EXPECT_EQ(read->container, hex(vectors()["container_hex"]));
}

TEST(VaultBackupArchive, TheReaderTakesEveryLenientFormOfTheManifest) {
  // An empty list would let the loop below pass without checking anything, so the vectors must
  // hold at least one case.
  ASSERT_FALSE(vectors()["accepted"].empty());
  const auto& accepted = vectors()["accepted"];
  for (const auto& v : accepted) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto read = decode_vault_backup_archive(hex(v["archive_hex"]));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->manifest, manifest_of(v["manifest"]));
    EXPECT_EQ(read->container, hex(vectors()["container_hex"]));
  }
}

TEST(VaultBackupArchive, EveryRefusalSaysWhatIsWrongFromMemoryAndFromAFile) {
  ScratchDirectory scratch;
  const std::string path = scratch / "archive";
  ASSERT_FALSE(vectors()["refused"].empty());
  const auto& refused = vectors()["refused"];
  for (const auto& v : refused) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto bytes = hex(v["archive_hex"]);
    write_bytes(path, bytes);
    // The same bytes go through both readers, and both must give the same kind and the same start
    // of the text.
    for (const auto& read : {decode_vault_backup_archive(bytes), read_vault_backup_archive(path)}) {
      ASSERT_FALSE(read);
      EXPECT_EQ(model::kind_name(read.error().kind()), v["kind"].get<std::string>());
      EXPECT_TRUE(read.error().text().starts_with(v["text"].get<std::string>()))
          << failure_text(read.error());
      // Every text starts with an empty prefix, so for a vector that leaves its text open the
      // check above proves nothing; here some text is at least required.
      if (v["text"].get<std::string>().empty()) {
        EXPECT_FALSE(read.error().text().empty());
      }
    }
  }
}

TEST(VaultBackupArchive, AManifestLengthOfExactly1MiBPassesTheLimit) {
  // 1 MiB of white space around the compact manifest.
  const auto& written = vectors()["written"];
  const auto archive = hex(written["archive_hex"]);
  // The manifest length is a big-endian 64-bit number at bytes 8 to 15. The manifest starts at
  // byte 16 and the container follows it directly.
  const auto manifest_len = static_cast<long>(crypto::load_be64(archive.data() + 8));
  std::vector<uint8_t> padded(archive.begin(), archive.begin() + 8);
  crypto::put_be64(padded, kMaxVaultBackupManifestLen);
  padded.insert(padded.end(), archive.begin() + 16, archive.begin() + 16 + manifest_len);
  // The size counts from the start of the archive, so spaces fill just what the manifest leaves of
  // the limit. With a manifest of 200 bytes, 1048376 spaces are added and the container starts at
  // byte 1048592. JSON allows the trailing white space, so the manifest parses to the same values.
  padded.resize(16 + kMaxVaultBackupManifestLen, ' ');
  padded.insert(padded.end(), archive.begin() + 16 + manifest_len, archive.end());
  auto read = decode_vault_backup_archive(padded);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->manifest, manifest_of(written["manifest"]));
}

TEST(VaultBackupArchive, OnlyARegularFileIsRead) {
  ScratchDirectory scratch;
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang; the refusal
  // has to come without waiting for a writer.
  const std::string fifo = scratch / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, a directory and a missing path are all reported with the same kind, Io.
  for (const std::string& path : {fifo, scratch.path().string(), scratch / "missing"}) {
    auto read = read_vault_backup_archive(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::Io) << path;
  }
}

TEST(VaultBackupArchive, AnExistingArchiveIsKeptUnlessOverwriteReplacesItWhole) {
  ScratchDirectory scratch;
  const auto manifest = manifest_of(vectors()["written"]["manifest"]);
  const auto container = hex(vectors()["container_hex"]);
  const std::string path = scratch / "vault.backup";
  const std::string target = scratch / "target";
  write_bytes(path, std::vector<uint8_t>{'o', 'l', 'd'});
  auto refused = write_vault_backup_archive(path, false, manifest, container);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(refused.error().text(), path + "; pass --overwrite to replace it");
  EXPECT_EQ(file_bytes(path), (std::vector<uint8_t>{'o', 'l', 'd'}));

  // A link in the archive's place is refused without overwrite and replaced, never followed,
  // with it.
  write_bytes(target, std::vector<uint8_t>{'t'});
  const std::string link = scratch / "link.backup";
  fs::create_symlink(target, link);
  ASSERT_FALSE(write_vault_backup_archive(link, false, manifest, container));
  ASSERT_TRUE(write_vault_backup_archive(link, true, manifest, container));
  EXPECT_FALSE(fs::is_symlink(link));
  // The link's target keeps its one byte, which shows that the archive replaced the link and was
  // not written through it.
  EXPECT_EQ(file_bytes(target), (std::vector<uint8_t>{'t'}));

  ASSERT_TRUE(write_vault_backup_archive(path, true, manifest, container));
  EXPECT_EQ(file_bytes(path), hex(vectors()["written"]["archive_hex"]));
  EXPECT_EQ(mode_of(path), 0600u);
  // The three entries are vault.backup, target and link.backup; a fourth would be a temporary file
  // left behind by one of the writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 3);
}

TEST(VaultBackupArchive, AFailedWriteLeavesTheOldArchiveOrNothing) {
  ScratchDirectory scratch;
  const auto manifest = manifest_of(vectors()["written"]["manifest"]);
  const auto container = hex(vectors()["container_hex"]);
  const std::string fresh = scratch / "fresh.backup";
  const std::string kept = scratch / "kept.backup";
  write_bytes(kept, std::vector<uint8_t>{'o', 'l', 'd'});
  // The listed operations are the ones made to fail, with the error of a full disk.
  test_support::FailNthIo faults(
      {platform::IoOp::Create, platform::IoOp::Write, platform::IoOp::Sync,
       platform::IoOp::DirectorySync, platform::IoOp::Rename},
      ENOSPC);
  // Round n fails the n-th operation of each write. Once n is larger than the number of
  // operations, both writes succeed without a fault having fired and the loop ends.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n));
    Status fresh_written, kept_written;
    {
      // The faults are installed for this block alone, so they are gone before the results are
      // checked and the files are put back.
      platform::ScopedIoFaults installed(faults);
      faults.arm(n);
      fresh_written = write_vault_backup_archive(fresh, false, manifest, container);
      // Armed again so that the second write also fails at its own n-th operation and does not
      // carry on the first one's count.
      faults.arm(n);
      kept_written = write_vault_backup_archive(kept, true, manifest, container);
    }
    if (fresh_written && kept_written && !faults.failed()) break;
    // Without overwrite the rule is stricter than for the kept archive: after any reported failure
    // there must be no file at the path.
    if (!fresh_written) {
      EXPECT_FALSE(fs::exists(fresh)) << fresh_written.error().message();
    }
    // Once renamed into place, a failed directory sync can only be reported.
    if (!kept_written) {
      const auto now = file_bytes(kept);
      // Either archive is acceptable, but it must be complete; a mix or a shortened file matches
      // neither side.
      EXPECT_TRUE(now == (std::vector<uint8_t>{'o', 'l', 'd'}) ||
                  now == hex(vectors()["written"]["archive_hex"]));
    }
    // Both paths go back to their starting state, since an archive left at fresh would make the
    // next round fail with AlreadyExists instead of the injected fault.
    fs::remove(fresh);
    write_bytes(kept, std::vector<uint8_t>{'o', 'l', 'd'});
    // Stops the test if faults still fire at n = 20, where the loop would otherwise have no end.
    ASSERT_LT(n, 20u);
  }
  // The last round breaks out before the cleanup, so fresh.backup and kept.backup are both there
  // and nothing else may be.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
}

// ---- Backup and restore of the default vault ----

class VaultBackupTest : public ::testing::Test {
 protected:
  // Points the default vault at the scratch directory, so that backup and restore, which find the
  // vault through the environment, work on the same one that dir() names.
  VaultBackupTest() {
    env_.set("TARNEL_VAULT_DIR", dir());
    // A private agent directory where none runs: forgetting finds nothing to ask.
    env_.set("TARNEL_SESSION_AGENT_DIR", scratch_ / "agent");
  }
  std::string dir() const { return scratch_ / "vault"; }
  std::string container() const { return dir() + "/local-vault.tnlx"; }
  // The name the restore gives its temporary file beside the container; the tests look for it to
  // see whether anything was left behind.
  std::string temporary() const { return dir() + "/local-vault.tnlx.restore.tmp"; }
  std::string archive() const { return scratch_ / "vault.backup"; }

  VaultDirectory open(std::string_view password = "pw") {
    auto v = VaultDirectory::open_or_create(dir(), secret(password));
    EXPECT_TRUE(v) << v.error().message();
    return std::move(*v);
  }
  // The defaults differ on purpose of the tests: a backup refuses to overwrite unless told to, a
  // restore overwrites unless told not to.
  Result<VaultBackupManifest> backup(bool overwrite = false) {
    return backup_default_vault(archive(), overwrite, env_);
  }
  Result<VaultBackupManifest> restore(bool overwrite = true) {
    return restore_default_vault(archive(), overwrite, env_);
  }

  // Declared before env_, and so constructed before the constructor body derives paths from it.
  ScratchDirectory scratch_;
  tarnel::testing::FakeEnvironment env_;
  const model::TarnelId id_ = model::TarnelId::new_random().value();
};

TEST_F(VaultBackupTest, ARestoreBringsTheBackedUpVaultBackByteForByte) {
  auto v = open();
  ASSERT_TRUE(v.store_key_directory_backup(id_, std::vector<uint8_t>{1, 2, 3}));
  const auto before = file_bytes(container());
  // Read before the backup, to give a lower bound for the creation time in the manifest.
  const uint64_t start = unix_ms(std::chrono::system_clock::now());
  auto made = backup();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->format_version, 1);
  EXPECT_GE(made->created_at_unix_ms, start);
  EXPECT_EQ(made->vault_file_name, "local-vault.tnlx");
  EXPECT_EQ(made->vault_size, before.size());
  EXPECT_EQ(made->vault_sha256, crypto::hex::encode_hex(crypto::sha256(before)));
  EXPECT_EQ(mode_of(archive()), 0600u);

  // Changed since, and its password too.
  ASSERT_TRUE(v.store_key_directory_backup(id_, std::vector<uint8_t>{9}));
  // Changes the container a second way, so that the restore has to bring back the old password
  // along with the old record.
  ASSERT_TRUE(VaultDirectory::change_password(dir(), secret("pw"), secret("later")));
  ASSERT_NE(file_bytes(container()), before);

  auto restored = restore();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, *made);
  EXPECT_EQ(file_bytes(container()), before);
  EXPECT_EQ(mode_of(container()), 0600u);
  EXPECT_FALSE(fs::exists(temporary()));
  // The handle opened before reloads the restored container, which has the same key.
  auto kept = v.load_key_directory_backup(id_);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(std::vector<uint8_t>(kept->span().begin(), kept->span().end()),
            (std::vector<uint8_t>{1, 2, 3}));
  // The password goes with the container: the one from the time of the backup opens it again and
  // the later one no longer does.
  EXPECT_TRUE(VaultDirectory::open_or_create(dir(), secret("pw")));
  EXPECT_FALSE(VaultDirectory::open_or_create(dir(), secret("later")));
}

TEST_F(VaultBackupTest, AHandleOfAReplacedVaultRefusesTheRestoredOne) {
  auto first = open("pw");
  ASSERT_TRUE(backup());
  // Puts a new vault with its own key at the same path, after the backup of the first one was
  // made.
  auto fresh = VaultDirectory::replace(dir(), secret("other"));
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_TRUE(fresh->store_key_directory_backup(id_, std::vector<uint8_t>{7}));
  ASSERT_TRUE(restore());
  // The restored container is another vault, with a key the handle does not hold.
  auto count = fresh->key_directory_backup_count();
  EXPECT_FALSE(count) << *count;
  // Writing must fail as well as reading, or records under the wrong key would end up in the
  // restored vault.
  EXPECT_FALSE(fresh->store_key_directory_backup(id_, std::vector<uint8_t>{8}));
  auto reopened = VaultDirectory::open_or_create(dir(), secret("pw"));
  ASSERT_TRUE(reopened) << reopened.error().message();
  // The backup was taken before any record was stored, so the record written through fresh must
  // not show up.
  EXPECT_EQ(reopened->key_directory_backup_count().value(), 0u);
}

TEST_F(VaultBackupTest, RefusalsComeBeforeAnythingIsWritten) {
  auto none = backup();
  ASSERT_FALSE(none);
  EXPECT_EQ(failure_text(none.error()),
            "VaultUnavailable: local vault is not initialized; run `tarnel vault init` first");
  EXPECT_FALSE(fs::exists(archive()));

  // Restoring into a directory without a vault makes the directory, private.
  {
    auto v = open();
    ASSERT_TRUE(backup());
  }
  fs::remove_all(dir());
  // Passes without overwrite because the container went with the directory, so there is nothing to
  // replace.
  ASSERT_TRUE(restore(false));
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_TRUE(VaultDirectory::open_or_create(dir(), secret("pw")));

  const auto vault = file_bytes(container());
  auto exists = restore(false);
  ASSERT_FALSE(exists);
  EXPECT_EQ(failure_text(exists.error()),
            "AlreadyExists: " + container() + "; pass --overwrite to replace it");
  EXPECT_FALSE(fs::exists(temporary()));

  auto again = backup(false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), archive() + "; pass --overwrite to replace it");

  auto damaged = file_bytes(archive());
  // The container is the last part of the archive, so flipping a bit of the final byte leaves the
  // header and the manifest readable and the checksum as the thing that no longer matches.
  damaged.back() ^= 1;
  write_bytes(archive(), damaged);
  auto refused = restore();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "vault backup checksum does not match manifest");
  // The damaged archive is refused even though this restore was allowed to overwrite, and the
  // vault in place stays as it was.
  EXPECT_EQ(file_bytes(container()), vault);
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(VaultBackupTest, AStaleTemporaryIsReplacedByTheNextRestore) {
  { auto v = open(); }
  ASSERT_TRUE(backup());
  const auto vault = file_bytes(container());
  // Stands in for what an interrupted restore leaves. Its filler bytes and its wider mode, set
  // next, must both be absent from the restored container.
  write_bytes(temporary(), std::vector<uint8_t>(100000, 0xaa));
  ::chmod(temporary().c_str(), 0644);
  ASSERT_TRUE(restore());
  EXPECT_EQ(file_bytes(container()), vault);
  EXPECT_EQ(mode_of(container()), 0600u);
  EXPECT_FALSE(fs::exists(temporary()));
}

// A restore over a changed vault, failed at each file operation in turn, or killed there:
// the container is always the old one or the restored one, whole.
class VaultRestoreFaultTest : public VaultBackupTest {
 protected:
  void SetUp() override {
    {
      // The backup is taken first and the vault changed after it, which gives two different valid
      // containers to tell apart.
      auto v = open();
      ASSERT_TRUE(backup());
      backed_up_ = file_bytes(container());
      ASSERT_TRUE(v.store_key_directory_backup(id_, std::vector<uint8_t>{5}));
    }
    changed_ = file_bytes(container());
    // If the two were equal, the tests could not tell an untouched container from a restored one.
    ASSERT_NE(changed_, backed_up_);
  }
  // The container, which must be one of the two, is put back to the changed vault.
  void expect_old_or_new_and_reset() {
    const auto now = file_bytes(container());
    EXPECT_TRUE(now == changed_ || now == backed_up_) << "container of " << now.size() << " bytes";
    // Resetting after each round makes the next restore start from the changed vault again,
    // whichever of the two it found.
    write_bytes(container(), changed_);
  }

  std::vector<uint8_t> backed_up_;
  std::vector<uint8_t> changed_;
};

TEST_F(VaultRestoreFaultTest, AFailureAtAnyFileOperationLeavesTheOldVaultOrTheNew) {
  test_support::FailNthIo faults(
      {platform::IoOp::Create, platform::IoOp::Write, platform::IoOp::Sync,
       platform::IoOp::DirectorySync, platform::IoOp::Rename},
      EIO);
  uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n));
    // Starts as an error that the call below replaces; it is declared outside the block so the
    // result outlives the installed faults.
    Result<VaultBackupManifest> restored = std::unexpected(Error::io("not run"));
    {
      platform::ScopedIoFaults installed(faults);
      faults.arm(n);
      restored = restore();
    }
    // Success alone does not end the loop: the round must also have run without a fault firing,
    // which means n has passed the last operation.
    const bool done = restored && !faults.failed();
    if (!restored) {
      EXPECT_EQ(restored.error().kind(), ErrorKind::Io);
    }
    EXPECT_FALSE(fs::exists(temporary()));
    expect_old_or_new_and_reset();
    // Breaks after the checks, so the round without a fault is held to them too.
    if (done) break;
    ASSERT_LT(n, 30u);
  }
  EXPECT_GE(n, 4u) << "create, write, sync and rename each had their turn";
}

TEST_F(VaultRestoreFaultTest, AKillAtAnyFileOperationLeavesTheOldVaultOrTheNew) {
  // Dies in place of the n-th operation, as a kill -9 there would.
  class DieAt final : public platform::IoFaults {
   public:
    explicit DieAt(uint64_t n) : n_(n) {}
    // Returning 0 lets an operation go ahead. Operations of any kind are counted here, and _exit
    // runs no destructors, so the restore gets no chance to tidy up.
    int fail(platform::IoOp) noexcept override {
      if (++seen_ == n_) ::_exit(3);
      return 0;
    }

   private:
    uint64_t n_;
    uint64_t seen_ = 0;
  };
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n));
    // The restore runs in a forked child, so dying ends that process alone and the fault hook set
    // there does not reach the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path: returning would run the copied fixture's
    // teardown on files the parent still uses. Its status is 0 for a finished restore, 1 for a
    // refused one and 3 for a death at operation n.
    if (child == 0) {
      DieAt die(n);
      platform::set_io_faults(&die);
      ::_exit(restore() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    expect_old_or_new_and_reset();
    // Status 0 means the restore finished before reaching an n-th operation, so every point of
    // death has been tried.
    if (WEXITSTATUS(status) == 0) break;
    ASSERT_EQ(WEXITSTATUS(status), 3);
    // What the killed restore left is no obstacle to the next one.
    auto next = restore();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(file_bytes(container()), backed_up_);
    // The successful restore left the backed-up vault in place, so the changed one is written back
    // for the next round.
    write_bytes(container(), changed_);
    ASSERT_LT(n, 30u);
  }
}

}  // namespace
}  // namespace tarnel::vault
