// Replacing the vault and changing its password: what each leaves of the vault's records,
// which passwords open it after, and how the platform secret store's item follows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/fake_secret_store.h"
#include "vault_api/platform_secret_store.h"
#include "vault_test_support.h"

namespace tarnel::vault {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;
using testing::ScratchDirectory;
using testing::secret;
using testing::snapshot;

// Exercises replacing a vault and changing its password, using a real vault in a scratch directory
// with fakes for the environment and the secret store. A test opens or fills a vault under one
// password, runs the operation, and then judges the outcome by record snapshots, container bytes,
// file modes and which password still opens it. The directory and the vault variable name the same
// place at the start, so calls that take a path and calls that take the environment reach one
// vault until a test points the variable elsewhere.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat looks at a link itself, so a container replaced by a symbolic link would not pass with its
// target's mode. A missing file gives 0, which none of the expected modes equals.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class VaultLifecycleTest : public ::testing::Test {
 protected:
  // Both directories point into the scratch area, so code that consults the environment does not
  // reach the user's real vault or agent.
  VaultLifecycleTest() {
    env_.set("TARNEL_VAULT_DIR", dir());
    env_.set("TARNEL_SESSION_AGENT_DIR", scratch_ / "agent");
  }
  std::string dir() const { return scratch_ / "vault"; }
  std::string container() const { return dir() + "/local-vault.tnlx"; }
  // The account of the default vault's item in the store.
  std::pair<std::string, std::string> item() const {
    // canonical() throws when the path does not exist, so this can be called only once the vault
    // directory has been made. It also resolves links, so the account name holds the real path.
    return {"org.tarnel.vault", fs::canonical(dir()).string() + "/local-vault.tnlx"};
  }

  VaultDirectory open(std::string_view password) {
    auto v = VaultDirectory::open_or_create(dir(), secret(password));
    EXPECT_TRUE(v) << v.error().message();
    return std::move(*v);
  }
  // A vault holding a record of each storage kind: a file and a secret variable.
  testing::VaultState filled_vault() {
    auto v = open("old pw");
    EXPECT_TRUE(v.store_key_directory_backup(id_, std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(v.remember_tarnel_password(id_, secret("tarnel pw")));
    EXPECT_TRUE(v.store_private_key("work", testing::new_contact_key()));
    // Taken after the last store, so the snapshot is what a later state must equal, or must have
    // lost.
    return snapshot(v.tarnel());
  }
  // Truncated stands for "it opened": no test here expects that kind, so an opening that should
  // have failed shows up as a mismatch.
  ErrorKind open_failure(std::string_view password) {
    auto v = VaultDirectory::open_or_create(dir(), secret(password));
    return v ? ErrorKind::Truncated : v.error().kind();
  }
  Status change(std::string_view current, std::string_view next) {
    return VaultDirectory::change_password(dir(), secret(current), secret(next), keychain_);
  }

  ScratchDirectory scratch_;
  tarnel::testing::FakeEnvironment env_;
  tarnel::testing::FakeSecretStore store_;
  // Members are initialised in the order declared, so this has to stay below the store and the
  // environment it is built from. Tests alter both later to steer it.
  PlatformSecretStore keychain_{store_, env_};
  const model::TarnelId id_ = model::TarnelId::new_random().value();
};

TEST_F(VaultLifecycleTest, ReplacingEmptiesTheVaultAndKeepsItUsable) {
  const auto before = filled_vault();
  // The version record alone would make one file. More than that is needed for emptying the vault
  // to mean anything.
  ASSERT_GT(before.files.size(), 1u);
  { std::ofstream(dir() + "/notes.txt") << "mine"; }
  std::vector<std::string> names_before;
  for (const auto& e : fs::directory_iterator(dir()))
    names_before.push_back(e.path().filename());

  auto fresh = VaultDirectory::replace(dir(), secret("new pw"));
  ASSERT_TRUE(fresh) << fresh.error().message();
  const auto state = snapshot(fresh->tarnel());
  // The single file left is the version record, and the single variable is a newly made signing
  // key.
  EXPECT_EQ(state.files.size(), 1u);
  EXPECT_TRUE(state.files.contains("/vault/structure-version"));
  EXPECT_EQ(state.variables.size(), 1u) << "only the new default owner signing key";
  EXPECT_TRUE(fresh->owner_signing_key_exists("default").value());
  EXPECT_EQ(fresh->structure_version().value(), kVaultStructureVersion);
  EXPECT_EQ(mode_of(container()), 0600u);
  // Nothing else in the directory went with the container.
  std::vector<std::string> names_after;
  for (const auto& e : fs::directory_iterator(dir()))
    names_after.push_back(e.path().filename());
  // Directory iteration has no defined order, so both lists are sorted. Equality then also rules
  // out temporary or backup files left beside the container.
  std::sort(names_before.begin(), names_before.end());
  std::sort(names_after.begin(), names_after.end());
  EXPECT_EQ(names_after, names_before);

  // The new vault takes changes, and only its password opens it.
  ASSERT_TRUE(fresh->store_key_directory_backup(id_, std::vector<uint8_t>{4}));
  EXPECT_EQ(open_failure("old pw"), ErrorKind::InvalidKey);
  // The count is 1 for the backup stored just now; the one from before the replacement is gone.
  EXPECT_EQ(open("new pw").key_directory_backup_count().value(), 1u);
}

TEST_F(VaultLifecycleTest, ReplacingWhereThereIsNoVaultCreatesOne) {
  // Neither this directory nor its parent exists, so replacing has to do all the work of a first
  // creation.
  env_.set("TARNEL_VAULT_DIR", scratch_ / "new/vault");
  auto fresh = VaultDirectory::replace_default(secret("pw"), env_);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->dir(), scratch_ / "new/vault");
  EXPECT_EQ(mode_of(scratch_ / "new/vault"), 0700u);
  EXPECT_TRUE(VaultDirectory::open_or_create(scratch_ / "new/vault", secret("pw")));
}

TEST_F(VaultLifecycleTest, APasswordChangeKeepsEveryRecordAndOnlyTheNewPasswordOpens) {
  const auto before = filled_vault();
  ASSERT_TRUE(change("old pw", "new pw"));
  EXPECT_EQ(open_failure("old pw"), ErrorKind::InvalidKey);
  auto v = open("new pw");
  // Compares the whole snapshot, so a lost, altered or added file or variable would show.
  EXPECT_EQ(snapshot(v.tarnel()), before);
  // A slot kept for the old password beside the new one would make this 2.
  EXPECT_EQ(v.tarnel().list_key_slots().size(), 1u);
  EXPECT_EQ(mode_of(container()), 0600u);
  // The handle's vault still takes changes under the new password.
  ASSERT_TRUE(v.store_key_directory_backup(id_, std::vector<uint8_t>{9}));
}

TEST_F(VaultLifecycleTest, AFailedPasswordChangeChangesNothing) {
  filled_vault();
  const auto bytes = file_bytes(container());
  // The current password is wrong, so the change must stop before anything is written.
  auto wrong = change("not it", "new pw");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidKey);
  EXPECT_EQ(file_bytes(container()), bytes);

