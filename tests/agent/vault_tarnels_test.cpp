// Vault-aware opening and creation against a real session agent and a vault in a scratch
// directory: where the default owner signing key comes from (the platform secret store played
// by a fake), the fallback on the vault's key-directory copies, the read-only mark of a
// contact's unlock on every way back in, and caching that fails without failing anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "crypto/hex.h"
#include "support/fake_secret_store.h"
#include "support/logind_mock.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/model/tarnel_path.h"
#include "vault_api/agent_client_services.h"
#include "vault_api/agent_entry_names.h"
#include "vault_api/vault.h"
#include "vault_api/vault_directory.h"

namespace tarnel::vault {
namespace {

using engine::Tarnel;
using engine::TarnelOpen;
using engine::TarnelProtection;
using keys::ContactKeyPair;
using keys::OwnerSigningKeyPair;
using page_api::SecureString;

constexpr std::string_view kVaultPassword = "vault password";
constexpr std::string_view kContactReadOnly =
    "invalid operation: contact-opened tarnels are read-only; copy the tarnel before editing";

SecureString pw(std::string_view text) {
  return SecureString::try_from_slice(text).value();
}

std::string private_hex(const OwnerSigningKeyPair& key) {
  return key.private_key_record()
      .value()
      .with_bytes([](std::span<const uint8_t> b) { return crypto::hex::encode_hex(b); })
      .value();
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Rebuilt from the private record because an open takes its pair over, and the read-only test
// presents the same pair more than once.
ContactKeyPair copy_of(const ContactKeyPair& pair) {
  return ContactKeyPair::from_private_key_record(pair.private_key_record().value()).value();
}

model::TarnelPath tpath(std::string_view text) {
  return model::TarnelPath::from_api(text, false).value();
}

// Gives each test a vault of its own in the scratch directory and a fake keychain. A test arranges
// variables, agent entries and keychain passwords, which found() and vault() then look through;
// vault_key_ is the answer when the search reaches the vault's own "default" key.
class VaultTarnels : public testing::PrivateAgentTest {
 protected:
  void SetUp() override {
    PrivateAgentTest::SetUp();
    vault_dir_ = scratch_ / "vault";
    set("TARNEL_VAULT_DIR", vault_dir_);
    set("TARNEL_PLATFORM_SECRET_STORE", std::nullopt);
    set("TARNEL_VAULT_PASSWORD", std::nullopt);
    set("TARNEL_LOCK_TIMEOUT_MS", "200");
    auto v = VaultDirectory::open_or_create(vault_dir_, pw(kVaultPassword));
    ASSERT_TRUE(v) << v.error().message();
    container_ = v->container_path();
    // v ends with SetUp, so only the path and the hex text of the key stay; a test that needs the
    // vault itself opens it again.
    vault_key_ = private_hex(v->load_owner_signing_key_existing("default").value());
  }

  // Holds addresses of this fixture's members, so the result must not outlive it. The environment
  // is the process's own, which is why a change made with set() counts at the next search.
  OwnerKeySources sources() const {
    return {&platform::process_environment(), &agent_, &keychain_};
  }
  Vault<AgentClient> vault() const { return Vault<AgentClient>(agent_, sources()); }

  // The key the search finds, as hex; "" for none, "error: ..." for an error.
  std::string found() const {
    auto key = default_owner_signing_key(sources());
    if (!key) return "error: " + key.error().message();
    return *key ? private_hex(**key) : "";
  }

  // Looks at the listed names instead of fetching a key, so a test can tell which kind of entry
  // was cached. A listing that fails counts as not having the entry.
  bool agent_has(const std::string& name) const {
    auto listed = AgentTransport().list();
    if (!listed) return false;
    for (const auto& entry : *listed) {
      if (entry.name == name) return true;
    }
    return false;
  }

  std::string path(std::string_view name) const { return scratch_ / std::string(name); }

  std::string vault_dir_;
  std::string container_;
  std::string vault_key_;
  AgentClient agent_;
  tarnel::testing::FakeSecretStore fake_;
  // Built from fake_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  PlatformSecretStore keychain_{fake_};
};

TEST_F(VaultTarnels, TheDefaultSigningKeyComesFromTheFirstSourceThatHasItStaleOnesSkipped) {
  enum class Pw { None, Right, Stale };
  struct Case {
    const char* name;
    bool agent_key;  // the agent holds another key as the vault's "default"
    Pw keychain, agent_password, variable;
    bool found_vault_key;
    // Expected even when the keychain is empty, as in "the variable alone": the search asks it
    // before it gets to the variable. Only the case with an agent key ends the search earlier.
    bool keychain_read;
  };
  const Case cases[] = {
      {"the agent's key comes before every password", true, Pw::Right, Pw::Right, Pw::Right, false,
       false},
      {"the keychain's password alone", false, Pw::Right, Pw::None, Pw::None, true, true},
      {"a stale keychain password, then the agent's", false, Pw::Stale, Pw::Right, Pw::None, true,
       true},
      {"stale keychain and agent passwords, then the variable", false, Pw::Stale, Pw::Stale,
       Pw::Right, true, true},
      {"the variable alone", false, Pw::None, Pw::None, Pw::Right, true, true},
      {"only stale passwords find nothing", false, Pw::Stale, Pw::Stale, Pw::Stale, false, true},
  };
  const auto other = OwnerSigningKeyPair::generate().value();
  ASSERT_TRUE(agent_.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One agent serves the whole table, so each case has to start it empty. This must drop owner
    // and unlock entries too: the key put for the first case would otherwise be found in the
    // second.
    ASSERT_TRUE(agent_.forget_all_content_keys());
    fake_.items.clear();
    // The counter is never set back, so each case compares against this value. The first case puts
    // a password after it and expects no read, so putting must not count as one.
    const int reads = fake_.reads;
    auto text = [](Pw p) { return p == Pw::Right ? kVaultPassword : "stale password"; };
    if (c.agent_key) {
      ASSERT_TRUE(agent_.put_owner_signing_key(container_, "default", other.try_clone().value(),
                                               std::nullopt));
    }
    if (c.keychain != Pw::None) {
      ASSERT_TRUE(keychain_.put_platform_vault_password(pw(text(c.keychain))));
    }
    if (c.agent_password != Pw::None) {
      ASSERT_TRUE(agent_.put_vault_unlock_key(container_, pw(text(c.agent_password)), 60));
    }
    set("TARNEL_VAULT_PASSWORD",
        c.variable == Pw::None ? std::nullopt : std::optional<std::string>(text(c.variable)));

    const std::string key = found();
    if (c.agent_key) {
      EXPECT_EQ(key, private_hex(other));
    } else {
      EXPECT_EQ(key, c.found_vault_key ? vault_key_ : "");
    }
    EXPECT_EQ(fake_.reads > reads, c.keychain_read);
    // What was found through a password is cached with the password that worked; a stale agent
    // password is gone with the key it would have guarded.
    auto unlock = agent_.get_vault_unlock_key(container_);
    ASSERT_TRUE(unlock);
    if (!c.agent_key && c.found_vault_key) {
      ASSERT_TRUE(*unlock);
      // In the case with stale keychain and agent passwords the agent was given "stale password"
      // above; reading kVaultPassword here shows that the variable's password replaced it.
      EXPECT_EQ(testing::text_of(**unlock), kVaultPassword);
      EXPECT_TRUE(agent_has(owner_signing_entry_name(container_, "default")));
    }
    if (!c.agent_key && !c.found_vault_key) {
      EXPECT_FALSE(*unlock);
      EXPECT_FALSE(agent_has(owner_signing_entry_name(container_, "default")));
    }
  }
}

TEST_F(VaultTarnels, WithoutAVaultNoSourceIsAskedAndNoneIsMade) {
  set("TARNEL_VAULT_DIR", scratch_ / "no-vault");
  set("TARNEL_VAULT_PASSWORD", std::string(kVaultPassword));
  // Variable and keychain both hold the right password, so the missing directory is the one reason
  // for finding nothing, and the unchanged read count shows that the search stops before it asks.
  ASSERT_TRUE(keychain_.put_platform_vault_password(pw(kVaultPassword)));
  const int reads = fake_.reads;
  EXPECT_EQ(found(), "");
  EXPECT_EQ(fake_.reads, reads);
  auto created = vault().create_tarnel(path("t.tnlx"), TarnelProtection::password(pw("p")));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "vault unavailable: vault owner signing key is unavailable; open or initialize the "
            "vault first");
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "no-vault"));
  EXPECT_FALSE(std::filesystem::exists(path("t.tnlx")));
}

