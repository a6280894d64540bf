// The agent client services against agents started from this test binary: the content-key
// store, the vault's keys under the auto-open scope, and secret-activity guards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "agent/agent_test_support.h"
#include "vault_api/agent_client_services.h"
#include "vault_api/agent_entry_names.h"
#include "vault_api/auto_open_scope.h"

namespace tarnel::vault {
namespace {

using testing::id_of;
using testing::live_agents;
using testing::read_text;
using testing::secret;
using testing::text_of;
using testing::write_text;

// Goes on one byte after the last match, so overlapping matches count too: "aaa" holds "aa" twice.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// Adds a vault directory to the private agent directory of the base fixture. The names of cached
// vault keys contain the vault's path, so the tests need one they know exactly.
class AgentClientServices : public testing::PrivateAgentTest {
 protected:
  void SetUp() override {
    PrivateAgentTest::SetUp();
    std::filesystem::create_directory(scratch_ / "vault");
    // The directory is made first because canonical fails on a missing path. The resolved form is
    // kept so that expected names match even where the scratch directory is reached through a
    // link.
    vault_dir_ = std::filesystem::canonical(scratch_ / "vault");
    vault_path_ = vault_dir_ + "/local-vault.tnlx";
    set("TARNEL_VAULT_DIR", vault_dir_);
    set("TARNEL_PLATFORM_SECRET_STORE", std::nullopt);
  }

  void scope_off() { set("TARNEL_PLATFORM_SECRET_STORE", "off"); }
  // With the variable gone, the scope file in the vault directory can decide.
  void scope_on() { set("TARNEL_PLATFORM_SECRET_STORE", std::nullopt); }

  // Names and paths; each entry must tell its time left, which the real clock moves on.
  std::vector<CachedTarnel> listed() const {
    auto entries = client_.list();
    EXPECT_TRUE(entries) << entries.error().text;
    if (!entries) return {};
    // The time left is checked and then cleared, so that tests can compare whole entries with
    // fixed expectations.
    for (CachedTarnel& entry : *entries) {
      EXPECT_GT(entry.ms_left.value_or(0), 0u) << entry.name;
      entry.ms_left.reset();
    }
    return std::move(*entries);
  }

