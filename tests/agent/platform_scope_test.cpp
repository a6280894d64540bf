// Switching the auto-open scope off against an agent started from this test binary: the
// default vault's unlock key and owner signing key leave the agent, other entries stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/agent_test_support.h"
#include "support/fake_secret_store.h"
#include "vault_api/agent_client.h"
#include "vault_api/platform_secret_store.h"

namespace tarnel::vault {
namespace {

namespace fs = std::filesystem;
using tarnel::testing::FakeSecretStore;
using testing::secret;

class PlatformScopeWithAgent : public testing::PrivateAgentTest {
 protected:
  void SetUp() override {
    PrivateAgentTest::SetUp();
    fs::create_directories(scratch_ / "vault");
    // The vault named through a link: its entries are named by the canonical path.
    fs::create_directory_symlink(scratch_ / "vault", scratch_ / "link");
    set("TARNEL_VAULT_DIR", scratch_ / "link/");
    ASSERT_TRUE(agent_.ensure_agent());
  }
  bool cached(const std::string& name) const {
    auto got = agent_.get_named(name);
    EXPECT_TRUE(got) << got.error().text;
    return got && got->has_value();
  }

  AgentTransport agent_;
};

TEST_F(PlatformScopeWithAgent, SwitchingOffForgetsTheDefaultVaultsEntriesAndDeletesItsPassword) {
  const std::string path = fs::canonical(scratch_ / "vault").string() + "/local-vault.tnlx";
  const std::string unlock = "vault-unlock:" + path;
  const std::string owner = "owner-signing:" + path + std::string(1, '\0') + "default";
  const std::string other_vault = "vault-unlock:/elsewhere/local-vault.tnlx";
  const std::string other_owner = "owner-signing:" + path + std::string(1, '\0') + "work";
  for (const std::string& name : {unlock, owner, other_vault, other_owner}) {
    ASSERT_TRUE(agent_.put_named(name, secret("k"), std::nullopt, std::nullopt));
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
  ASSERT_TRUE(agent_.put_named(unlock, secret("k"), std::nullopt, std::nullopt));
  ASSERT_TRUE(store.set_auto_open_scope(AutoOpenScope::Vault));
  EXPECT_TRUE(cached(unlock));
  EXPECT_FALSE(cached(owner));
}

}  // namespace
}  // namespace tarnel::vault
