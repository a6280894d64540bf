// The vault's profiles and a real session agent: the agent receives a profile's signing key
// when the vault hands one out, answers for it while it holds one, and is told to forget it
// when the key is rotated away or deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent_test_support.h"
#include "crypto/hex.h"
#include "tarnel_api/keys/contact_key.h"
#include "vault_api/agent_client_services.h"
#include "vault_api/vault_directory.h"

namespace tarnel::vault {
namespace {

std::string private_hex(const keys::OwnerSigningKeyPair& key) {
  return key.private_key_record()
      .value()
      .with_bytes([](std::span<const uint8_t> b) { return crypto::hex::encode_hex(b); })
      .value();
}

class VaultAgentKeys : public testing::PrivateAgentTest {
 protected:
  void SetUp() override {
    PrivateAgentTest::SetUp();
    set("TARNEL_VAULT_DIR", scratch_ / "vault");
    set("TARNEL_PLATFORM_SECRET_STORE", std::nullopt);
    auto v = VaultDirectory::open_or_create(scratch_ / "vault",
                                            page_api::SecureString::try_from_slice("pw").value());
    ASSERT_TRUE(v) << v.error().message();
    vault_.emplace(std::move(*v));
  }

  // The agent's copy of the owner's signing key, as hex; "" when it holds none.
  std::string held(std::string_view owner) const {
    auto key = client_.get_owner_signing_key(vault_->container_path(), owner);
    EXPECT_TRUE(key) << key.error().text;
    return key && *key ? private_hex(**key) : "";
  }

  std::optional<VaultDirectory> vault_;
  AgentClient client_;
};

TEST_F(VaultAgentKeys, TheAgentHoldsAProfilesCurrentSigningKeyUntilItIsRotatedOrDeleted) {
  ASSERT_TRUE(client_.start());
  ASSERT_TRUE(vault_->store_private_key("work", keys::ContactKeyPair::generate().value()));
  const std::string stored = private_hex(vault_->load_owner_signing_key_existing("work").value());
  EXPECT_EQ(held("work"), stored);

  // What the agent holds is returned without reading the vault.
  const auto other = keys::OwnerSigningKeyPair::generate().value();
  ASSERT_TRUE(client_.put_owner_signing_key(vault_->container_path(), "work",
                                            other.try_clone().value(), std::nullopt));
  EXPECT_EQ(private_hex(vault_->load_owner_signing_key("work").value()), private_hex(other));

  ASSERT_TRUE(vault_->rotate_private_key("work"));
  EXPECT_EQ(held("work"), "");
  const std::string rotated = private_hex(vault_->load_owner_signing_key("work").value());
  EXPECT_EQ(rotated, private_hex(vault_->load_owner_signing_key_existing("work").value()));
  EXPECT_EQ(held("work"), rotated);

  ASSERT_TRUE(vault_->delete_private_key("work"));
  EXPECT_EQ(held("work"), "");
}

TEST_F(VaultAgentKeys, WithoutAnAgentTheStoredKeyIsUsedAndNoAgentIsStarted) {
  ASSERT_TRUE(vault_->store_private_key("work", keys::ContactKeyPair::generate().value()));
  EXPECT_EQ(private_hex(vault_->load_owner_signing_key("work").value()),
            private_hex(vault_->load_owner_signing_key_existing("work").value()));
  ASSERT_TRUE(vault_->rotate_private_key("work"));
  EXPECT_FALSE(client_.is_running());
  EXPECT_TRUE(testing::live_agents().empty());
}

}  // namespace
}  // namespace tarnel::vault
