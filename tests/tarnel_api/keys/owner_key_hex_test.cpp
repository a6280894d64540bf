/*
 * Tests the decoder that turns an owner signing key stored as hex text into its binary record. It
 * works within the secure buffer it is given: the return value tells success or the error, and the
 * decoded record is read from that same buffer, which can then be moved straight into the key
 * pair.
 */
#include "tarnel_api/keys/owner_key_hex.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/hex.h"
#include "key_test_support.h"
#include "tarnel_api/keys/owner_signing_key.h"

namespace tarnel::keys {
namespace {

using testing::bytes_of;
using testing::copy_out;
using testing::secure_bytes;

TEST(OwnerKeyHex, StoredTextGivesBackTheRecord) {
  auto pair = OwnerSigningKeyPair::generate().value();
  auto record = copy_out(*pair.private_key_record());
  std::string text = crypto::hex::encode_hex(record);
  // Uppercase digits must decode as well. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  for (auto& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto buffer = secure_bytes(bytes_of(text));
  ASSERT_TRUE(decode_owner_signing_key_hex(buffer));
  // The 80-byte record was 160 digits of text, so this comparison also checks that the buffer has
  // shrunk to the decoded length.
  EXPECT_EQ(copy_out(buffer), record);
  EXPECT_TRUE(OwnerSigningKeyPair::from_private_key_record(std::move(buffer)));
}

TEST(OwnerKeyHex, Refusals) {
  // "00 1" has four characters, an even number, so it passes the length check and fails on the
  // space: white space is not skipped.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "owner signing key hex has odd length"},
      {"zzz", "owner signing key hex has odd length"},  // the length comes first
      {"0g", "owner signing key hex contains non-hex digits"},
      {"00 1", "owner signing key hex contains non-hex digits"},
  };
  for (const auto& [text, message] : cases) {
    auto buffer = secure_bytes(bytes_of(text));
    auto got = decode_owner_signing_key_hex(buffer);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidKeyMaterial);
    EXPECT_EQ(got.error().text(), message);
  }
  page_api::SecureVec empty;
  // No digits is an even count with nothing to refuse. Empty text decodes to an empty record,
  // which the private-record reader then refuses for its magic.
  EXPECT_TRUE(decode_owner_signing_key_hex(empty));
}

}  // namespace
}  // namespace tarnel::keys
