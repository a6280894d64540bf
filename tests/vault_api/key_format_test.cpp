#include "vault_api/key_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_vectors.h"

namespace tarnel::vault {
namespace {

using key_test::bytes;
using page_api::SecureVec;

TEST(KeyFormat, NamesAreMatchedExactly) {
  const std::pair<const char*, KeyFormat> accepted[] = {
      {"pem", KeyFormat::Pem},    {"tarnel", KeyFormat::Pem},     {"tarnel-pem", KeyFormat::Pem},
      {"jwk", KeyFormat::Jwk},    {"jwks", KeyFormat::Jwks},      {"raw", KeyFormat::RawHex},
      {"hex", KeyFormat::RawHex}, {"raw-hex", KeyFormat::RawHex},
  };
  for (const auto& [name, format] : accepted)
    EXPECT_EQ(key_format_from_name(name).value(), format);
  EXPECT_EQ(static_cast<int>(KeyFormat::Pem), 0);
  EXPECT_EQ(static_cast<int>(KeyFormat::Jwk), 1);
  EXPECT_EQ(static_cast<int>(KeyFormat::Jwks), 2);
  EXPECT_EQ(static_cast<int>(KeyFormat::RawHex), 3);
  for (const char* name : {"PEM", "", " pem", "pem ", "Jwk", "jwkset", "raw_hex"}) {
    auto got = key_format_from_name(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(got.error().text(), std::string("unsupported key format: ") + name);
  }
}

TEST(KeyFormat, HexDecodingInPlace) {
  std::vector<uint8_t> buffer = bytes("0a0B");
  EXPECT_EQ(hex_decode_in_place(buffer).value(), 2u);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0x0a, 0x0b, 0, 0}));
  const std::pair<const char*, const char*> refusals[] = {
      {"0a0G", "hex key contains non-hex byte 0x47"},
      {"0a\n0", "hex key contains non-hex byte 0x0a"},
      {"0a\xff"
       "0",
       "hex key contains non-hex byte 0xff"},
      {"0a0", "hex key has an odd number of digits"},
  };
  for (const auto& [text, message] : refusals) {
    std::vector<uint8_t> b = bytes(text);
    auto got = hex_decode_in_place(b);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidKeyMaterial);
    EXPECT_EQ(got.error().text(), message);
  }
}

TEST(KeyFormat, HexEncodingASecretInPlace) {
  auto v = hex_encode_secret(SecureVec::try_from_slice(std::vector<uint8_t>{0x01, 0xfe}).value());
  ASSERT_TRUE(v);
  auto text = v->with_bytes([](std::span<const uint8_t> b) {
                 return std::string(b.begin(), b.end());
               }).value();
  EXPECT_EQ(text, "01fe");
  EXPECT_TRUE(hex_encode_secret(SecureVec()).value().empty());
}

}  // namespace
}  // namespace tarnel::vault
