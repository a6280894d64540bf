// The vault: where it lives, its lock, opening and creating it, and its record primitives.
#include "vault_api/vault_directory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "support/failing_io.h"
#include "support/fake_platform.h"
#include "vault_api/vault_lock.h"

namespace tarnel::vault {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;
using model::TarnelPath;
using page_api::SecureString;
using tarnel::testing::FakeEnvironment;
using testing::ScratchDirectory;
using testing::write_text;

// Drives the vault against real files in a scratch directory, judging both the returned results
// and the bytes, modes and names left on disk. Pure helpers (location, version decoding, record
// names, time) are checked as tables, and the rest goes through a fixture whose open() creates the
// vault on first use and reopens it afterwards. Tests that claim nothing was written compare the
// container's bytes before and after the call. Later tests inject I/O failures, fork processes and
// keep several handles open at once; in those, the order of forks, pipe tokens and opens is part
// of what is tested.
SecureString secret(const char* text) {
  return SecureString::try_from_slice(text).value();
}

// Unwrapping with value() stops the test on a path the API refuses, so a mistyped literal cannot
// pass for a missing record.
TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// A view, not a copy: it is valid while the text's storage lives, which for a temporary string
// means until the end of the calling statement.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A file that cannot be opened reads as empty, so a before/after comparison means something only
// where the container is known to exist.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so a
// private file compares equal to plain 0600. A failed stat is reported and yields 0 from the
// zeroed struct.
uint32_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A failed read comes back as its message in angle brackets, so a comparison fails showing the
// reason instead of ending the test.
std::string content(const engine::TarnelCore& t, const std::string& path) {
  auto bytes = t.get_file(P(path));
  if (!bytes) return "<" + bytes.error().message() + ">";
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// The variable's tail is the name "default" as uppercase hex of its ASCII bytes: d is 64, e is 65,
// f is 66. It is spelled out here so that the naming function can be compared with a value it did
// not produce.
const model::VariableName& default_key_variable() {
  static const model::VariableName name =
      model::VariableName::create("TARNEL_VAULT_SIGNING_KEY_64656661756C74").value();
  return name;
}

TEST(VaultLocation, TheVaultDirectoryFollowsTheVariablesInOrder) {
  struct Case {
    const char* what;
    FakeEnvironment env;
    // Empty marks a case in which no location can be derived and both functions must fail.
    std::optional<std::string> dir;
  };
  // Precedence runs from the vault variable, taken as written even when relative, to an absolute
  // data home, then HOME. A candidate that is unusable (not UTF-8, or a relative data home) is
  // passed over rather than reported, so the error appears only when HOME cannot help either.
  const std::vector<Case> cases = {
      {"the vault variable, verbatim",
       {{"TARNEL_VAULT_DIR", "rel/v/"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
       "rel/v/"},
      {"an empty vault variable", {{"TARNEL_VAULT_DIR", ""}, {"HOME", "/h"}}, ""},
      {"a vault variable that is not UTF-8",
       {{"TARNEL_VAULT_DIR", "/v\xFF"}, {"HOME", "/h"}},
       "/h/.local/share/tarnel/vault"},
      {"an absolute data home",
       {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}},
       "/x/data/tarnel/vault"},
      {"a data home without HOME", {{"XDG_DATA_HOME", "/x/data/"}}, "/x/data/tarnel/vault"},
      {"a relative data home is ignored",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/h/"}},
       "/h/.local/share/tarnel/vault"},
      {"HOME alone", {{"HOME", "/h"}}, "/h/.local/share/tarnel/vault"},
      {"nothing", {{"XDG_DATA_HOME", "data"}, {"TMPDIR", "/tmp"}}, std::nullopt},
      {"an empty HOME", {{"HOME", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = default_vault_dir(c.env);
    auto path = default_vault_path(c.env);
    if (c.dir) {
      ASSERT_TRUE(dir) << c.what << ": " << dir.error().message();
      EXPECT_EQ(*dir, *c.dir) << c.what;
      // The expected path is built with the same join the vault uses, so the case with a trailing
      // slash in the directory needs no second literal.
      EXPECT_EQ(path.value(), join_vault_path(*c.dir, "local-vault.tnlx")) << c.what;
    } else {
      ASSERT_FALSE(dir) << c.what;
      EXPECT_EQ(dir.error().kind(), ErrorKind::Configuration) << c.what;
      EXPECT_EQ(dir.error().message(), Error::configuration("HOME is not set").message());
      EXPECT_FALSE(path) << c.what;
    }
  }
}

TEST(VaultStructureVersion, RecordsAreReadAsOneDecimalLine) {
  struct Case {
    std::string bytes;
    std::optional<uint32_t> version;
    // Null exactly where a version is expected; it is read only on the refusal branch.
    const char* refusal;
  };
  // The grammar is digits with at most one final newline: leading zeros pass, while signs, spaces
  // and a carriage return do not. 4294967295 is the largest 32-bit value and 4294967296 one past
  // it; the twenty nines exceed 64 bits as well, so a wider accumulator that wrapped would be
  // caught. The lone C3 byte opens a two-byte UTF-8 sequence that never ends, and is reported as
  // bad text rather than as a bad number.
  const std::vector<Case> cases = {
      {"2", 2, nullptr},
      {"2\n", 2, nullptr},
      {"002\n", 2, nullptr},
      {"4294967295", 4294967295u, nullptr},
      {"1\n", 1, nullptr},
      {"2\n\n", std::nullopt, "vault structure version is not a decimal integer"},
      {"2\r\n", std::nullopt, "vault structure version is not a decimal integer"},
      {" 2", std::nullopt, "vault structure version is not a decimal integer"},
      {"+2", std::nullopt, "vault structure version is not a decimal integer"},
      {"-2", std::nullopt, "vault structure version is not a decimal integer"},
      {"", std::nullopt, "vault structure version is not a decimal integer"},
      {"\n", std::nullopt, "vault structure version is not a decimal integer"},
      {"4294967296", std::nullopt, "vault structure version is too large"},
      {"99999999999999999999\n", std::nullopt, "vault structure version is too large"},
      {"2\xC3", std::nullopt, "vault structure version is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto v = decode_structure_version(bytes_of(c.bytes));
    // Version 1 decodes without complaint: this step judges syntax, and whether a version is
    // supported is decided when a vault is opened.
    if (c.version) {
      ASSERT_TRUE(v) << c.bytes << ": " << v.error().message();
      EXPECT_EQ(*v, *c.version);
    } else {
      ASSERT_FALSE(v) << c.bytes;
      EXPECT_EQ(v.error().kind(), ErrorKind::CorruptVaultRecord) << c.bytes;
      EXPECT_EQ(v.error().message(), Error::corrupt_vault_record(c.refusal).message()) << c.bytes;
    }
  }
}

TEST(VaultRecordNames, OnlyAsciiLettersDigitsDashAndUnderscorePass) {
  for (const char* good : {"a", "work", "Z-9_x", "default"})
    EXPECT_TRUE(validate_record_name(good)) << good;
  // The accented letter is two bytes above 0x7F, so a letter test that depended on the locale
  // could let it in. Slash and dots are refused too, which keeps a record name from adding path
  // components.
  for (const char* bad : {"", "a b", "a.b", "a/b", "caf\xC3\xA9", "tab\t", "..", "a\n"}) {
    auto r = validate_record_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(),
              Error::invalid_input(
                  std::string("vault record name must contain only ASCII letters, digits, '-' or "
                              "'_': ") +
                  bad)
                  .message());
    // The key variable's name is derived only from a valid record name, so a caller that skips the
    // validation still gets an error.
    EXPECT_FALSE(owner_signing_key_variable_name(bad)) << bad;
  }
  // Two uppercase digits per byte: w is 77, o is 6F, r is 72, k is 6B.
  EXPECT_EQ(encode_name_hex("work"), "776F726B");
  EXPECT_EQ(owner_signing_key_variable_name("a").value(),
            model::VariableName::create("TARNEL_VAULT_SIGNING_KEY_61").value());
  EXPECT_EQ(owner_signing_key_variable_name("default").value(), default_key_variable());
}

TEST(VaultTime, MillisecondsRoundDownAndStopAtTheEpoch) {
  using std::chrono::system_clock;
  const auto epoch = system_clock::time_point();
  EXPECT_EQ(unix_ms(epoch), 0u);
  // Five seconds before the epoch gives 0, not a negative count or a huge unsigned one.
  EXPECT_EQ(unix_ms(epoch - std::chrono::seconds(5)), 0u);
  // 1,500,999 microseconds are 1500.999 ms; the fraction is dropped, not rounded to 1501.
  EXPECT_EQ(unix_ms(epoch + std::chrono::microseconds(1'500'999)), 1500u);
}

// The depth is asked of the class, not of a guard, so it is shared state: it has to return to 0
// for later acquisitions to take the real lock.
TEST(VaultLock, NestedGuardsOnlyCountAndAFailureLeavesTheDepth) {
  ScratchDirectory scratch;
  const std::string dir = scratch.path().string();
  EXPECT_EQ(VaultFileLock::depth(), 0u);
  {
    auto outer = VaultFileLock::acquire(dir);
    ASSERT_TRUE(outer) << outer.error().message();
    EXPECT_TRUE(outer->holds_lock());
    const auto lock_file = scratch / ".local-vault.tnlx.lock";
    EXPECT_TRUE(fs::exists(lock_file));
    {
      // The directory does not exist, so success shows that a guard taken at depth 1 only raises
      // the count to 2. It reports that it holds no lock, because the outer guard still owns it.
      auto inner = VaultFileLock::acquire(scratch / "elsewhere-not-made");
      ASSERT_TRUE(inner) << "a nested guard touches no lock file";
      EXPECT_FALSE(inner->holds_lock());
      EXPECT_EQ(VaultFileLock::depth(), 2u);
    }
    EXPECT_EQ(VaultFileLock::depth(), 1u);
  }
  EXPECT_EQ(VaultFileLock::depth(), 0u);
  write_text(scratch / "file", "not a directory");
  // With the depth back at 0 this acquisition really tries to make a lock file, and cannot under a
  // regular file. Had the failure left the depth at 1, the next guard would count itself as nested
  // and lock nothing.
  auto failed = VaultFileLock::acquire(scratch / "file");
  EXPECT_FALSE(failed);
  EXPECT_EQ(VaultFileLock::depth(), 0u);
}

class VaultDirectoryTest : public ::testing::Test {
 protected:
  // The fault hook is set globally, so it is cleared here even when a test leaves early; otherwise
  // the next test would inherit it.
  void TearDown() override { platform::set_io_faults(nullptr); }
  // Nothing in the fixture makes "home", so the first open has to create the parent as well as the
  // vault directory.
  std::string dir() const { return scratch_ / "home/vault"; }
  std::string container() const { return join_vault_path(dir(), "local-vault.tnlx"); }
  // Creates the vault when the container is absent and opens it otherwise, so a test's first call
  // and its later calls take different paths. EXPECT is used because ASSERT cannot return from a
  // function that has a return value.
  VaultDirectory open(const char* password = "vault pw") {
    auto v = VaultDirectory::open_or_create(dir(), secret(password));
    EXPECT_TRUE(v) << v.error().message();
    return std::move(*v);
  }

  ScratchDirectory scratch_;
};

TEST_F(VaultDirectoryTest, AFreshDirectoryGetsAPrivateVaultThatReopensWithoutACommit) {
  VaultDirectory v = open();
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(container()), 0600u);
  EXPECT_EQ(content(v.tarnel(), "/vault/structure-version"), "2\n");
  EXPECT_EQ(v.structure_version().value(), 2u);
  // The key's text is copied out inside the callback. The result has two layers: the outer one
  // says whether the read worked, the inner one whether the variable exists.
  auto hex = v.tarnel().with_secret_variable(default_key_variable(), [](const SecureString& s) {
    return s.with_text([](std::string_view t) { return std::string(t); }).value();
  });
  ASSERT_TRUE(hex && *hex);
  // 160 lowercase hex digits encode 80 bytes.
  EXPECT_EQ((*hex)->size(), 160u);
  EXPECT_EQ((*hex)->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Kept for comparison after the reopening: an equal fingerprint there means the stored key was
  // loaded instead of a new one being generated.
  const auto signer = v.tarnel().owner_inspection().value().owner_fingerprint;
  ASSERT_TRUE(signer);
  // Only the vault itself and its lock file are in the directory: nothing half-made.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"local-vault.tnlx", ".local-vault.tnlx.lock"}));

  // Taken before the directory is widened to 0750, so the reopening has to repair the directory's
  // mode without rewriting the container.
  const auto before = file_bytes(container());
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  VaultDirectory again = open();
  EXPECT_EQ(file_bytes(container()), before) << "opening a complete vault only reads";
  EXPECT_EQ(mode_of(dir()), 0700u);
  // Its commits are signed by the stored "default" key, not a fresh one.
  ASSERT_TRUE(again.put_record_replace(P("/r/x"), bytes_of("x")));
  EXPECT_EQ(again.tarnel().owner_inspection().value().owner_fingerprint, signer);
  EXPECT_EQ(VaultDirectory::probe_structure_version(dir(), secret("vault pw")).value(), 2u);
}

TEST_F(VaultDirectoryTest, AWrongPasswordFailsAndChangesNothing) {
  { VaultDirectory v = open(); }
  const auto before = file_bytes(container());
  // The create path must not be taken merely because the key does not fit: an existing container
  // is either opened or left as it is.
  auto wrong = VaultDirectory::open_or_create(dir(), secret("not it"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidKey);
  EXPECT_EQ(file_bytes(container()), before);
}

TEST_F(VaultDirectoryTest, AVaultOfAnotherOrNoStructureVersionIsRefusedUnchanged) {
  // This handle stays open throughout and plants each bad version. It was opened while the version
  // was still right, and its record primitives go on committing after that has changed.
  VaultDirectory v = open();
  // Without its "default" key too: the refusal comes before the key would be stored.
  ASSERT_TRUE(v.delete_secret_variable_record_if_exists(default_key_variable()));
  struct Case {
    std::optional<std::string> record;
    ErrorKind kind;
    std::string message;
  };
  // The missing record comes last because the check after the loop relies on it still being
  // absent.
  const std::vector<Case> cases = {
      {"1\n", ErrorKind::UnsupportedFormatVersion,
       Error::unsupported_format_version(model::ArtifactKind::Vault, 1, 2).message()},
      {"3", ErrorKind::UnsupportedFormatVersion,
       Error::unsupported_format_version(model::ArtifactKind::Vault, 3, 2).message()},
      {std::nullopt, ErrorKind::Configuration,
       Error::configuration(
           "local vault structure version is missing; recreate the vault with this Tarnel build")
           .message()},
  };
  for (const auto& c : cases) {
    if (c.record) {
      ASSERT_TRUE(v.put_record_replace(P("/vault/structure-version"), bytes_of(*c.record)));
    } else {
      ASSERT_TRUE(v.delete_record_if_exists(P("/vault/structure-version")));
    }
    // Read after the record is planted, so the comparison covers the refused opening alone.
    const auto before = file_bytes(container());
    auto refused = VaultDirectory::open_or_create(dir(), secret("vault pw"));
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(file_bytes(container()), before) << c.message;
  }
  // The same absence is reported in two ways: opening calls it a configuration problem and tells
  // the user to recreate the vault, while an already open handle calls it a corrupt record.
  auto missing = v.structure_version();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            Error::corrupt_vault_record("vault structure version record is missing").message());
}

TEST_F(VaultDirectoryTest, RecordPrimitivesCommitOnlyWhatChanges) {
  VaultDirectory v = open();
  // Allowing replacement does not require something to replace: the first call creates the record
  // and the second overwrites it.
  ASSERT_TRUE(v.put_record_with_replace(P("/contacts/a.pub"), bytes_of("one"), true));
  ASSERT_TRUE(v.put_record_with_replace(P("/contacts/a.pub"), bytes_of("two"), true));
  EXPECT_EQ(content(v.tarnel(), "/contacts/a.pub"), "two");
  // This is the mode stored with the record inside the container, which is separate from the mode
  // of the container file checked at the end.
  EXPECT_EQ(v.tarnel().stat(P("/contacts/a.pub"))->permissions & 07777, 0600u);

  const auto before = file_bytes(container());
  auto refused = v.put_record_with_replace(P("/contacts/a.pub"), bytes_of("three"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists);
  ASSERT_TRUE(v.delete_record_if_exists(P("/contacts/absent.pub")));
  // No key was stored under the name "a" (61 in hex), so this deletion finds nothing and must
  // still succeed.
  ASSERT_TRUE(v.delete_secret_variable_record_if_exists(
      model::VariableName::create("TARNEL_VAULT_SIGNING_KEY_61").value()));
  EXPECT_EQ(file_bytes(container()), before) << "refusals and absent deletions commit nothing";
  EXPECT_EQ(content(v.tarnel(), "/contacts/a.pub"), "two");

  const auto name = model::VariableName::create("TARNEL_VAULT_PASSWORD_X").value();
  ASSERT_TRUE(v.put_secret_variable_record(name, secret("s1")));
  ASSERT_TRUE(v.put_secret_variable_record(name, secret("s2")));
  EXPECT_EQ(v.tarnel().variable_sensitivity(name).value(), model::VariableSensitivity::Secret);
  ASSERT_TRUE(v.delete_secret_variable_record_if_exists(name));
  // An absent variable is a successful answer holding nothing, not an error; one deletion is
  // enough although the variable was written twice.
  EXPECT_EQ(v.tarnel().variable_sensitivity(name).value(), std::nullopt);
  ASSERT_TRUE(v.delete_record_if_exists(P("/contacts/a.pub")));
  EXPECT_FALSE(v.tarnel().stat(P("/contacts/a.pub")));

  // Made private again after every change, whatever changed it meanwhile.
  fs::permissions(container(), fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(v.put_record_replace(P("/r/m"), bytes_of("m")));
  // The container had been opened up to 0644; the commit puts it back to 0600.
  EXPECT_EQ(mode_of(container()), 0600u);
}

TEST_F(VaultDirectoryTest, ListingsGiveSortedNamesOfFilesWithTheExtensionAtAnyDepth) {
  VaultDirectory v = open();
  for (const char* p : {"/contacts/b.pub", "/contacts/B.pub", "/contacts/sub/c.pub",
                        "/contacts/x.txt", "/contacts/.pub", "/contacts/a.pub.bak", "/other/d.pub"})
    ASSERT_TRUE(v.put_record_replace(P(p), bytes_of("k"))) << p;
  // Only the last path component counts, less its extension: "/contacts/sub/c.pub" gives "c" and
  // "/contacts/.pub" gives an empty name. "a.pub.bak" is left out because the extension must end
  // the name. Sorting is by byte, so "B" (42 hex) comes before "b" (62 hex).
  EXPECT_EQ(v.list_record_names("/contacts", ".pub").value(),
            (std::vector<std::string>{"", "B", "b", "c"}));
  // A directory without records lists as empty, whereas a malformed path is an error.
  EXPECT_EQ(v.list_record_names("/nothing-here", ".pub").value(), std::vector<std::string>{});
  auto bad = v.list_record_names("no-slash\n", ".pub");
  EXPECT_FALSE(bad);
}

TEST_F(VaultDirectoryTest, AFailedRecordCommitLeavesNothingForTheNextCommit) {
  VaultDirectory v = open();
  // Counts only writes and syncs, the operations this test wants to see interrupted in a commit.
  test_support::FailNthIo faults({platform::IoOp::Write, platform::IoOp::Sync});
  // Paths under /failed that the handle still shows after their round, plus the one from the final
  // round in which nothing failed.
  std::set<std::string> durable_failures;
  // Round n fails the n-th counted operation. The rounds go on until n lies beyond the last
  // operation, so each point is struck once without the test knowing how many there are.
  for (uint64_t n = 1;; ++n) {
    const std::string failed = "/failed/" + std::to_string(n);
    const auto secret_name = model::VariableName::create("FAILED_" + std::to_string(n)).value();
    bool fired = false;
    {
      platform::ScopedIoFaults installed(faults);
      faults.arm(n);
      auto r = v.put_record_replace(P(failed), bytes_of("staged"));
      auto s = v.put_secret_variable_record(secret_name, secret("staged"));
      faults.disarm();
      fired = faults.failed();
      // No fault fired: both changes must have succeeded, and the sweep has covered the whole
      // sequence.
      if (!fired) {
        ASSERT_TRUE(r && s);
        durable_failures.insert(failed);
        break;
      }
      // The fault may hit either call, so at least one must report failure; the other may well
      // have committed.
      EXPECT_TRUE(!r || !s) << "point " << n;
    }
    // What survived depends on where the fault fell, so the handle's own view is recorded here
    // instead of being assumed.
    const bool record_kept = v.tarnel().stat(P(failed)).has_value();
    const bool secret_kept = v.tarnel().variable_sensitivity(secret_name).value().has_value();
    if (record_kept) durable_failures.insert(failed);
    ASSERT_TRUE(v.put_record_replace(P("/ok/" + std::to_string(n)), bytes_of("ok")))
        << "point " << n;
    // The commit of the "ok" record must not change the answer. A failed record appearing only now
    // would mean it had stayed staged and was carried along.
    EXPECT_EQ(v.tarnel().stat(P(failed)).has_value(), record_kept) << "point " << n;
    EXPECT_EQ(v.tarnel().variable_sensitivity(secret_name).value().has_value(), secret_kept)
        << "point " << n;
  }
  // Opened afresh through the engine, so the set read here comes from the file and not from the
  // state of the handle that saw the failures.
  auto check = engine::Tarnel::open(container(), engine::TarnelOpen::password(secret("vault pw")));
  ASSERT_TRUE(check) << check.error().message();
  std::set<std::string> on_disk;
  auto listing = check->list(recursive_list("/failed").value()).value();
  while (auto e = listing.next())
    on_disk.insert(e->path.text());
  EXPECT_EQ(on_disk, durable_failures);
}

TEST_F(VaultDirectoryTest, ACreationFailingAtAnyStepLeavesNoVaultAndTheNextOneSucceeds) {
  // Creation is also struck at making, renaming and linking files and at syncing the directory,
  // beyond the writes and syncs of a record commit.
  test_support::FailNthIo faults({platform::IoOp::Create, platform::IoOp::Write,
                                  platform::IoOp::Sync, platform::IoOp::DirectorySync,
                                  platform::IoOp::Rename, platform::IoOp::Link});
  uint64_t points = 0;
  for (uint64_t n = 1;; ++n) {
    std::error_code ignored;
    fs::remove(container(), ignored);
    // A starting value, needed because the result must outlive the scope in which faults are
    // installed; it is overwritten there.
    Result<VaultDirectory> made = std::unexpected(Error::invalid_key());
    {
      platform::ScopedIoFaults installed(faults);
      faults.arm(n);
      made = VaultDirectory::open_or_create(dir(), secret("vault pw"));
      faults.disarm();
    }
    if (!faults.failed()) {
      ASSERT_TRUE(made) << made.error().message();
      break;
    }
    ++points;
    // Created whole or not at all: a failure is never a success, and leaves nothing at the
    // vault's name.
    EXPECT_FALSE(made) << "point " << n;
    EXPECT_FALSE(fs::exists(container())) << "point " << n;
  }
  // Guards against an empty sweep: if the hook were never reached, the first round would succeed
  // with points at 0 and the checks above would not have run.
  EXPECT_GT(points, 3u);
}

TEST_F(VaultDirectoryTest, ACreationKilledAtAnyStepLeavesNoVaultOrAWholeOne) {
  // The child dies at its n-th file operation, as a killed process would.
  class DieAtNth final : public platform::IoFaults {
   public:
    explicit DieAtNth(uint64_t n) : n_(n) {}
    // Returning 0 lets the operation go ahead. Operations of every kind are counted, and _exit
    // runs no destructors, so none of the creation's own cleanup happens.
    int fail(platform::IoOp) noexcept override {
      if (++seen_ == n_) ::_exit(9);
      return 0;
    }

   private:
    uint64_t n_;
    uint64_t seen_ = 0;
  };
  // Samples points 1, 4, 7 and so on; each round costs a fork and a full creation attempt.
  for (uint64_t n = 1;; n += 3) {
    std::error_code ignored;
    // Each round starts with no directory at all, so leftovers of the previous kill cannot
    // influence it.
    fs::remove_all(dir(), ignored);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has to leave through _exit; returning would let it run the rest of the test
    // program alongside the parent.
    if (child == 0) {
      DieAtNth die(n);
      platform::set_io_faults(&die);
      auto v = VaultDirectory::open_or_create(dir(), secret("vault pw"));
      ::_exit(v ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child finished before reaching its n-th operation, so no later point exists.
    if (WEXITSTATUS(status) == 0) break;
    // Status 9 is the planned death. Status 1 would be a creation that failed by itself, which a
    // kill does not explain.
    ASSERT_EQ(WEXITSTATUS(status), 9) << "point " << n;
    // The check comes first because open() would create a vault where none exists and hide a
    // missing one.
    if (fs::exists(container())) {
      // Only a whole vault is ever at the name.
      VaultDirectory v = open();
      EXPECT_EQ(v.structure_version().value(), 2u) << "point " << n;
      EXPECT_TRUE(v.load_owner_signing_key_existing("default")) << "point " << n;
    }
  }
  // What a killed creation left beside the name does not stop the next one.
  VaultDirectory v = open();
  EXPECT_EQ(v.structure_version().value(), 2u);
}

TEST_F(VaultDirectoryTest, TwoProcessesChangingRecordsInTurnKeepEachOthersChanges) {
  { VaultDirectory made = open(); }
  // One pipe for each direction, made before the fork so that both processes inherit them.
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  constexpr int kTurns = 3;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto v = VaultDirectory::open_or_create(dir(), secret("vault pw"));
    char token = 0;
    bool ok = v.has_value();
    for (int i = 0; i < kTurns && ok; ++i) {
      // Blocks until the parent has committed its record for this turn.
      ok = ::read(to_child[0], &token, 1) == 1;
      ok = ok && v->put_record_replace(P("/child/" + std::to_string(i)), bytes_of("c"));
      // The child's handle was opened before these commits, so it has to notice them: one parent
      // record in turn 0, three in turn 2.
      ok = ok && v->list_record_names("/parent", "").value().size() == static_cast<size_t>(i + 1);
      // The write stands before "&& ok", so the token goes back even after a failed turn and the
      // parent's read for that turn returns.
      ok = ::write(to_parent[1], &token, 1) == 1 && ok;
    }
    ::_exit(ok ? 0 : 1);
  }
  // Opened after the fork, so each process has a handle of its own rather than one inherited copy.
  VaultDirectory v = open();
  char token = 't';
  for (int i = 0; i < kTurns; ++i) {
    // From the second turn on, the child has committed since this handle last wrote; building on
    // the older state would drop the child's record.
    ASSERT_TRUE(v.put_record_replace(P("/parent/" + std::to_string(i)), bytes_of("p")));
    ASSERT_EQ(::write(to_child[1], &token, 1), 1);
    ASSERT_EQ(::read(to_parent[0], &token, 1), 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checks made in the child reach this process only through its exit status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // An empty extension matches every file and strips nothing from the names.
  EXPECT_EQ(v.list_record_names("/child", "").value(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(v.list_record_names("/parent", "").value(), (std::vector<std::string>{"0", "1", "2"}));
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
    ::close(fd);
}

TEST_F(VaultDirectoryTest, AHandleReadsAnotherHandlesCommitWhileTheLockIsHeldElsewhere) {
  // Opened before the writer commits, so the listing below has to pick up a change this handle has
  // not seen.
  VaultDirectory reader = open();
  {
    VaultDirectory writer = open();
    ASSERT_TRUE(writer.put_record_replace(P("/written/elsewhere"), bytes_of("w")));
  }
  // Another process holds the vault lock (midway through a change of its own) for longer than
  // the reader would wait for it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = VaultFileLock::acquire(dir());
    const char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::sleep(30);
    ::_exit(0);
  }
  char c = 0;
  // Waits for the child's report; without it the listing could run before the lock is taken and
  // prove nothing.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ::setenv("TARNEL_LOCK_TIMEOUT_MS", "200", 1);
  // The lock stays held for up to 30 seconds against a 200 ms limit, so success means the read did
  // not have to obtain it.
  auto names = reader.list_record_names("/written", "");
  ::unsetenv("TARNEL_LOCK_TIMEOUT_MS");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only after the child is killed and reaped, so a failure here does not leave it
  // sleeping.
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"elsewhere"});
}

TEST_F(VaultDirectoryTest, AHandleOnAVaultReplacedByAnotherSaysSo) {
  VaultDirectory old_vault = open();
  // Another vault, under another password, renamed over this one (as a restore does).
  const std::string other_dir = scratch_ / "other/vault";
  {
    auto other = VaultDirectory::open_or_create(other_dir, secret("other pw"));
    ASSERT_TRUE(other) << other.error().message();
  }
  std::filesystem::rename(join_vault_path(other_dir, "local-vault.tnlx"), container());
  // The listing has to notice that the file at its path is no longer the one it opened, and its
  // key belongs to the earlier vault.
  auto names = old_vault.list_record_names("/", "");
  ASSERT_FALSE(names);
  // Not an invalid key error: this handle's password was right when it was opened, and the message
  // tells the caller to open again.
  EXPECT_EQ(names.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(names.error().text(), container() +
                                      " was replaced by another process with a file this "
                                      "handle's key does not open; open it again");
  // The vault now there opens with its own password.
  EXPECT_TRUE(VaultDirectory::open_or_create(dir(), secret("other pw")));
}

}  // namespace
}  // namespace tarnel::vault
