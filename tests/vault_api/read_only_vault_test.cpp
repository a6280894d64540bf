// The read-only vault: it opens without the vault lock, creates and repairs nothing, and
// lists contact names, known tarnels, profile names and form aliases.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_platform.h"
#include "vault_api/read_only_vault_directory.h"
#include "vault_api/vault_lock.h"
#include "vault_test_support.h"

namespace tarnel::vault {
namespace {

namespace fs = std::filesystem;
using model::FormFieldDefinition;
using model::FormFieldKind;
using testing::secret;

using Names = std::vector<std::string>;

constexpr const char* kNotInitialized =
    "local vault is not initialized; run `tarnel vault init` first";

model::TarnelId id(uint8_t fill) {
  model::TarnelId::Bytes b{};
  b.fill(fill);
  return model::TarnelId(b);
}

model::TarnelPath P(const std::string& text) {
  return model::TarnelPath::from_api(text, false).value();
}

std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<FormFieldDefinition> one_field() {
  return {FormFieldDefinition{"code", "Code", FormFieldKind::Text, false}};
}

std::vector<std::string> paths_of(const std::vector<KnownTarnel>& known) {
  std::vector<std::string> out;
  for (const KnownTarnel& k : known)
    out.push_back(k.path);
  return out;
}

class ReadOnlyVaultTest : public testing::VaultOperationsTest {
 protected:
  ReadOnlyVaultDirectory open_read_only() {
    auto ro = ReadOnlyVaultDirectory::open(v().dir(), secret("vault pw"));
    EXPECT_TRUE(ro) << ro.error().message();
    return std::move(*ro);
  }

