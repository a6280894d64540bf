// Profiles' e-mail addresses, their generation histories and rotation to new key pairs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vault_test_support.h"

namespace tarnel::vault {
namespace {

using keys::ContactKeyPair;
using testing::new_contact_key;
using testing::private_hex;

// Builds a history entry with fixed, recognisable values: number 5 gets creation time 1005, and
// every entry has the one-byte fingerprint AB. Tests can then tell entries that a rotation left
// alone from those it wrote.
ProfileGeneration generation(uint16_t number, ProfileGenerationStatus status,
                             std::optional<uint64_t> retired = std::nullopt) {
  return ProfileGeneration{number, status, 1000u + number, retired, {0xAB}};
}

// The two-millisecond sleep lasts at least that long, so two operations on either side of it get
// different millisecond timestamps as long as the clock is not set back.
class VaultProfilesTest : public testing::VaultOperationsTest {
 protected:
  // A rotation must not land on the millisecond of the one before.
  static void next_millisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
};

TEST_F(VaultProfilesTest, EmailsBelongToExistingProfilesAndAreReplaced) {
  EXPECT_FALSE(v().profile_email("work").value());
  // An e-mail needs a profile to belong to, so the error names the missing private key and not the
  // e-mail.
  EXPECT_EQ(v().store_profile_email("work", "w@example.org").error(),
            Error::not_found("vault private key work"));
  ASSERT_TRUE(v().store_private_key_current_only("work", new_contact_key()));
  EXPECT_FALSE(v().profile_email("work").value());
  ASSERT_TRUE(v().store_profile_email("work", "w@example.org"));
  EXPECT_EQ(v().profile_email("work").value(), "w@example.org");
  // An empty address is a stored value. It reads back as "", unlike the absent value returned
  // before an address was stored.
  ASSERT_TRUE(v().store_profile_email("work", ""));
  EXPECT_EQ(v().profile_email("work").value(), "");
  // The byte 0xFF never occurs in UTF-8. The text is refused before the old record is replaced, so
  // the empty address remains.
  EXPECT_EQ(v().store_profile_email("work", "\xff").error(),
            Error::invalid_input("vault record text must be UTF-8"));
  EXPECT_EQ(v().profile_email("work").value(), "");
  // A damaged record is reported, not taken for no e-mail.
  ASSERT_TRUE(v().put_record_replace(profile_email_record_path("work").value(),
                                     std::vector<uint8_t>{'T', 'N', 'P', 'E', 0, 9}));
  // After the four letters, the bytes 0 and 9 are read as a version with the high byte first,
  // giving 9.
  EXPECT_EQ(v().profile_email("work").error(),
            Error::corrupt_vault_record("profile email record version 9 is not supported"));
}

TEST_F(VaultProfilesTest, AProfileWithoutAHistoryGetsGenerationOneOnce) {
  const ContactKeyPair key = new_contact_key();
  // Stores the current key without a history, the state from which list_profile_generations has to
  // build generation 1.
  ASSERT_TRUE(v().store_private_key_current_only("work", key));
  EXPECT_FALSE(v().read_profile_history("work").value());
  // Although it reads like a query, this call writes: it creates the history and the generation
  // copies when the profile has none.
  const ProfileHistory history = v().list_profile_generations("work").value();
  EXPECT_EQ(history.current_generation, 1);
  ASSERT_EQ(history.generations.size(), 1u);
  EXPECT_EQ(history.generations[0].status, ProfileGenerationStatus::Active);
  // Reading the history back shows that it was saved and not merely returned.
  EXPECT_EQ(v().read_profile_history("work").value(), history);
  EXPECT_EQ(private_hex(v().load_private_key_generation("work", 1).value()), private_hex(key));
  EXPECT_EQ(private_hex(v().load_owner_signing_key_generation("work", 1).value()),
            private_hex(v().load_owner_signing_key_existing("work").value()));

  const auto file_before = testing::read_text(v().container_path());
  // Once a history exists, ensure_profile_history returns it as it is and does not touch the
  // container file.
  EXPECT_EQ(v().ensure_profile_history("work").value(), history);
  EXPECT_EQ(testing::read_text(v().container_path()), file_before);

  EXPECT_EQ(v().list_profile_generations("nobody").error(),
            Error::not_found("vault private key nobody"));
  EXPECT_EQ(v().rotate_private_key("nobody").error(), Error::not_found("vault private key nobody"));
}

TEST_F(VaultProfilesTest, RotationRetiresTheActiveGenerationAndKeepsEveryOldKey) {
  const ContactKeyPair first = new_contact_key();
  ASSERT_TRUE(v().store_private_key("work", first));
  const std::string first_signing =
      private_hex(v().load_owner_signing_key_existing("work").value());
  // Keeps the rotation off the millisecond in which generation 1 was created.
  next_millisecond();
  cache_.take_log();

  const ProfileHistory rotated = v().rotate_private_key("work").value();
  // Before the commit and after it: no moment, killed or not, leaves the agent the old key.
  EXPECT_EQ(cache_.take_log(), (std::vector<std::string>{"forget work", "forget work"}));
  EXPECT_FALSE(cached("work"));
  EXPECT_EQ(v().read_profile_history("work").value(), rotated);
  EXPECT_EQ(rotated.current_generation, 2);
  ASSERT_EQ(rotated.generations.size(), 2u);
  const ProfileGeneration& g1 = rotated.generations[0];
  const ProfileGeneration& g2 = rotated.generations[1];
  EXPECT_EQ(g1.status, ProfileGenerationStatus::Retired);
  ASSERT_TRUE(g1.retired_at_unix_ms);
  // One timestamp serves both entries, so the old generation ends exactly when the new one begins.
  EXPECT_EQ(*g1.retired_at_unix_ms, g2.created_at_unix_ms);
  EXPECT_EQ(g2.status, ProfileGenerationStatus::Active);
  EXPECT_FALSE(g2.retired_at_unix_ms);

  const ContactKeyPair current = v().load_private_key("work").value();
  EXPECT_NE(private_hex(current), private_hex(first));
  EXPECT_EQ(private_hex(v().load_private_key_generation("work", 2).value()), private_hex(current));
  const auto fingerprint = contact_fingerprint(current.public_key());
  EXPECT_EQ(g2.fingerprint, std::vector<uint8_t>(fingerprint.begin(), fingerprint.end()));
  const std::string signing = private_hex(v().load_owner_signing_key_existing("work").value());
  EXPECT_NE(signing, first_signing);
  EXPECT_EQ(private_hex(v().load_owner_signing_key_generation("work", 2).value()), signing);
  // The rotation replaces the current keys only. What generation 1 held must still load, for the
  // contact key and the signing key alike.
  EXPECT_EQ(private_hex(v().load_private_key_generation("work", 1).value()), private_hex(first));
  EXPECT_EQ(private_hex(v().load_owner_signing_key_generation("work", 1).value()), first_signing);
  // The agent next hands out the new signing key, not the one it held before.
  EXPECT_EQ(private_hex(v().load_owner_signing_key("work").value()), signing);

  next_millisecond();
  // The result goes into a new object, so g1 and g2, which refer into rotated, stay valid for the
  // comparisons below.
  const ProfileHistory twice = v().rotate_private_key("work").value();
  ASSERT_EQ(twice.generations.size(), 3u);
  EXPECT_EQ(twice.current_generation, 3);
  // Only the active generation is retired. Generation 1 was retired earlier and must keep its
  // first retirement time.
  EXPECT_EQ(twice.generations[0], g1);
  EXPECT_EQ(twice.generations[1].status, ProfileGenerationStatus::Retired);
  // This relies on the pause before the second rotation; without it both retirements could fall in
  // the same millisecond and compare equal.
  EXPECT_NE(twice.generations[1].retired_at_unix_ms, g1.retired_at_unix_ms);
  EXPECT_EQ(twice.generations[2].status, ProfileGenerationStatus::Active);
}

TEST_F(VaultProfilesTest, RotationNumbersAfterTheHighestAndLeavesCompromisedAlone) {
  ASSERT_TRUE(v().store_private_key("work", new_contact_key()));
  // The entries are out of order on purpose. Adding one to the last entry, or to the number of
  // entries, would give 4, while the highest number, 5, leads to 6.
  ProfileHistory stored{"work",
                        {generation(5, ProfileGenerationStatus::Active),
                         generation(1, ProfileGenerationStatus::Compromised),
                         generation(3, ProfileGenerationStatus::Retired, 77)},
                        5};
  // Replaces the history that store_private_key had just written for generation 1.
  ASSERT_TRUE(v().write_profile_history(stored));
  const ProfileHistory rotated = v().rotate_private_key("work").value();
  ASSERT_EQ(rotated.generations.size(), 4u);
  EXPECT_EQ(rotated.generations[0].status, ProfileGenerationStatus::Retired);
  EXPECT_TRUE(rotated.generations[0].retired_at_unix_ms);
  // The compromised entry has no retirement time, and the rotation must not give it one or change
  // its status.
  EXPECT_EQ(rotated.generations[1], stored.generations[1]);
  // The fixed retirement time 77 must also come through unchanged.
  EXPECT_EQ(rotated.generations[2], stored.generations[2]);
  EXPECT_EQ(rotated.generations[3].generation, 6);
  EXPECT_EQ(rotated.current_generation, 6);
}

TEST_F(VaultProfilesTest, RotationPastTheLastGenerationIsRefusedAndChangesNothing) {
  ASSERT_TRUE(v().store_private_key("work", new_contact_key()));
  const ContactKeyPair last = new_contact_key();
  // Gives generation 65535 a known key, so the last check can show that the refused rotation did
  // not overwrite it.
  ASSERT_TRUE(v().store_private_key_generation("work", 65535, last));
  ASSERT_TRUE(v().write_profile_history(
      ProfileHistory{"work", {generation(65535, ProfileGenerationStatus::Active)}, 65535}));
  const auto before = testing::durable_snapshot(v());
  // The next number would be 65536, which does not fit in a uint16_t and would wrap to 0, so the
  // rotation has to stop before it writes anything.
  auto refused = v().rotate_private_key("work");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::security_limit("profile work key generations are exhausted"));
  EXPECT_EQ(testing::durable_snapshot(v()), before);
  EXPECT_EQ(private_hex(v().load_private_key_generation("work", 65535).value()), private_hex(last));
}

TEST_F(VaultProfilesTest, RotationOfAFullHistoryIsRefused) {
  ASSERT_TRUE(v().store_private_key("work", new_contact_key()));
  ProfileHistory full{"work", {}, 1};
  // The counter only sets how many entries are added; each has number 1. The next number would be
  // 2, so the refusal below must come from the length of the list and not from the numbers running
  // out.
  for (uint32_t g = 1; g <= kMaxProfileGenerations; ++g)
    full.generations.push_back(generation(1, ProfileGenerationStatus::Retired, 5));
  ASSERT_TRUE(v().write_profile_history(full));
  const auto before = testing::durable_snapshot(v());
  EXPECT_EQ(v().rotate_private_key("work").error(),
            Error::security_limit("profile work key generations are exhausted"));
  EXPECT_EQ(testing::durable_snapshot(v()), before);
}

TEST_F(VaultProfilesTest, ADamagedHistoryStopsEveryOperationThatNeedsIt) {
  ASSERT_TRUE(v().store_private_key("work", new_contact_key()));
  ASSERT_TRUE(v().put_record_replace(profile_history_record_path("work").value(),
                                     std::vector<uint8_t>{'T', 'N', 'P', 'H', 0, 1, 0, 1, 0, 1}));
  const auto before = testing::durable_snapshot(v());
  // The record written above ends after ten bytes, too early for a complete history. All four
  // operations must pass on this same error.
  const Error truncated = Error::corrupt_vault_record("binary vault record is truncated");
  EXPECT_EQ(v().list_profile_generations("work").error(), truncated);
  EXPECT_EQ(v().rotate_private_key("work").error(), truncated);
  // Deletion stops as well, with the whole profile still in place, instead of removing the parts
  // it could find without the history.
  EXPECT_EQ(v().delete_private_key("work").error(), truncated);
  // A different key would normally be refused as an invalid operation. Getting the truncation
  // error shows that the history is read before that decision.
  EXPECT_EQ(v().store_private_key("work", new_contact_key()).error(), truncated);
  EXPECT_EQ(testing::durable_snapshot(v()), before);
}

}  // namespace
}  // namespace tarnel::vault