  std::string vault_dir_;
  std::string vault_path_;
  // Built before SetUp runs, while the tests change the variables later and expect its next call
  // to follow them.
  AgentClient client_;
};

// Looking up and forgetting without an agent are successes that find nothing, and they must not
// start one. The first put does.
TEST_F(AgentClientServices, ContentKeysAreFoundOnlyInARunningAgentAndAPutStartsOne) {
  auto got = client_.get_content_key(id_of(1));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(client_.forget_content_key(id_of(1)));
  EXPECT_TRUE(client_.forget_all_content_keys());
  EXPECT_FALSE(client_.is_running());
  EXPECT_TRUE(live_agents().empty());

  ASSERT_TRUE(client_.put_content_key_for_path(id_of(1), secret("content key"), "/t/a.tnlx"));
  EXPECT_TRUE(client_.is_running());
  got = client_.get_content_key(id_of(1));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(text_of(**got), "content key");
  // A path that is not UTF-8 travels with U+FFFD in place of the bad byte.
  ASSERT_TRUE(client_.put_content_key_for_path_with_ttl(id_of(2), secret("k2"), "/t/\xff.tnlx", 5));
  EXPECT_EQ(listed(), (std::vector<CachedTarnel>{
                          {id_of(1).to_string(), "/t/a.tnlx", std::nullopt},
                          {id_of(2).to_string(), "/t/\xEF\xBF\xBD.tnlx", std::nullopt}}));

  ASSERT_TRUE(client_.forget_content_key(id_of(1)));
  got = client_.get_content_key(id_of(1));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// A time to live of 0 is what the agent refuses here. The second check shows that the error's kind
// is not in the text: a timeout also reads "io error: " and then its own message.
TEST_F(AgentClientServices, ARefusedPutIsAnIoErrorWithTheTransportText) {
  EXPECT_EQ(client_.put_content_key_for_path_with_ttl(id_of(1), secret("k"), "/t/a.tnlx", 0),
            std::unexpected(Error::io("agent rejected request: invalid request")));
  EXPECT_EQ(
      io_to_core(IoError{IoErrorKind::TimedOut, "tarnel session agent did not start"}).message(),
      "io error: tarnel session agent did not start");
}

// A put that the scope forbids still reports success, so what it did can be told only from the
// absent agent and, once one runs, from the empty listing.
TEST_F(AgentClientServices, WithTheScopeOffTheStoreCachesNothingAndStartsNoAgent) {
  scope_off();
  ASSERT_TRUE(client_.put_content_key_for_path(id_of(1), secret("k"), "/t/a.tnlx"));
  ASSERT_TRUE(client_.put_content_key_for_path_with_ttl(id_of(2), secret("k"), "/t/b.tnlx", 60));
  EXPECT_FALSE(client_.is_running());
  EXPECT_TRUE(live_agents().empty());

  // With an agent running, nothing reaches it either.
  ASSERT_TRUE(client_.start());
  ASSERT_TRUE(client_.put_content_key_for_path(id_of(1), secret("k"), "/t/a.tnlx"));
  EXPECT_TRUE(listed().empty());
  // A scope file that cannot be read counts as Off.
  scope_on();
  // Written after the variable is gone: with "off" still set, an empty listing would say nothing
  // about the file.
  write_text(std::filesystem::path(vault_dir_) / kAutoOpenScopeFileName, "Vault\n");
  ASSERT_TRUE(client_.put_content_key_for_path(id_of(1), secret("k"), "/t/a.tnlx"));
  EXPECT_TRUE(listed().empty());
}

TEST_F(AgentClientServices, TheVaultKeysAreCachedUnderTheCanonicalVaultPath) {
  auto pair = keys::OwnerSigningKeyPair::generate();
  ASSERT_TRUE(pair);
  // The put takes the pair by move, so a clone goes to the agent and the original stays here to
  // compare public keys with.
  auto copy = pair->try_clone();
  ASSERT_TRUE(copy);
  ASSERT_TRUE(client_.start());
  // Spelled through ".." on purpose: the entries must still be named by the canonical path, so
  // that the lookups by vault_path_ below find them.
  const std::string spelled = vault_dir_ + "/../vault/local-vault.tnlx";
  ASSERT_TRUE(client_.put_vault_unlock_key(spelled, *page_api::SecureString::try_from_slice("pw"),
                                           std::nullopt));
  ASSERT_TRUE(client_.put_owner_signing_key(spelled, "default", std::move(*copy), 60));

  // A NUL stands between the path and the owner's name. It is added as a string of its own because
  // a NUL inside a literal would end the text there.
  EXPECT_EQ(listed(),
            (std::vector<CachedTarnel>{
                {"owner-signing:" + vault_path_ + std::string(1, '\0') + "default", {}, {}},
                {"vault-unlock:" + vault_path_, {}, {}}}));
  auto unlock = client_.get_vault_unlock_key(vault_path_);
  ASSERT_TRUE(unlock && *unlock);
  EXPECT_EQ(text_of(**unlock), "pw");
  auto owner = client_.get_owner_signing_key(vault_path_, "default");
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->public_key().to_bytes(), pair->public_key().to_bytes());
  // The owner's name is part of the entry's name, so another owner of the same vault is a miss and
  // not an error.
  owner = client_.get_owner_signing_key(vault_path_, "work");
  ASSERT_TRUE(owner);
  EXPECT_FALSE(*owner);

  // ForgetAll takes the vault's keys too.
  ASSERT_TRUE(client_.forget_all_content_keys());
  EXPECT_TRUE(listed().empty());
}

// The key is cached while the scope still allows it. Switching the scope off afterwards must hide
// it from the lookup, which answers with a miss.
TEST_F(AgentClientServices, WithTheScopeOffTheVaultKeysAreNotFetchedEvenWhenCached) {
  ASSERT_TRUE(client_.start());
  ASSERT_TRUE(
      client_.put_vault_unlock_key(vault_path_, *page_api::SecureString::try_from_slice("pw"), 60));
  scope_off();
  auto unlock = client_.get_vault_unlock_key(vault_path_);
  ASSERT_TRUE(unlock);
  EXPECT_FALSE(*unlock);
  // Forgetting is not the scope's: it still reaches the agent.
  ASSERT_TRUE(client_.forget_vault_unlock_key(vault_path_));
  EXPECT_TRUE(listed().empty());
}

TEST_F(AgentClientServices, ACachedOwnerRecordThatDoesNotDecodeIsInvalidDataAndStays) {
  ASSERT_TRUE(client_.start());
  const std::string name = owner_signing_entry_name(vault_path_, "default");
  // Goes past the typed client straight to the transport, which takes any bytes, under the very
  // name the typed lookup will ask for. The agent was started first because a named put does not
  // start one.
  ASSERT_TRUE(AgentTransport().put_named(name, secret("not a key record"), std::nullopt, 60));
  auto owner = client_.get_owner_signing_key(vault_path_, "default");
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().kind, IoErrorKind::InvalidData);
  EXPECT_FALSE(owner.error().text.empty());
  // The failed lookup does not forget the entry; it is still listed.
  EXPECT_EQ(listed().size(), 1u);
}

// Two registrations must lead to exactly two unregistrations. "variables" ends at second.end(),
// since the move left first with nothing to end and the repeated end does nothing. "form" ends
// when third is assigned over.
TEST_F(AgentClientServices, AGuardUnregistersOnceHoweverOftenItIsEndedOrMoved) {
  const std::string pid = std::to_string(::getpid());
  {
    SecretActivityGuard first = client_.begin_secret_activity(SecretActivityKind::Variables);
    ASSERT_TRUE(first.registered());
    EXPECT_EQ(first.pid(), static_cast<uint32_t>(::getpid()));
    EXPECT_NE(first.token(), 0u);
    SecretActivityGuard second = std::move(first);
    EXPECT_FALSE(first.registered());
    first.end();
    second.end();
    second.end();
    SecretActivityGuard third = client_.begin_secret_activity(SecretActivityKind::Form);
    third = std::move(second);  // ends third; second was ended already
  }
  // Read after the inner block, so that the destructors of all three guards have run and anything
  // they sent would be in the log.
  const std::string log = read_text(log_);
  EXPECT_EQ(occurrences(log, "secret activity registered pid=" + pid), 2u);
  EXPECT_EQ(occurrences(log, "secret activity unregistered pid=" + pid + " kind=variables"), 1u);
  EXPECT_EQ(occurrences(log, "secret activity unregistered pid=" + pid + " kind=form"), 1u);
  EXPECT_EQ(occurrences(log, "unregister missed"), 0u);
}

TEST_F(AgentClientServices, AFailedRegistrationGivesAGuardThatSendsNothing) {
  // The agent directory is a real one with private permissions, so the link in front of it is the
  // reason the registration fails.
  const std::string link = scratch_ / "agent-link";
  std::filesystem::create_directory(dir_);
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(dir_, link);
  set("TARNEL_SESSION_AGENT_DIR", link);
  SecretActivityGuard guard = client_.begin_secret_activity(SecretActivityKind::Open);
  EXPECT_FALSE(guard.registered());
  set("TARNEL_SESSION_AGENT_DIR", dir_);
  // The variable points at the usable directory again by now. A guard that still sent something
  // would no longer be held back by the link.
  guard.end();
  EXPECT_TRUE(live_agents().empty());
}

}  // namespace
}  // namespace tarnel::vault
