// Profiles' keys in the vault: current keys, generation copies, the first history, deletion,
// restoring, and the agent's copy of a profile's owner signing key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault_test_support.h"

namespace tarnel::vault {
namespace {

using keys::ContactKeyPair;
using keys::OwnerSigningKeyPair;
using testing::new_contact_key;
using testing::new_signing_key;
using testing::private_hex;
using testing::secret;

// Takes the Result of VariableName::create as it is, so a test can pass a literal name in one
// expression; name.value() then relies on that name being valid. It looks up only the variable's
// sensitivity, where a present value means the variable exists, so no secret has to be opened.
bool has_variable(VaultDirectory& v, const Result<model::VariableName>& name) {
  return v.tarnel().variable_sensitivity(name.value()).value().has_value();
}

// Adds nothing to VaultOperationsTest, which supplies v(), cached() and cache_; the class only
// gives these tests a suite name.
class VaultPrivateKeysTest : public testing::VaultOperationsTest {};

// A single store_private_key call has to write the contact key, a signing key, a generation 1 copy
// of both, and the history. The caller passes no signing key, so the test reads back the one the
// vault made and uses it as the expected value for the copy and for the agent.
TEST_F(VaultPrivateKeysTest, ANewProfileGetsBothKeysTwiceAndItsFirstGeneration) {
  const ContactKeyPair key = new_contact_key();
  ASSERT_TRUE(v().store_private_key("work", key));

  EXPECT_EQ(private_hex(v().load_private_key("work").value()), private_hex(key));
  EXPECT_EQ(private_hex(v().load_private_key_generation("work", 1).value()), private_hex(key));
  const std::string signing = private_hex(v().load_owner_signing_key_existing("work").value());
  EXPECT_EQ(private_hex(v().load_owner_signing_key_generation("work", 1).value()), signing);
  EXPECT_TRUE(v().private_key_exists("work").value());
  EXPECT_TRUE(v().owner_signing_key_exists("work").value());

  const ProfileHistory history = v().read_profile_history("work").value().value();
  EXPECT_EQ(history.profile_name, "work");
  EXPECT_EQ(history.current_generation, 1);
  // An ASSERT, because the next line indexes the first entry and must not run on an empty list.
  ASSERT_EQ(history.generations.size(), 1u);
  const ProfileGeneration& g = history.generations[0];
  EXPECT_EQ(g.generation, 1);
  EXPECT_EQ(g.status, ProfileGenerationStatus::Active);
  EXPECT_FALSE(g.retired_at_unix_ms);
  EXPECT_GT(g.created_at_unix_ms, 0u);
  // The fingerprint comes from the public key, so this ties the history entry to the key just
  // stored. It is copied into a vector because the entry holds its bytes in that type.
  const auto fingerprint = contact_fingerprint(key.public_key());
  EXPECT_EQ(g.fingerprint, std::vector<uint8_t>(fingerprint.begin(), fingerprint.end()));
  // The value is the hex text of the private record, lower case, 224 characters.
  auto text = v().tarnel().with_secret_variable(
      private_key_variable_name("work").value(), [](const page_api::SecureString& s) {
        // The view is copied into a std::string so that the text can still be compared after the
        // callback has returned.
        return s.with_text([](std::string_view t) { return std::string(t); }).value();
      });
  // Comparing plain strings also pins the letter case and the length, not just the key bytes
  // behind the digits.
  EXPECT_EQ(text.value().value(), private_hex(key));
  // The agent was handed the signing key it now holds.
  EXPECT_EQ(cached("work"), signing);
}

// The key is offered again as a second object rebuilt from its private record, so the vault has to
// recognise it by its content.
TEST_F(VaultPrivateKeysTest, AProfileWithAHistoryTakesOnlyItsOwnKeyAgain) {
  const ContactKeyPair key = new_contact_key();
  ASSERT_TRUE(v().store_private_key("work", key));
  const auto before = testing::durable_snapshot(v());
  const auto file_before = testing::read_text(v().container_path());

  // The same key: nothing is written.
  ASSERT_TRUE(v().store_private_key(
      "work", ContactKeyPair::from_private_key_record(key.private_key_record().value()).value()));
  // Compares the container file itself, since a needless save could keep every record equal and
  // still change the file.
  EXPECT_EQ(testing::read_text(v().container_path()), file_before);

  // Another key would leave the history and its copies behind the current key.
  auto refused = v().store_private_key("work", new_contact_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            Error::invalid_operation(
                "profile work has a key history; use rotate_private_key to replace its key"));
  // Checks both views of the vault: the durable snapshot here, and on the next line one taken
  // straight from v().tarnel(), where a half-made change could wait for a later save.
  EXPECT_EQ(testing::durable_snapshot(v()), before);
  EXPECT_EQ(testing::snapshot(v().tarnel()), before);
}

// The signing key must be stored before the profile: store_private_key then finds it, keeps it as
// the current one and copies it to generation 1 instead of making another.
TEST_F(VaultPrivateKeysTest, AProfileKeepsTheSigningKeyItHas) {
  const OwnerSigningKeyPair signing = new_signing_key();
  ASSERT_TRUE(v().store_owner_signing_key_current_only("work", signing));
  ASSERT_TRUE(v().store_private_key("work", new_contact_key()));
  EXPECT_EQ(private_hex(v().load_owner_signing_key_existing("work").value()), private_hex(signing));
  EXPECT_EQ(private_hex(v().load_owner_signing_key_generation("work", 1).value()),
            private_hex(signing));
}

TEST_F(VaultPrivateKeysTest, MissingKeysAreNamedInTheirErrors) {
  EXPECT_EQ(v().load_private_key("nobody").error(), Error::not_found("vault private key nobody"));
  EXPECT_EQ(v().load_private_key_generation("nobody", 7).error(),
            Error::not_found("vault private key nobody generation 7"));
  EXPECT_EQ(v().load_owner_signing_key_existing("nobody").error(),
            Error::not_found("vault owner signing key nobody"));
  EXPECT_EQ(v().load_owner_signing_key_generation("nobody", 12).error(),
            Error::not_found("vault owner signing key nobody generation 12"));
  // For a missing name the existence queries succeed with false, while the loads above fail with
  // not_found.
  EXPECT_FALSE(v().private_key_exists("nobody").value());
  EXPECT_FALSE(v().owner_signing_key_exists("nobody").value());
  // The space in "a b" is what breaks the rule, and the refused name is repeated at the end of the
  // message.
  const std::string bad =
      "vault record name must contain only ASCII letters, digits, '-' or '_': a b";
  EXPECT_EQ(v().load_private_key("a b").error(), Error::invalid_input(bad));
  EXPECT_EQ(v().store_private_key("a b", new_contact_key()).error(), Error::invalid_input(bad));
  EXPECT_EQ(v().load_owner_signing_key("a b").error(), Error::invalid_input(bad));
  EXPECT_EQ(v().delete_private_key("a b").error(), Error::invalid_input(bad));
  // Even load_owner_signing_key, which for a valid name asks the agent first, must refuse a bad
  // name before any agent call.
  EXPECT_TRUE(cache_.take_log().empty());
}

TEST_F(VaultPrivateKeysTest, GenerationCopiesLoadBackByTheirNumber) {
  const ContactKeyPair key = new_contact_key();
  const OwnerSigningKeyPair signing = new_signing_key();
  // The smallest number used, the first with five digits, and the largest a uint16_t can hold.
  for (uint16_t g : {uint16_t{1}, uint16_t{10000}, uint16_t{65535}}) {
    ASSERT_TRUE(v().store_private_key_generation("a", g, key));
    ASSERT_TRUE(v().store_owner_signing_key_generation("a", g, signing));
    EXPECT_EQ(private_hex(v().load_private_key_generation("a", g).value()), private_hex(key));
    EXPECT_EQ(private_hex(v().load_owner_signing_key_generation("a", g).value()),
              private_hex(signing));
  }
  // The letter a is byte 0x61, hence 61 in the name. Numbers are padded to four digits, so 1
  // becomes 0001, while 10000 keeps all five and must not be cut.
  EXPECT_TRUE(
      has_variable(v(), model::VariableName::create("TARNEL_VAULT_PRIVATE_KEY_61_GEN_10000")));
  EXPECT_TRUE(
      has_variable(v(), model::VariableName::create("TARNEL_VAULT_SIGNING_KEY_61_GEN_0001")));
  // Copies alone make no profile.
  EXPECT_FALSE(v().private_key_exists("a").value());
}

TEST_F(VaultPrivateKeysTest, ListingsNameEachProfileOnceInByteOrder) {
  EXPECT_TRUE(v().list_private_keys().value().empty());
  // Stored out of order, so that the sorted listing below cannot come from the order of insertion.
  for (const char* name : {"b", "a", "B"})
    ASSERT_TRUE(v().store_private_key_current_only(name, new_contact_key()));
  // None of the next three secrets may add a profile: z has only a generation copy, y only a
  // signing key, and the last is a password.
  ASSERT_TRUE(v().store_private_key_generation("z", 1, new_contact_key()));
  ASSERT_TRUE(v().store_owner_signing_key_current_only("y", new_signing_key()));
  ASSERT_TRUE(v().remember_tarnel_password(model::TarnelId(), secret("pw")));
  // The same name written once in lower-case hex: listed once.
  ASSERT_TRUE(v().put_secret_variable_record(
      model::VariableName::create("TARNEL_VAULT_PRIVATE_KEY_6a").value(), secret("x")));
  ASSERT_TRUE(v().put_secret_variable_record(
      model::VariableName::create("TARNEL_VAULT_PRIVATE_KEY_6A").value(), secret("x")));
  // By byte value B is 0x42, a is 0x61, b is 0x62 and j is 0x6A, so the capital comes first. Both
  // spellings of 6A decode to j and merge into one entry. Their value is just "x", so the listing
  // goes by variable names and does not need a readable key.
  EXPECT_EQ(v().list_private_keys().value(), (std::vector<std::string>{"B", "a", "b", "j"}));
  // The vault's own signing key makes no profile of "default".
  EXPECT_TRUE(v().owner_signing_key_exists("default").value());

  // The g is no hex digit. One such name makes the whole listing fail, rather than being left out
  // of it.
  ASSERT_TRUE(v().put_secret_variable_record(
      model::VariableName::create("TARNEL_VAULT_PRIVATE_KEY_6g").value(), secret("x")));
  EXPECT_EQ(v().list_private_keys().error(),
            Error::corrupt_vault_record(
                "private key record name is not valid hex: TARNEL_VAULT_PRIVATE_KEY_6g"));
}

TEST_F(VaultPrivateKeysTest, DeletingAProfileRemovesEverythingItHad) {
  ASSERT_TRUE(v().store_private_key("work", new_contact_key()));
  // Rotating first gives the profile two generations, so the deletion has more than the current
  // keys and generation 1 to remove. The profile home is the control that must survive.
  ASSERT_TRUE(v().rotate_private_key("work"));
  ASSERT_TRUE(v().store_profile_email("work", "w@example.org"));
  ASSERT_TRUE(v().store_private_key("home", new_contact_key()));
  const auto home_only = [&] {
    auto state = testing::snapshot(v().tarnel());
    return state;
  };
  // Empties the log of the calls made during set-up, so the comparison below sees only what the
  // deletion sends.
  cache_.take_log();
  ASSERT_TRUE(v().delete_private_key("work"));
  EXPECT_EQ(cache_.take_log(), std::vector<std::string>{"forget work"});
  EXPECT_FALSE(cached("work"));
  const auto left = home_only();
  // Variable names carry the profile name in hex, here the bytes 77 6F 72 6B, while file paths
  // carry it as plain text. Each kind needs its own search, and together they also find generation
  // copies, the history and the e-mail.
  for (const auto& [name, value] : left.variables)
    EXPECT_EQ(name.find(encode_name_hex("work")), std::string::npos) << name;
  for (const auto& [path, content] : left.files)
    EXPECT_EQ(path.find("work"), std::string::npos) << path;
  EXPECT_FALSE(v().private_key_exists("work").value());
  EXPECT_FALSE(v().profile_email("work").value());
  EXPECT_TRUE(v().private_key_exists("home").value());

  // Deleting it again, or any name that is no profile, changes nothing.
  const auto file_before = testing::read_text(v().container_path());
  ASSERT_TRUE(v().delete_private_key("work"));
  // The name default has a signing key but no private key, so it is no profile and its signing key
  // must stay.
  ASSERT_TRUE(v().delete_private_key("default"));
  EXPECT_EQ(testing::read_text(v().container_path()), file_before);
  EXPECT_TRUE(v().owner_signing_key_exists("default").value());
}

TEST_F(VaultPrivateKeysTest, RestoringOverAProfileNeedsOverwriteAndLeavesOnlyTheRestoredOne) {
  ASSERT_TRUE(v().store_private_key("work", new_contact_key()));
  ASSERT_TRUE(v().rotate_private_key("work"));
  ASSERT_TRUE(v().store_profile_email("work", "w@example.org"));
  const auto before = testing::durable_snapshot(v());

  const ContactKeyPair key = new_contact_key();
  // The third argument is an optional signing key and the last one allows overwriting. With false,
  // an existing profile is refused before anything is changed.
  auto refused = v().restore_private_key("work", key, nullptr, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::already_exists("vault profile work"));
  EXPECT_EQ(testing::durable_snapshot(v()), before);

  const OwnerSigningKeyPair signing = new_signing_key();
  // With overwriting allowed, the old profile is cleared as a whole: history, e-mail and later
  // generations go, and numbering starts again at 1.
  ASSERT_TRUE(v().restore_private_key("work", key, &signing, true));
  const ProfileHistory history = v().read_profile_history("work").value().value();
  ASSERT_EQ(history.generations.size(), 1u);
  EXPECT_EQ(history.current_generation, 1);
  EXPECT_FALSE(v().profile_email("work").value());
  // Generation 2 came from the rotation above. An overwrite that replaced only the current keys
  // and generation 1 would leave it behind.
  EXPECT_EQ(v().load_private_key_generation("work", 2).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(private_hex(v().load_private_key_generation("work", 1).value()), private_hex(key));
  EXPECT_EQ(private_hex(v().load_owner_signing_key_existing("work").value()), private_hex(signing));
  EXPECT_EQ(private_hex(v().load_owner_signing_key_generation("work", 1).value()),
            private_hex(signing));
  EXPECT_EQ(cached("work"), private_hex(signing));
}

TEST_F(VaultPrivateKeysTest, ARestoredSigningKeyIsNotShadowedByTheAgentsOlderCopy) {
  // The agent took a copy of a signing key made for a name that had no profile yet.
  const std::string older = private_hex(v().load_owner_signing_key("work").value());
  ASSERT_EQ(cached("work"), older);
  const OwnerSigningKeyPair signing = new_signing_key();
  // Passing false is enough here, because a signing key without a private key does not count as an
  // existing profile.
  ASSERT_TRUE(v().restore_private_key("work", new_contact_key(), &signing, false));
  EXPECT_EQ(private_hex(v().load_owner_signing_key_generation("work", 1).value()),
            private_hex(signing));
  // The agent's copy is consulted before the vault, so a restore that left it alone would keep
  // handing out the older key.
  EXPECT_EQ(cached("work"), private_hex(signing));
}

TEST_F(VaultPrivateKeysTest, RestoringWithoutASigningKeyStoresThePrivateKeyAlone) {
  const ContactKeyPair key = new_contact_key();
  ASSERT_TRUE(v().restore_private_key("new", key, nullptr, false));
  EXPECT_EQ(private_hex(v().load_private_key("new").value()), private_hex(key));
  // A null signing key does not leave the name without one: after the restore an owner signing key
  // exists.
  EXPECT_TRUE(v().owner_signing_key_exists("new").value());
}

TEST_F(VaultPrivateKeysTest, SigningKeysComeFromTheAgentThenTheVaultThenAreMade) {
  // Neither: one is made, stored and handed to the agent.
  const OwnerSigningKeyPair made = v().load_owner_signing_key("p").value();
  EXPECT_EQ(private_hex(v().load_owner_signing_key_existing("p").value()), private_hex(made));
  EXPECT_EQ(cached("p"), private_hex(made));
  // The log holds just the lookup that missed and the hand-over, so
  // load_owner_signing_key_existing and cached() leave no entry of their own.
  EXPECT_EQ(cache_.take_log(), (std::vector<std::string>{"get p", "put p"}));

  // Cached: returned without reading the vault, even when the vault holds another.
  const OwnerSigningKeyPair other = new_signing_key();
  // Storing only the current key does not update the agent. From here the agent holds one key and
  // the vault another, so each later result shows which source was used.
  ASSERT_TRUE(v().store_owner_signing_key_current_only("p", other));
  EXPECT_EQ(private_hex(v().load_owner_signing_key("p").value()), private_hex(made));

  // An agent that cannot be reached: the stored key.
  cache_.set_failing(true);
  // The agent's failure is not passed on to the caller; the load falls back to the vault and
  // returns its key.
  EXPECT_EQ(private_hex(v().load_owner_signing_key("p").value()), private_hex(other));
}

}  // namespace
}  // namespace tarnel::vault
