// Contacts: public keys and signing keys kept by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault_test_support.h"

namespace tarnel::vault {
namespace {

using keys::ContactKeyPair;
using keys::ContactPublicKey;
using keys::OwnerSigningKeyPair;
using keys::OwnerSigningPublicKey;

// Makes a new key pair on each call and keeps its public half, so two calls give different keys.
ContactPublicKey new_public_key() {
  return ContactKeyPair::generate().value().public_key();
}

OwnerSigningPublicKey new_signing_public_key() {
  return OwnerSigningKeyPair::generate().value().public_key();
}

// Keeps the order of the listing and any duplicates, since the tests check both.
std::vector<std::string> names_of(const std::vector<StoredContact>& contacts) {
  std::vector<std::string> names;
  for (const auto& c : contacts)
    names.push_back(c.name);
  return names;
}

class VaultContactsTest : public testing::VaultOperationsTest {};

TEST_F(VaultContactsTest, AStoredContactIsNeverReplacedButItsSigningKeyIs) {
  const ContactPublicKey first = new_public_key();
  ASSERT_TRUE(v().store_contact("bob", first));
  // Taken before the refused store and compared after it, to show that the refusal changed nothing
  // durable.
  const auto before = testing::durable_snapshot(v());
  auto again = v().store_contact("bob", new_public_key());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(testing::durable_snapshot(v()), before);
  EXPECT_EQ(v().load_contact("bob").value(), first);

  ASSERT_TRUE(v().store_contact_signing_key("bob", new_signing_public_key()));
  // Replacing works for the signing key where it is refused for the public key: the second store
  // succeeds and the load returns the later key.
  const OwnerSigningPublicKey second = new_signing_public_key();
  ASSERT_TRUE(v().store_contact_signing_key("bob", second));
  EXPECT_EQ(v().load_contact_signing_key("bob").value(), second);
}

TEST_F(VaultContactsTest, ListingsHoldContactsWithAPublicKeyInNameOrder) {
  EXPECT_TRUE(v().list_contacts().value().empty());
  const ContactPublicKey b = new_public_key();
  ASSERT_TRUE(v().store_contact("b", b));
  ASSERT_TRUE(v().store_contact("a", new_public_key()));
  ASSERT_TRUE(v().store_contact("B", new_public_key()));
  // This name has a signing key but no public key, so it must be missing from the listing and
  // contact_exists must say false.
  ASSERT_TRUE(v().store_contact_signing_key("only-signing", new_signing_public_key()));
  ASSERT_TRUE(v().store_contact_signing_key("a", new_signing_public_key()));
  const auto contacts = v().list_contacts().value();
  // Names sort by byte value, so "B" (0x42) comes before "a" (0x61) and "b" (0x62), regardless of
  // the order they were stored in.
  EXPECT_EQ(names_of(contacts), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(contacts[2].public_key, b);
  EXPECT_FALSE(v().contact_exists("only-signing").value());
  EXPECT_TRUE(v().contact_exists("a").value());

  // One record that does not parse fails the listing.
  ASSERT_TRUE(v().put_record_replace(contact_record_path("c").value(),
                                     std::vector<uint8_t>{'T', 'N', 'X', '1'}));
  // The listing fails as a whole and does not leave out the bad record, although the other
  // contacts are intact.
  auto broken = v().list_contacts();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::InvalidKeyMaterial);
  EXPECT_EQ(v().load_contact("c").error().kind(), ErrorKind::InvalidKeyMaterial);
}

TEST_F(VaultContactsTest, ARecordBelowTheDirectoryIsListedUnderItsFileNameAgain) {
  const ContactPublicKey a = new_public_key();
  ASSERT_TRUE(v().store_contact("a", a));
  ASSERT_TRUE(
      v().put_record_replace(model::TarnelPath::from_api("/contacts/old/a.pub", false).value(),
                             new_public_key().to_bytes()));
  // The listing reaches into subdirectories and keeps just the file name without its suffix, so
  // /contacts/a.pub and /contacts/old/a.pub both become "a".
  const auto contacts = v().list_contacts().value();
  EXPECT_EQ(names_of(contacts), (std::vector<std::string>{"a", "a"}));
  // Each name is loaded from its own path: both are the top-level record.
  EXPECT_EQ(contacts[1].public_key, a);
  // The name listing does not merge duplicates either, so callers cannot take its names as unique.
  EXPECT_EQ(v().list_record_names("/contacts", ".pub").value(),
            (std::vector<std::string>{"a", "a"}));
}

TEST_F(VaultContactsTest, DeletingAContactRemovesBothRecords) {
  ASSERT_TRUE(v().store_contact("bob", new_public_key()));
  ASSERT_TRUE(v().store_contact_signing_key("bob", new_signing_public_key()));
  ASSERT_TRUE(v().delete_contact("bob"));
  EXPECT_FALSE(v().contact_exists("bob").value());
  EXPECT_EQ(v().load_contact("bob").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(v().load_contact_signing_key("bob").error().kind(), ErrorKind::NotFound);
  // Read after the first deletion, as the baseline for a second one that finds no records: it
  // succeeds and leaves the container file byte for byte the same.
  const auto file_before = testing::read_text(v().container_path());
  ASSERT_TRUE(v().delete_contact("bob"));
  EXPECT_EQ(testing::read_text(v().container_path()), file_before);
  // Stored again after deletion, it is the new key.
  const ContactPublicKey again = new_public_key();
  // Accepted because the deletion removed the old record; with that record still there the store
  // would end in AlreadyExists.
  ASSERT_TRUE(v().store_contact("bob", again));
  EXPECT_EQ(v().load_contact("bob").value(), again);
}

TEST_F(VaultContactsTest, BadNamesAreRefusedBeforeAnythingIsTouched) {
  // The dot is the character that breaks the rule. The same error, text included, is expected from
  // all four calls below.
  const Error bad = Error::invalid_input(
      "vault record name must contain only ASCII letters, digits, '-' or '_': a.signing");
  EXPECT_EQ(v().store_contact("a.signing", new_public_key()).error(), bad);
  EXPECT_EQ(v().contact_exists("a.signing").error(), bad);
  // Deleting an absent contact succeeds, so this error shows that the name is checked before the
  // lookup.
  EXPECT_EQ(v().delete_contact("a.signing").error(), bad);
  EXPECT_EQ(v().load_contact_signing_key("a.signing").error(), bad);
}

}  // namespace
}  // namespace tarnel::vault
