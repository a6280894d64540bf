// Switching the auto-open scope off against an agent started from this test binary: the
// default vault's unlock key and owner signing key leave the agent, other entries stay.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/agent_test_support.h"
#include "support/fake_secret_store.h"
#include "support/logind_mock.h"
#include "vault_api/agent_client.h"
#include "vault_api/agent_test_support.h"
#include "vault_api/platform_secret_store.h"

namespace tarnel::vault {
namespace {

namespace fs = std::filesystem;
using page_api::SecureVec;
using tarnel::testing::eventually;
using tarnel::testing::FakeSecretStore;
using testing::ScratchDirectory;

SecureVec key(std::string_view text) {
  return std::move(*SecureVec::try_from_slice(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

class PlatformScopeWithAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_ / "vault");
    set("TARNEL_SESSION_AGENT_DIR", scratch_ / "agent");
    set("TARNEL_SESSION_AGENT_LOG", scratch_ / "agent.log");
    set("TARNEL_AGENT_CONFIG", scratch_ / "no-config.toml");
    set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (scratch_ / "no-bus"));
    // The vault named through a link: its entries are named by the canonical path.
    fs::create_directory_symlink(scratch_ / "vault", scratch_ / "link");
    set("TARNEL_VAULT_DIR", scratch_ / "link/");
    ASSERT_TRUE(agent_.ensure_agent());
  }
  void TearDown() override {
    (void)agent_.stop();
    EXPECT_TRUE(eventually([&] { return !agent_.existing_agent_is_reachable().value_or(false); }));
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  void set(const std::string& name, const std::string& value) { variables_.set(name, value); }
  bool cached(const std::string& name) const {
    auto got = agent_.get_named(name);
    EXPECT_TRUE(got) << got.error().text;
    return got && got->has_value();
  }

  testing::ProcessVariables variables_;
  ScratchDirectory scratch_;
  AgentTransport agent_;
};

TEST_F(PlatformScopeWithAgent, SwitchingOffForgetsTheDefaultVaultsEntriesAndDeletesItsPassword) {
  const std::string path = fs::canonical(scratch_ / "vault").string() + "/local-vault.tnlx";
  const std::string unlock = "vault-unlock:" + path;
  const std::string owner = "owner-signing:" + path + std::string(1, '\0') + "default";
  const std::string other_vault = "vault-unlock:/elsewhere/local-vault.tnlx";
  const std::string other_owner = "owner-signing:" + path + std::string(1, '\0') + "work";
  for (const std::string& name : {unlock, owner, other_vault, other_owner}) {
    ASSERT_TRUE(agent_.put_named(name, key("k"), std::nullopt, std::nullopt));
  }
  FakeSecretStore fake;
  fake.items[{"org.tarnel.vault", path}] = "pw";
  const PlatformSecretStore store(fake);

  ASSERT_TRUE(store.set_auto_open_scope(AutoOpenScope::Off));
  EXPECT_FALSE(cached(unlock));
  EXPECT_FALSE(cached(owner));
  EXPECT_TRUE(cached(other_vault));
  EXPECT_TRUE(cached(other_owner));
  EXPECT_TRUE(fake.items.empty());

  // Switching back brings nothing back, and switching to vault forgets nothing.
  ASSERT_TRUE(agent_.put_named(unlock, key("k"), std::nullopt, std::nullopt));
  ASSERT_TRUE(store.set_auto_open_scope(AutoOpenScope::Vault));
  EXPECT_TRUE(cached(unlock));
  EXPECT_FALSE(cached(owner));
}

}  // namespace
}  // namespace tarnel::vault