// A tarnel whose own key directory no longer opens with the old password (it was replaced),
// and a vault that kept a copy of the directory from before.
TEST_F(VaultTarnels, ATarnelOpensFromTheVaultsKeyDirectoryCopyOnlyWithTheVaultPassword) {
  const auto owner = OwnerSigningKeyPair::generate().value();
  const std::string p = path("fallback.tnlx");
  {
    auto t = Tarnel::create_file(p, TarnelProtection::password(pw("old")), owner);
    ASSERT_TRUE(t) << t.error().message();
    // Encoded while the slot for "old" still exists; this copy keeps that slot after the file
    // loses it at the end of the block.
    auto backup = file_format::encode_key_directory(t->key_slots(), t->tarnel_id(), 1, 0).value();
    auto v = VaultDirectory::open_or_create(vault_dir_, pw(kVaultPassword));
    ASSERT_TRUE(v->store_key_directory_backup(t->tarnel_id(), backup));
    // Committed after the copy was made and still expected through it below: the copy supplies
    // only the way to the content key, the content comes from the file.
    ASSERT_TRUE(
        t->add_file_with_permissions(tpath("/kept"), std::vector<uint8_t>{1, 2, 3}, 0600, false));
    ASSERT_TRUE(t->commit());
    // Reaches the file without another commit; the cases below already find "old" refused.
    ASSERT_TRUE(t->replace_password(pw("old"), pw("new")));
  }
  // The same text in each failing case: a fallback that does not work out must not change the
  // error of the direct open.
  const std::string direct = "open failed or payload authentication failed";
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> vault_dir;
    bool opens;
  };
  const Case cases[] = {
      {"no vault password: the direct error", std::nullopt, std::nullopt, false},
      {"a wrong vault password: the direct error", "wrong", std::nullopt, false},
      {"no vault there: the direct error, and none is made", std::string(kVaultPassword),
       scratch_ / "absent", false},
      {"the vault password opens the copy", std::string(kVaultPassword), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("TARNEL_VAULT_PASSWORD", c.variable);
    set("TARNEL_VAULT_DIR", c.vault_dir.value_or(vault_dir_));
    auto opened = vault().open_tarnel_with_signing_key(p, TarnelOpen::password(pw("old")), owner);
    EXPECT_EQ(bool(opened), c.opens);
    if (!opened) {
      EXPECT_EQ(opened.error().message(), direct);
      continue;
    }
    // Writable, with the content it had.
    auto kept = opened->get_file(tpath("/kept"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::vector<uint8_t>(kept->data(), kept->data() + kept->size()),
              (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(
        opened->add_file_with_permissions(tpath("/added"), std::vector<uint8_t>{4}, 0600, false));
    EXPECT_TRUE(opened->commit());
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "absent"));
  // The new password still opens the file itself.
  set("TARNEL_VAULT_PASSWORD", std::nullopt);
  // With the variable removed the vault's copy cannot help, so this shows that the commit made
  // through the copy left the file's own slot for "new" in place.
  EXPECT_TRUE(vault().open_tarnel_with_signing_key(p, TarnelOpen::password(pw("new")), owner));
}

// Every way a contact's key pair opens a tarnel gives a handle that writes nothing.
TEST_F(VaultTarnels, AContactsUnlockIsReadOnlyOnEveryWayInAndNoWriteReachesTheFile) {
  const auto owner = OwnerSigningKeyPair::generate().value();
  const auto pair = ContactKeyPair::generate().value();
  const std::string p = path("contact.tnlx");
  model::TarnelId id;
  {
    auto t =
        Tarnel::create_file(p, TarnelProtection::contact(std::nullopt, pair.public_key()), owner);
    ASSERT_TRUE(t) << t.error().message();
    id = t->tarnel_id();
    // The copy still holds the contact's slot, which the third way in needs after the file's own
    // slot is deleted.
    auto backup = file_format::encode_key_directory(t->key_slots(), id, 1, 0).value();
    auto v = VaultDirectory::open_or_create(vault_dir_, pw(kVaultPassword));
    ASSERT_TRUE(v->store_key_directory_backup(id, backup));
  }
  ASSERT_TRUE(agent_.start());
  // Takes the handle by value, so it is closed when the lambda returns and the next way in starts
  // with none open. An ASSERT that fails in here leaves only the lambda, not the test.
  auto try_every_write = [&](Tarnel t) {
    const auto before = file_bytes(p);
    ASSERT_TRUE(t.contact_opened());
    ASSERT_TRUE(t.add_file_with_permissions(tpath("/new"), std::vector<uint8_t>{9}, 0600, false));
    auto committed = t.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), kContactReadOnly);
    auto compacted = t.compact();
    ASSERT_FALSE(compacted);
    EXPECT_EQ(compacted.error().message(), kContactReadOnly);
    auto slot = t.add_password(pw("mine"));
    ASSERT_TRUE(slot);
    EXPECT_FALSE(t.commit());
    EXPECT_FALSE(t.delete_key(*slot));
    EXPECT_FALSE(t.replace_password(pw("mine"), pw("other")));
    EXPECT_EQ(file_bytes(p), before);
  };

  // Directly through the file's slot: its key is cached apart, as read-only.
  {
    auto t = vault().open_tarnel_with_signing_key(p, TarnelOpen::contact(copy_of(pair)), owner);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(agent_has(read_only_content_entry_name(id)));
    // Under the plain id the key would open writable, as the end of this test shows, so a
    // contact's key must not be cached there.
    EXPECT_FALSE(agent_has(id.to_string()));
    try_every_write(std::move(*t));
  }
  // Back in through the cached key.
  {
    // No pair is given here, so the read-only mark can come only from the entry the key was cached
    // under.
    auto t = vault().open_cached_with_signing_key(p, owner);
    ASSERT_TRUE(t) << t.error().message();
    try_every_write(std::move(*t));
  }
  // Through the vault's copy of the key directory, once the file's own slot no longer opens.
  {
    // Plays the owner: the read-only mark belongs to the entry and the handle, not to the key's
    // bytes, so the same key given directly opens for writing.
    auto writable = Tarnel::open_for_write(
        p, TarnelOpen::key(agent_.get_read_only_content_key(id).value().value()), owner);
    ASSERT_TRUE(writable);
    ASSERT_TRUE(writable->add_password(pw("owner")));
    // The password has to be in the file before slot 1, the contact's, goes, since it is the way
    // in used at the end. delete_key needs no commit, as the refused open below shows.
    ASSERT_TRUE(writable->commit());
    ASSERT_TRUE(writable->delete_key(1));
  }
  // Proves the direct way closed, so the open that follows can succeed only through the vault's
  // copy.
  ASSERT_FALSE(Tarnel::open_path_with_contact(p, pair));
  set("TARNEL_VAULT_PASSWORD", std::string(kVaultPassword));
  ASSERT_TRUE(agent_.forget_content_key(id));
  EXPECT_FALSE(agent_has(read_only_content_entry_name(id)));
  {
    auto t = vault().open_tarnel_with_signing_key(p, TarnelOpen::contact(copy_of(pair)), owner);
    ASSERT_TRUE(t) << t.error().message();
    try_every_write(std::move(*t));
  }
  // The id's own entry, cached by a password open, opens it writable.
  ASSERT_TRUE(vault().open_tarnel_with_signing_key(p, TarnelOpen::password(pw("owner")), owner));
  auto writable = vault().open_cached_with_signing_key(p, owner);
  ASSERT_TRUE(writable) << writable.error().message();
  EXPECT_FALSE(writable->contact_opened());
  // With nothing cached: the Part's text with the id.
  writable = std::unexpected(Error::invalid_input("dropped"));
  ASSERT_TRUE(agent_.forget_content_key(id));
  auto none = vault().open_cached_with_signing_key(p, owner);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "vault unavailable: no cached content key for tarnel " + id.to_string());
}