  const std::string elsewhere = scratch_ / "none/vault";
  auto none = VaultDirectory::change_password(elsewhere, secret("a"), secret("b"), keychain_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::VaultUnavailable);
  EXPECT_EQ(none.error().text(), "local vault is not initialized; run `tarnel vault init` first");
  // Not even the parent directory is made: unlike opening, changing a password does not create a
  // vault.
  EXPECT_FALSE(fs::exists(scratch_ / "none"));
}

TEST_F(VaultLifecycleTest, AVaultWithoutAStructureVersionHasItsPasswordChanged) {
  {
    auto v = open("old pw");
    // Removes the version through an open handle, leaving a vault that its password still unlocks
    // but that ordinary opening refuses.
    ASSERT_TRUE(v.delete_record_if_exists(vault_structure_version_record_path()));
  }
  ASSERT_TRUE(change("old pw", "new pw"));
  auto probed = VaultDirectory::probe_structure_version(dir(), secret("new pw"));
  ASSERT_FALSE(probed);
  // NotFound rather than InvalidKey shows that the new password unlocked the container and that
  // only the record is absent.
  EXPECT_EQ(probed.error().kind(), ErrorKind::NotFound);
  // The password change does not repair the vault: opening it is still refused for want of a
  // version.
  EXPECT_EQ(open_failure("new pw"), ErrorKind::Configuration);
}

TEST_F(VaultLifecycleTest, TheKeychainItemFollowsAPasswordChangeOfTheDefaultVault) {
  struct Case {
    const char* name;
    bool item_before;
    bool default_vault;
    bool store_fails;
    // The item after the change; empty for none.
    const char* item_after;
  };
  const Case cases[] = {
      {"an item of the default vault takes the new password", true, true, false, "new pw"},
      {"no item: none is made", false, true, false, ""},
      {"another vault's change leaves the item alone", true, false, false, "old pw"},
      {"a failing store leaves the change in force", true, true, true, "old pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    store_.items.clear();
    store_.failing.reset();
    { auto v = open("old pw"); }
    // Set after the vault is made, because working out the account name needs the directory to
    // exist.
    if (c.item_before) store_.items[item()] = "old pw";
    // With the variable pointing elsewhere, dir() is no longer the default vault, so the change
    // made by path must not touch its item.
    if (!c.default_vault) env_.set("TARNEL_VAULT_DIR", scratch_ / "other");
    if (c.store_fails) store_.failing = "the keyring is locked";
    const Status changed = c.default_vault
                               ? VaultDirectory::change_default_password(
                                     secret("old pw"), secret("new pw"), env_, keychain_)
                               : change("old pw", "new pw");
    // Holds for the failing store too: trouble with the item does not turn a completed password
    // change into an error.
    ASSERT_TRUE(changed) << changed.error().message();
    // Restored for the next case, where the default vault has to be dir() again.
    env_.set("TARNEL_VAULT_DIR", dir());
    store_.failing.reset();
    // Asks contains() first, so that a missing item reads as empty text and is not added by the
    // lookup.
    const std::string after = store_.items.contains(item()) ? store_.items[item()] : "";
    EXPECT_EQ(after, c.item_after);
    // Checked in all four cases: whatever became of the item, the vault's own password has
    // changed.
    EXPECT_EQ(open_failure("old pw"), ErrorKind::InvalidKey);
  }
}

}  // namespace
}  // namespace tarnel::vault
