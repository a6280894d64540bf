/*
 * Checks that a wrapped contact key is assembled only from a 32-byte X25519 key and a 1088-byte
 * ML-KEM ciphertext, while the encrypted part may be empty, and that the result fits into a key
 * slot.
 */
#include "tarnel_api/keys/contact_wrapped_key.h"

#include <gtest/gtest.h>

#include "tarnel_api/keys/key_slot.h"

namespace tarnel::keys {
namespace {

TEST(ContactWrappedKey, FromPartsChecksTheFixedLengths) {
  std::vector<uint8_t> ct(1088, 2);
  auto ok = ContactWrappedKey::from_parts(std::vector<uint8_t>(32, 1), ct, {});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->encrypted().empty());
  EXPECT_EQ(ok->ciphertext()[0], 2);
  // Both lengths are wrong here, so the text also shows that the X25519 key is checked before the
  // ciphertext.
  EXPECT_EQ(ContactWrappedKey::from_parts(std::vector<uint8_t>(31, 1), std::vector<uint8_t>(5), {})
                .error(),
            Error::invalid_key_material("X25519 public key bytes have the wrong length"));
  EXPECT_EQ(
      ContactWrappedKey::from_parts(std::vector<uint8_t>(32, 1), std::vector<uint8_t>(1087), {})
          .error(),
      Error::invalid_key_material("ML-KEM ciphertext bytes have the wrong length"));
  KeySlot slot = HybridContactSlot{*ok, 9};
  EXPECT_EQ(slot.id(), 9u);
  EXPECT_FALSE(slot.is_password());
}

}  // namespace
}  // namespace tarnel::keys