// An agent that cannot be started (its directory would lie below a regular file): every
// caching attempt fails, and nothing else does.
TEST_F(VaultTarnels, ACachingFailureFailsNoOpenAndNoCreate) {
  std::ofstream(scratch_ / "plain-file") << "x";
  set("TARNEL_SESSION_AGENT_DIR", scratch_ / "plain-file/agent");
  // Checks the setup: no directory can be made below a regular file, so if this put succeeded the
  // rest would prove nothing.
  ASSERT_FALSE(agent_.put_content_key_for_path(testing::id_of(1), testing::secret("k"), "/x"));
  const auto owner = OwnerSigningKeyPair::generate().value();
  const auto key = testing::secret("0123456789abcdef0123456789abcdef");
  set("TARNEL_VAULT_PASSWORD", std::string(kVaultPassword));

  auto by_key = vault().create_tarnel_with_signing_key(
      path("k.tnlx"), TarnelProtection::key(key.try_clone().value()), owner);
  ASSERT_TRUE(by_key) << by_key.error().message();
  // Ends the handle before the same file is opened again; the error put in its place is never
  // read.
  by_key = std::unexpected(Error::invalid_input("dropped"));
  EXPECT_TRUE(vault().open_tarnel_with_signing_key(
      path("k.tnlx"), TarnelOpen::key(key.try_clone().value()), owner));
  // No signing key is given, so it comes from the vault by way of TARNEL_VAULT_PASSWORD: the agent
  // is out of reach and the fake keychain is empty.
  auto by_password = vault().create_tarnel(path("p.tnlx"), TarnelProtection::password(pw("p")));
  ASSERT_TRUE(by_password) << by_password.error().message();
  by_password = std::unexpected(Error::invalid_input("dropped"));
  EXPECT_TRUE(vault().open_tarnel_with(path("p.tnlx"), TarnelOpen::password(pw("p"))));
  // Caching is all this one does: its failure is the call's.
  EXPECT_FALSE(vault().cache_tarnel_password_for_duration(path("p.tnlx"), pw("p"), 60));
}

}  // namespace
}  // namespace tarnel::vault
