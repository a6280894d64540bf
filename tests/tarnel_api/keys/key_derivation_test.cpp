/*
 * Tests how Argon2id turns a password into a key and how a key made this way wraps and opens a
 * content key. Known tags pin the derivation, and a round trip shows that a wrap opens with its
 * own password and refuses another. Derivation, wrapping and opening share one precondition, a
 * salt of at least 16 bytes.
 */
#include "tarnel_api/keys/key_derivation.h"

#include <gtest/gtest.h>

#include "key_test_support.h"

namespace tarnel::keys {
namespace {

using testing::bytes_of;
using testing::copy_out;
using testing::from_hex;
using testing::secure_text;

// Tags from tests/vectors/argon2id_vectors.json (Python cryptography), so that the fixed
// parameters of the password derivation are checked against another implementation.
TEST(PasswordDerivation, MatchesIndependentArgon2idAtTheSaltBoundary) {
  const auto password = bytes_of("correct horse battery staple");
  struct Case {
    const char* salt_hex;
    const char* tag_hex;
  };
  // The first salt has the shortest accepted length, 16 bytes, and the second adds one byte to it.
  // Their tags differ, so the 17th byte must take part and cannot be cut off.
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f",
       "0d1a3c6523c8f06e4e0af9c515aa5b5448cfebd6838f2d52c3d8b6ef8ddc3c2e"},
      {"000102030405060708090a0b0c0d0e0f10",
       "5535c0f265bc8f70e8d5bd5cb51ef9117bda3b487678f49d575db7091f3717d4"},
  };
  for (const Case& c : cases) {
    auto key = derive_key_from_password_bytes(password, from_hex(c.salt_hex));
    ASSERT_TRUE(key) << c.salt_hex;
    EXPECT_EQ(std::vector<uint8_t>(key->span().begin(), key->span().end()), from_hex(c.tag_hex));
  }
}

TEST(PasswordDerivation, EmptyPasswordFromSecureMemoryMatchesIndependentArgon2id) {
  // A default SecureString holds no bytes. An empty password is valid input and has its own tag,
  // so it must not be refused.
  auto key = derive_key_from_password(page_api::SecureString(),
                                      from_hex("73616c7473616c7473616c7473616c74"));
  ASSERT_TRUE(key);
  EXPECT_EQ(std::vector<uint8_t>(key->span().begin(), key->span().end()),
            from_hex("81a6d69528f310374f7048b4a0ee78f36aa3a028a3bba249bb3b43860f53c5a5"));
}

TEST(PasswordDerivation, RefusesShortSaltBeforeAnyWork) {
  // One byte below the limit.
  const std::vector<uint8_t> salt(15, 7);
  const Error expected = Error::invalid_input("Argon2id salt must be at least 16 bytes");
  EXPECT_EQ(derive_key_from_password_bytes(bytes_of("pw"), salt).error(), expected);
  EXPECT_EQ(password_wrap(bytes_of("pw"), salt, std::vector<uint8_t>(32, 1)).error(), expected);
  // 48 zero bytes are no genuine wrap and would fail with InvalidKey. Getting the salt error
  // instead shows that the salt is checked first.
  EXPECT_EQ(password_unwrap(secure_text("pw"), salt, std::vector<uint8_t>(48)).error(), expected);
}

TEST(PasswordWrap, OpensOnlyWithThePasswordItWasMadeWith) {
  const std::vector<uint8_t> salt(16, 0x5a);
  std::vector<uint8_t> content_key(32);
  for (size_t i = 0; i < content_key.size(); ++i)
    content_key[i] = static_cast<uint8_t>(i * 3);
  auto wrapped = password_wrap(bytes_of("right"), salt, content_key);
  ASSERT_TRUE(wrapped);
  ASSERT_EQ(wrapped->size(), 48u);

  // Wrapping takes the password as plain bytes and opening takes it as a SecureString, so both
  // routes must derive the same key from the same text and salt.
  auto opened = password_unwrap(secure_text("right"), salt, *wrapped);
  ASSERT_TRUE(opened);
  EXPECT_EQ(copy_out(*opened), content_key);
  EXPECT_EQ(password_unwrap(secure_text("wrong"), salt, *wrapped).error(), Error::invalid_key());
}

}  // namespace
}  // namespace tarnel::keys