  // The four listings, each of which must succeed.
  static void expect_listings(const ReadOnlyVaultDirectory& ro, const Names& contacts,
                              const Names& known, const Names& profiles, const Names& aliases) {
    EXPECT_EQ(ro.list_contact_names().value(), contacts);
    EXPECT_EQ(paths_of(ro.list_known_tarnels().value()), known);
    EXPECT_EQ(ro.list_private_key_names().value(), profiles);
    EXPECT_EQ(ro.list_form_aliases().value(), aliases);
  }
};

TEST(ReadOnlyVault, OpeningWhereNoVaultIsFailsAndCreatesNothing) {
  testing::ScratchDirectory scratch;
  fs::create_directory(scratch.path() / "empty");
  struct Case {
    const char* why;
    std::string dir;
  };
  for (const Case& c : {Case{"a directory that does not exist", scratch / "absent"},
                        Case{"a directory without a container", scratch / "empty"},
                        Case{"a parent that does not exist", scratch / "absent/deeper"}}) {
    auto ro = ReadOnlyVaultDirectory::open(c.dir, secret("pw"));
    ASSERT_FALSE(ro) << c.why;
    EXPECT_EQ(ro.error(), Error::vault_unavailable(kNotInitialized)) << c.why;
  }
  // Not even a lock file beside the container.
  EXPECT_FALSE(fs::exists(scratch.path() / "absent"));
  EXPECT_TRUE(fs::is_empty(scratch.path() / "empty"));

  // A path cut short at a NUL byte would name another vault.
  const std::string cut = scratch / std::string("empty\0rest", 10);
  EXPECT_EQ(ReadOnlyVaultDirectory::open(cut, secret("pw")).error(),
            Error::io("vault directory path contains a NUL byte"));

  tarnel::testing::FakeEnvironment env{{"TARNEL_VAULT_DIR", scratch / "absent"}};
  EXPECT_EQ(ReadOnlyVaultDirectory::open_default(secret("pw"), env).error(),
            Error::vault_unavailable(kNotInitialized));
  EXPECT_FALSE(fs::exists(scratch.path() / "absent"));
  tarnel::testing::FakeEnvironment homeless;
  EXPECT_EQ(ReadOnlyVaultDirectory::open_default(secret("pw"), homeless).error(),
            Error::configuration("HOME is not set"));
}

TEST_F(ReadOnlyVaultTest, AWrongPasswordFailsAsTheEngineSays) {
  auto ro = ReadOnlyVaultDirectory::open(v().dir(), secret("not it"));
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error(), engine::Tarnel::open(v().container_path(),
                                             engine::TarnelOpen::password(secret("not it")))
                            .error());
}

TEST_F(ReadOnlyVaultTest, ANewVaultListsNothing) {
  // The vault's own "default" signing key is no profile.
  expect_listings(open_read_only(), {}, {}, {}, {});
  tarnel::testing::FakeEnvironment env{{"TARNEL_VAULT_DIR", v().dir()}};
  auto by_default = ReadOnlyVaultDirectory::open_default(secret("vault pw"), env);
  ASSERT_TRUE(by_default) << by_default.error().message();
  expect_listings(*by_default, {}, {}, {}, {});
}

TEST_F(ReadOnlyVaultTest, ListingsAreSortedAndNameEachThingOnce) {
  // Contacts stored out of order; one with its signing key, one with only a signing key.
  ASSERT_TRUE(v().store_contact("carol", testing::new_contact_key().public_key()));
  ASSERT_TRUE(v().store_contact("alice", testing::new_contact_key().public_key()));
  ASSERT_TRUE(v().store_contact_signing_key("alice", testing::new_signing_key().public_key()));
  ASSERT_TRUE(v().store_contact_signing_key("signer", testing::new_signing_key().public_key()));
  ASSERT_TRUE(v().store_contact("Bob", testing::new_contact_key().public_key()));
  // Profiles: one rotated, so that it also has generation copies of its keys.
  ASSERT_TRUE(v().store_private_key("work", testing::new_contact_key()));
  ASSERT_TRUE(v().store_private_key("home", testing::new_contact_key()));
  ASSERT_TRUE(v().rotate_private_key("work"));
  ASSERT_TRUE(v().load_owner_signing_key("signing-only"));
  // Known tarnels, remembered out of order.
  ASSERT_TRUE(v().remember_known_tarnel(id(1), "/t/b.tnlx"));
  ASSERT_TRUE(v().remember_known_tarnel(id(2), "/t/a.tnlx"));
  ASSERT_TRUE(v().remember_known_tarnel(id(3), "/t/C.tnlx"));
  // Forms: one revised, and two types that share an alias.
  ASSERT_TRUE(v().define_form_with_description("zeta", "Z", "", one_field()));
  ASSERT_TRUE(v().define_form_with_description("zeta", "Z2", "", one_field()));
  ASSERT_TRUE(v().define_form_with_description("alpha", "A", "", one_field()));
  ASSERT_TRUE(v().define_form_with_type_id(
      model::FormTypeId::create("11111111-1111-4111-8111-111111111111").value(), "alpha", "A2",
      one_field()));

  const ReadOnlyVaultDirectory ro = open_read_only();
  expect_listings(ro, {"Bob", "alice", "carol"}, {"/t/C.tnlx", "/t/a.tnlx", "/t/b.tnlx"},
                  {"home", "work"}, {"alpha", "zeta"});
  // The known tarnels are the records the writable vault lists.
  EXPECT_EQ(ro.list_known_tarnels().value(), v().list_known_tarnels().value());
  EXPECT_EQ(ro.list_private_key_names().value(), v().list_private_keys().value());
}

TEST_F(ReadOnlyVaultTest, OneDamagedKnownTarnelRecordFailsThatListingOnly) {
  ASSERT_TRUE(v().remember_known_tarnel(id(1), "/t/a.tnlx"));
  ASSERT_TRUE(v().put_record_replace(P("/known_tarnels/y.tnk"), bytes_of("TNKL")));
  ASSERT_TRUE(v().store_contact("alice", testing::new_contact_key().public_key()));
  const ReadOnlyVaultDirectory ro = open_read_only();
  EXPECT_EQ(ro.list_known_tarnels().error(), v().list_known_tarnels().error());
  EXPECT_EQ(ro.list_known_tarnels().error().kind(), model::ErrorKind::CorruptVaultRecord);
  EXPECT_EQ(ro.list_contact_names().value(), Names{"alice"});
}

TEST_F(ReadOnlyVaultTest, AVaultOfAnotherStructureVersionOrNoneIsStillListed) {
  ASSERT_TRUE(v().store_contact("alice", testing::new_contact_key().public_key()));
  ASSERT_TRUE(v().put_record_replace(vault_structure_version_record_path(), bytes_of("7\n")));
  expect_listings(open_read_only(), {"alice"}, {}, {}, {});
  ASSERT_TRUE(v().delete_record_if_exists(vault_structure_version_record_path()));
  expect_listings(open_read_only(), {"alice"}, {}, {}, {});
  // The writable vault refuses it; the read-only one did not repair it.
  vault_.reset();
  EXPECT_FALSE(VaultDirectory::open_or_create(scratch_ / "vault", secret("vault pw")));
}

TEST_F(ReadOnlyVaultTest, AVaultFileThatMayNotBeWrittenIsOpenedReadOnlyAndListed) {
  ASSERT_TRUE(v().store_contact("alice", testing::new_contact_key().public_key()));
  ASSERT_EQ(::chmod(v().container_path().c_str(), 0400), 0);
  const ReadOnlyVaultDirectory ro = open_read_only();
  // As root a 0400 file opens for writing anyway: the descriptor's mode tells.
  const auto& store = std::get<storage::FileStore>(ro.tarnel().storage().variant());
  EXPECT_EQ(::fcntl(store.descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
  expect_listings(ro, {"alice"}, {}, {}, {});
  ASSERT_EQ(::chmod(v().container_path().c_str(), 0600), 0);
}

// Another process that holds the vault lock until it is let go, on every path of the test:
// it sees the end of its pipe when this side lets go or dies, so it never outlives a failure.
class LockHolder {
 public:
  explicit LockHolder(const std::string& dir) {
    int to_child[2];
    int to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      auto lock = VaultFileLock::acquire(dir);
      char token = lock && lock->holds_lock() ? 'y' : 'n';
      bool ok = ::write(to_parent[1], &token, 1) == 1;
      // Until the other side writes or closes its end.
      ok = ::read(to_child[0], &token, 1) >= 0 && ok;
      ::_exit(ok ? 0 : 1);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    release_ = to_child[1];
    char token = 0;
    held_ = pid_ > 0 && ::read(to_parent[0], &token, 1) == 1 && token == 'y';
    ::close(to_parent[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { let_go(); }

  bool held() const { return held_; }
  // Lets the holder end; true when it ended well.
  bool let_go() {
    if (release_ >= 0) ::close(std::exchange(release_, -1));
    if (pid_ <= 0) return false;
    int status = 0;
    const bool ended = ::waitpid(std::exchange(pid_, -1), &status, 0) > 0;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// The lock timeout of this process for one scope.
class LockTimeout {
 public:
  explicit LockTimeout(const char* ms) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    ::setenv(kName, ms, 1);
  }
  LockTimeout(const LockTimeout&) = delete;
  LockTimeout& operator=(const LockTimeout&) = delete;
  ~LockTimeout() {
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "TARNEL_LOCK_TIMEOUT_MS";
  std::optional<std::string> saved_;
};

TEST_F(ReadOnlyVaultTest, ListsWhileAnotherProcessHoldsTheVaultLock) {
  ASSERT_TRUE(v().store_contact("alice", testing::new_contact_key().public_key()));
  ASSERT_TRUE(v().seed_default_form_definitions());
  LockHolder holder(v().dir());
  ASSERT_TRUE(holder.held());
  // A taker of the lock gives up at once instead of waiting for the holder.
  const LockTimeout quick("0");
  auto writer = VaultFileLock::acquire(v().dir());
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind(), model::ErrorKind::LockUnavailable);

  auto ro = ReadOnlyVaultDirectory::open(v().dir(), secret("vault pw"));
  ASSERT_TRUE(ro) << ro.error().message();
  expect_listings(
      *ro, {"alice"}, {}, {},
      {"bank-account", "login", "payment-card", "profile", "secure-note", "server", "wifi"});
  EXPECT_TRUE(holder.let_go());
}

}  // namespace
}  // namespace tarnel::vault
