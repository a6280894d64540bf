/*
 * Tests the operations on key slots: the rules for access names, making password and contact slots
 * around a content key, and opening a password slot. A password slot stores its salt beside the
 * wrapped key, so the password alone opens it again. A contact slot is made with the public key
 * and opened with the contact's own pair, and try_password refuses it.
 */
#include "tarnel_api/keys/key_slot_ops.h"

#include <gtest/gtest.h>

#include <string>

#include "key_test_support.h"

namespace tarnel::keys {
namespace {

using testing::bytes_of;
using testing::copy_out;
using testing::secure_text;

TEST(AccessName, AcceptsUpTo255SafeBytesAndNamesEachRefusal) {
  EXPECT_TRUE(validate_key_slot_name(std::string(255, 'a')));
  EXPECT_TRUE(validate_key_slot_name("Laptop_2-work"));
  const std::string chars = "access name must contain only ASCII letters, digits, '-' or '_'";
  // A name of 256 bytes is one over the limit, since 255 passes above. The bytes c3 a9 are a
  // single non-ASCII letter in UTF-8. The explicit length 3 keeps the zero byte in the last name;
  // without it the string would end after the first letter and be a valid name.
  const std::pair<std::string, std::string> refused[] = {
      {"", "access name must not be empty"},
      {std::string(256, 'a'), "access name exceeds 255 bytes"},
      {"my.key", chars},
      {"my key", chars},
      {"cl\xc3\xa9", chars},
      {std::string("a\0b", 3), chars},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_EQ(validate_key_slot_name(name).error(), Error::invalid_input(text)) << name;
  }
}

TEST(PasswordSlot, MakesFreshSlotsThatOpenOnlyWithTheirPassword) {
  const std::vector<uint8_t> content_key(32, 0x33);
  // The salt comes from the caller, and it is the only input besides the id that differs between
  // the two slots. The different wrapped keys below rest on it.
  auto a = make_password_slot(1, bytes_of("hunter2"), *random_salt(), content_key);
  auto b = make_password_slot(2, bytes_of("hunter2"), *random_salt(), content_key);
  ASSERT_TRUE(a && b);
  const PasswordSlot* pa = a->as_password();
  const PasswordSlot* pb = b->as_password();
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->salt.size(), 16u);
  EXPECT_EQ(pa->wrapped_key.size(), 48u);
  EXPECT_EQ(a->id(), 1u);
  EXPECT_NE(pa->salt, pb->salt);
  EXPECT_NE(pa->wrapped_key, pb->wrapped_key);

  auto opened = try_password(*a, secure_text("hunter2"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(copy_out(*opened), content_key);
  EXPECT_EQ(try_password(*a, secure_text("hunter3")).error(), Error::invalid_key());

  // Changes a copy, so the slot just opened stays intact. Byte 47 is the last of the wrapped key,
  // and damage there gives the same error as a wrong password.
  PasswordSlot damaged = *pa;
  damaged.wrapped_key[47] ^= 0x80;
  EXPECT_EQ(try_password(KeySlot(damaged), secure_text("hunter2")).error(), Error::invalid_key());
}

TEST(PasswordSlot, StoredShortSaltGivesTheSaltMessage) {
  const Error salt_error = Error::invalid_input("Argon2id salt must be at least 16 bytes");
  // Built directly, because make_password_slot refuses a salt of 8 bytes, as the second
  // expectation shows. The message names the salt, so a bad stored slot is not reported as a wrong
  // password.
  KeySlot stored(PasswordSlot{std::vector<uint8_t>(8, 1), std::vector<uint8_t>(48, 2), 4});
  EXPECT_EQ(try_password(stored, secure_text("pw")).error(), salt_error);
  EXPECT_EQ(
      make_password_slot(4, bytes_of("pw"), std::vector<uint8_t>(8, 1), std::vector<uint8_t>(32))
          .error(),
      salt_error);
}

TEST(ContactSlot, WrapsForTheContactAndRefusesPasswords) {
  auto contact = ContactKeyPair::generate();
  ASSERT_TRUE(contact);
  const std::vector<uint8_t> content_key(32, 0x44);
  auto slot = make_hybrid_contact_slot(7, contact->public_key(), content_key);
  ASSERT_TRUE(slot);
  ASSERT_NE(slot->as_hybrid_contact(), nullptr);
  EXPECT_EQ(slot->id(), 7u);
  auto opened = contact->decrypt(slot->as_hybrid_contact()->wrapped_key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<uint8_t>(opened->span().begin(), opened->span().end()), content_key);
  // Refused before any derivation, whatever the password.
  EXPECT_EQ(try_password(*slot, page_api::SecureString()).error(), Error::invalid_key());
}

}  // namespace
}  // namespace tarnel::keys
