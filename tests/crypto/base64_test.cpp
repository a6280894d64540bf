/*
 * Checks Base64 encoding and strict decoding in four variants: standard or URL-safe alphabet, with
 * or without padding. Known pairs and a round trip over every byte value cover the accepted texts,
 * and a table of malformed texts covers the refusals. Each malformed text must give the same
 * error, whatever its defect.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::crypto {
namespace {

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// RFC 4648 section 10, in each variant.
TEST(Base64, Rfc4648Vectors) {
  // The lengths cover each remainder modulo three. Two bytes such as "fo" are 16 bits, which fill
  // three characters with two bits to spare and take one '='.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    // For "Zm8=" the search gives 3 and the cut leaves "Zm8". Without any '=' it gives npos, and
    // substr then keeps the whole text.
    std::string padded = encoded, unpadded = padded.substr(0, padded.find('='));
    for (auto v : {Base64Variant::Standard, Base64Variant::UrlSafe}) {
      EXPECT_EQ(base64_encode(bytes(plain), v), padded);
      EXPECT_EQ(base64_decode(padded, v).value(), bytes(plain));
    }
    for (auto v : {Base64Variant::StandardNoPadding, Base64Variant::UrlSafeNoPadding}) {
      EXPECT_EQ(base64_encode(bytes(plain), v), unpadded);
      EXPECT_EQ(base64_decode(unpadded, v).value(), bytes(plain));
    }
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoCharacters) {
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  const std::vector<uint8_t> data = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(data, Base64Variant::Standard), "+/+/");
  EXPECT_EQ(base64_encode(data, Base64Variant::UrlSafe), "-_-_");
  EXPECT_EQ(base64_decode("+/+/", Base64Variant::StandardNoPadding).value(), data);
  EXPECT_EQ(base64_decode("-_-_", Base64Variant::UrlSafeNoPadding).value(), data);
  // 256 is 85 * 3 + 1, so the round trip also ends in a lone byte, which needs "==" in the padded
  // variants.
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<uint8_t>(i);
  for (auto v : {Base64Variant::Standard, Base64Variant::StandardNoPadding, Base64Variant::UrlSafe,
                 Base64Variant::UrlSafeNoPadding})
    EXPECT_EQ(base64_decode(base64_encode(all, v), v).value(), all);
}

TEST(Base64, StrictDecodingRefuses) {
  // In "Zh==" the 'h' stands for 33, binary 100001, but a single byte uses only its top two bits.
  // The low four must be zero, as in 'g' (32), or several texts would decode to the same byte. In
  // "Zm9=" the '9' is 61, whose low two bits are likewise not zero.
  struct Case {
    const char* text;
    Base64Variant variant;
  } cases[] = {
      {"Zg", Base64Variant::Standard},                    // padding missing
      {"Zg=", Base64Variant::Standard},                   // padding short
      {"Zg===", Base64Variant::Standard},                 // padding long
      {"Zg==", Base64Variant::StandardNoPadding},         // padding where none belongs
      {"Zh==", Base64Variant::Standard},                  // unused bits set
      {"Zm9=", Base64Variant::Standard},                  // unused bits set
      {"Z", Base64Variant::StandardNoPadding},            // a lone character is not a byte
      {"Zm9v Yg==", Base64Variant::Standard},             // whitespace
      {"Zm9v\nYg==", Base64Variant::Standard},            // line break
      {"Zg==Zg==", Base64Variant::Standard},              // data after padding
      {"-_-_", Base64Variant::Standard},                  // URL-safe characters
      {"+/+/", Base64Variant::UrlSafe},                   // standard characters
      {"Zm9v*", Base64Variant::StandardNoPadding},        // outside both alphabets
      {"Zm9v\xff\xff\xff\xff", Base64Variant::Standard},  // bytes above ASCII
      {"\xe6\xe6\xe6\xe6\xfa\xa5\x92\xa6", Base64Variant::UrlSafe},
      {"Zm9vYmE\x80", Base64Variant::StandardNoPadding},
      {"Zm9vYm\xc3\xa9", Base64Variant::UrlSafeNoPadding},  // a UTF-8 letter
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, c.variant);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), CryptoError::InvalidEncoding) << c.text;
  }
}

}  // namespace
}  // namespace tarnel::crypto
