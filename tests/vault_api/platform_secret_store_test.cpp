// The vault password in the platform secret store and the switch of the auto-open scope, over
// a store in memory.
#include "vault_api/platform_secret_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent_test_support.h"
#include "support/fake_platform.h"
#include "support/fake_secret_store.h"

namespace tarnel::vault {
namespace {

namespace fs = std::filesystem;
using model::ErrorKind;
using page_api::SecureString;
using page_api::SecureVec;
using tarnel::testing::FakeEnvironment;
using tarnel::testing::FakeSecretStore;
using testing::read_text;
using testing::ScratchDirectory;
using testing::write_text;

SecureString secret(std::string_view text) {
  auto bytes = SecureVec::try_from_slice(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return SecureString(std::move(*bytes));
}

std::string text_of(const Result<std::optional<SecureString>>& password) {
  if (!password) return "<" + password.error().message() + ">";
  if (!*password) return "<none>";
  std::string text;
  (void)(*password)->with_text([&](std::string_view t) { text = t; });
  return text;
}

template <class T>
Status status_of(const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

class PlatformSecretStoreTest : public ::testing::Test {
 protected:
  PlatformSecretStoreTest() {
    fs::create_directories(dir());
    env_.set("TARNEL_VAULT_DIR", dir());
    // No agent runs there: forgetting its entries finds nothing to ask.
    env_.set("TARNEL_SESSION_AGENT_DIR", scratch_ / "agent");
  }
  std::string dir() const { return scratch_ / "vault"; }
  std::string container() const { return fs::canonical(dir()).string() + "/local-vault.tnlx"; }
  std::string marker() const { return dir() + "/.platform-secret-store-disabled"; }
  std::string scope_file() const { return dir() + "/.auto-open-scope"; }
  const std::string& stored() { return fake_.items[{"org.tarnel.vault", container()}]; }
  bool has_item() const { return fake_.items.contains({"org.tarnel.vault", container()}); }

  ScratchDirectory scratch_;
  FakeEnvironment env_;
  FakeSecretStore fake_;
  PlatformSecretStore store_{fake_, env_};
};

TEST_F(PlatformSecretStoreTest, ThePasswordIsStoredReadReplacedAndForgotten) {
  EXPECT_EQ(text_of(store_.get_platform_vault_password()), "<none>");
  ASSERT_TRUE(store_.put_platform_vault_password(secret("first")));
  EXPECT_EQ(stored(), "first");
  EXPECT_EQ(text_of(store_.get_platform_vault_password()), "first");
  ASSERT_TRUE(store_.put_platform_vault_password(secret("second")));
  EXPECT_EQ(text_of(store_.get_platform_vault_password()), "second");
  EXPECT_EQ(fake_.items.size(), 1u);
  ASSERT_TRUE(store_.forget_platform_vault_password());
  EXPECT_FALSE(has_item());
  EXPECT_EQ(text_of(store_.get_platform_vault_password()), "<none>");
  // No item to forget is no failure either.
  EXPECT_TRUE(store_.forget_platform_vault_password());
}

TEST_F(PlatformSecretStoreTest, WithTheScopeOffTheStoreIsNeverAskedExceptToForget) {
  fake_.items[{"org.tarnel.vault", container()}] = "kept from before";
  write_text(marker(), "disabled\n");
  EXPECT_EQ(text_of(store_.get_platform_vault_password()), "<none>");
  EXPECT_TRUE(store_.put_platform_vault_password(secret("not stored")));
  EXPECT_EQ(fake_.calls(), 0);
  EXPECT_EQ(stored(), "kept from before");
  // The variable decides alone, the same way.
  fs::remove(marker());
  env_.set("TARNEL_PLATFORM_SECRET_STORE", " Disabled ");
  EXPECT_EQ(text_of(store_.get_platform_vault_password()), "<none>");
  EXPECT_EQ(fake_.calls(), 0);
  ASSERT_TRUE(store_.forget_platform_vault_password());
  EXPECT_FALSE(has_item());
}

TEST_F(PlatformSecretStoreTest, DisablingDeletesThePasswordAndEnablingDoesNotBringItBack) {
  ASSERT_TRUE(store_.put_platform_vault_password(secret("pw")));
  ASSERT_TRUE(store_.disable_platform_secret_store());
  EXPECT_FALSE(has_item());
  EXPECT_EQ(read_text(marker()), "disabled\n");
  EXPECT_EQ(read_text(scope_file()), "off\n");
  EXPECT_EQ(store_.platform_secret_store_disabled(), true);

  ASSERT_TRUE(store_.enable_platform_secret_store());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(read_text(scope_file()), "vault\n");
  EXPECT_EQ(store_.platform_secret_store_disabled(), false);
  EXPECT_EQ(text_of(store_.get_platform_vault_password()), "<none>");

  ASSERT_TRUE(store_.set_auto_open_scope(AutoOpenScope::Tarnels));
  EXPECT_EQ(read_text(scope_file()), "tarnels\n");
  EXPECT_EQ(store_.platform_secret_store_disabled(), false);
}

TEST_F(PlatformSecretStoreTest, SwitchingOffSucceedsWhenTheStoreCannotForget) {
  for (bool reachable : {false, true}) {
    fake_.reachable = reachable;
    fake_.failing = reachable ? std::optional<std::string>("locked") : std::nullopt;
    fs::remove(marker());
    ASSERT_TRUE(store_.disable_platform_secret_store()) << reachable;
    EXPECT_TRUE(fs::exists(marker()));
  }
  // A scope file that cannot be written is the switch's error; the password is gone already.
  fake_.reachable = true;
  fake_.failing.reset();
  ASSERT_TRUE(store_.enable_platform_secret_store());
  ASSERT_TRUE(store_.put_platform_vault_password(secret("pw")));
  fs::remove(scope_file());
  fs::create_directory(scope_file());
  fs::create_directory(scope_file() + "/inside");
  auto off = store_.disable_platform_secret_store();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(has_item());
}

TEST_F(PlatformSecretStoreTest, StoreFailuresAreUnavailableWithTheStoresText) {
  fake_.reachable = false;
  const std::string unreachable = "vault unavailable: platform secret store is unavailable: ";
  EXPECT_EQ(text_of(store_.get_platform_vault_password()), "<" + unreachable + "no store here>");
  auto put = store_.put_platform_vault_password(secret("pw"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), ErrorKind::VaultUnavailable);
  EXPECT_EQ(put.error().text(), "platform secret store is unavailable: no store here");
  fake_.reachable = true;
  fake_.failing = "the collection is locked";
  for (const Status& failed :
       {store_.put_platform_vault_password(secret("pw")), store_.forget_platform_vault_password(),
        status_of(store_.get_platform_vault_password())}) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::VaultUnavailable);
    EXPECT_EQ(failed.error().text(),
              "platform secret store is unavailable: the collection is locked");
  }
}

TEST_F(PlatformSecretStoreTest, APasswordThatIsNotUtf8IsRefusedBeforeAnythingIsStored) {
  for (bool off : {false, true}) {
    if (off) write_text(marker(), "disabled\n");
    auto put = store_.put_platform_vault_password(secret("p\xff\xfe"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(put.error().text(), "password must be UTF-8 text");
    EXPECT_EQ(fake_.calls(), 0);
  }
}

TEST_F(PlatformSecretStoreTest, AStoredPasswordThatIsNotUtf8IsInvalidKeyMaterial) {
  fake_.items[{"org.tarnel.vault", container()}] = "\xc3(";
  auto got = store_.get_platform_vault_password();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::InvalidKeyMaterial);
}

TEST_F(PlatformSecretStoreTest, ABrokenScopeFileFailsEverythingButForgetting) {
  ASSERT_TRUE(store_.put_platform_vault_password(secret("pw")));
  write_text(scope_file(), "Vault\n");
  const std::string text = "auto-open scope must be off, vault, or tarnels, got Vault";
  EXPECT_EQ(store_.get_platform_vault_password().error().text(), text);
  EXPECT_EQ(store_.put_platform_vault_password(secret("pw")).error().text(), text);
  EXPECT_EQ(store_.platform_secret_store_disabled().error().text(), text);
  EXPECT_EQ(store_.platform_secret_store_status().error().text(), text);
  EXPECT_TRUE(store_.forget_platform_vault_password());
  EXPECT_FALSE(has_item());
}

TEST_F(PlatformSecretStoreTest, TheStatusNamesTheCanonicalContainerAndTheScope) {
  // The vault reached through a link and through a relative name is the same item.
  fs::create_directory_symlink(dir(), scratch_ / "link");
  env_.set("TARNEL_VAULT_DIR", scratch_ / "link/");
  auto status = store_.platform_secret_store_status();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->item_name, container());
  EXPECT_EQ(status->backend, "Fake Store");
  EXPECT_TRUE(status->available);
  EXPECT_FALSE(status->disabled);
  EXPECT_EQ(status->scope, AutoOpenScope::Vault);

  const fs::path before = fs::current_path();
  fs::current_path(scratch_.path());
  env_.set("TARNEL_VAULT_DIR", "link");
  auto relative = store_.vault_item_name();
  fs::current_path(before);
  EXPECT_EQ(relative, container());

  // A vault directory that does not exist yet has its name too.
  env_.set("TARNEL_VAULT_DIR", scratch_ / "link/new/../later");
  EXPECT_EQ(store_.vault_item_name(), fs::canonical(dir()).string() + "/later/local-vault.tnlx");

  env_.set("TARNEL_VAULT_DIR", dir());
  env_.set("TARNEL_PLATFORM_SECRET_STORE", "off");
  fake_.reachable = false;
  status = store_.platform_secret_store_status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->available);
  EXPECT_TRUE(status->disabled);
  EXPECT_EQ(status->scope, AutoOpenScope::Off);
}

}  // namespace
}  // namespace tarnel::vault
