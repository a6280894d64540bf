#include "vault_api/key_armour.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "key_vectors.h"
#include "vault_api/white_space.h"

namespace tarnel::vault {
namespace {

using key_test::bytes;

TEST(KeyArmour, BoundaryLines) {
  struct Case {
    std::string line;
    const char* word;
    bool boundary;
  } cases[] = {
      {"-----BEGIN TARNEL PUBLIC KEY-----", "BEGIN", true},
      {"BEGIN TARNEL PUBLIC KEY", "BEGIN", true},
      {"----------BEGIN TARNEL PUBLIC KEY-", "BEGIN", true},
      {"  \t-----END TARNEL PUBLIC KEY-----\r", "END", true},
      {"----- BEGIN TARNEL PUBLIC KEY -----", "BEGIN", true},
      {"-----BEGIN  TARNEL PUBLIC KEY-----", "BEGIN", false},
      {"-----begin TARNEL PUBLIC KEY-----", "BEGIN", false},
      {"-----BEGIN tarnel public key-----", "BEGIN", false},
      {"-----BEGIN TARNEL PUBLIC KEY-----", "END", false},
      {"-----BEGIN TARNEL PUBLIC KEY----- x", "BEGIN", false},
      {"x -----BEGIN TARNEL PUBLIC KEY-----", "BEGIN", false},
      {"-----BEGINTARNEL PUBLIC KEY-----", "BEGIN", false},
      {"-----BEGIN-----", "BEGIN", false},
      {"", "BEGIN", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pem_text_boundary(c.line, c.word, kPublicKeyLabel).has_value(), c.boundary)
        << c.line;
    EXPECT_EQ(is_pem_boundary_line(bytes(c.line), c.word, kPublicKeyLabel), c.boundary) << c.line;
  }
  // Without a label, the one found is returned.
  EXPECT_EQ(parse_pem_text_boundary("-- END SOME LABEL --", "END", std::nullopt), "SOME LABEL");
  EXPECT_FALSE(
      parse_pem_text_boundary("-----BEGIN TARNEL PRIVATE KEY-----", "BEGIN", kPublicKeyLabel));
}

TEST(KeyArmour, TextBoundariesTrimUnicodeWhiteSpaceAndByteBoundariesOnlyAscii) {
  const std::string line =
      "\xe2\x80\x83-----BEGIN TARNEL PRIVATE KEY-----\xc2\xa0";  // em space, nbsp
  EXPECT_TRUE(parse_pem_text_boundary(line, "BEGIN", kPrivateKeyLabel));
  EXPECT_FALSE(is_pem_boundary_line(bytes(line), "BEGIN", kPrivateKeyLabel));
}

TEST(KeyArmour, StartsWithBeginLooksAtTheFirstLineOnly) {
  EXPECT_TRUE(
      starts_with_pem_begin(bytes("-----BEGIN TARNEL PRIVATE KEY-----\r\nabc"), kPrivateKeyLabel));
  EXPECT_TRUE(starts_with_pem_begin(bytes(" BEGIN TARNEL PRIVATE KEY"), kPrivateKeyLabel));
  EXPECT_FALSE(
      starts_with_pem_begin(bytes("\n-----BEGIN TARNEL PRIVATE KEY-----"), kPrivateKeyLabel));
  EXPECT_FALSE(
      starts_with_pem_begin(bytes("-----BEGIN TARNEL PUBLIC KEY-----\n"), kPrivateKeyLabel));
  EXPECT_FALSE(starts_with_pem_begin({}, kPrivateKeyLabel));
}

TEST(KeyArmour, WritesSixtyFourCharacterLines) {
  EXPECT_EQ(armour_text("L", bytes("abc")), "-----BEGIN L-----\nYWJj\n-----END L-----\n");
  // 48 bytes are exactly one line; 49 start a second.
  const std::string line(64, 'A');
  EXPECT_EQ(armour_text("L", std::vector<uint8_t>(48)),
            "-----BEGIN L-----\n" + line + "\n-----END L-----\n");
  EXPECT_EQ(armour_text("L", std::vector<uint8_t>(49)),
            "-----BEGIN L-----\n" + line + "\nAA==\n-----END L-----\n");
  EXPECT_EQ(armour_begin_line(kPrivateKeyLabel), "-----BEGIN TARNEL PRIVATE KEY-----\n");
  EXPECT_EQ(armour_end_line(kPublicKeyLabel), "-----END TARNEL PUBLIC KEY-----\n");
}

TEST(WhiteSpace, UnicodeWhiteSpaceIsTheListedCodePoints) {
  const char32_t white[] = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,   0xa0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  for (char32_t c : white)
    EXPECT_TRUE(is_unicode_white_space(c)) << uint32_t(c);
  // Neighbours and look-alikes that are not White_Space (some are spaces to other tables).
  for (char32_t c :
       std::initializer_list<char32_t>{0x00, 0x08, 0x0e, 0x1c, 0x1f, 0x21, 0x84, 0x86, 0x180e,
                                       0x200b, 0x200c, 0x2027, 0x2030, 0x2060, 0xfeff, 0x3001}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << uint32_t(c);
  }
}

TEST(WhiteSpace, TrimsWholeCodePoints) {
  EXPECT_EQ(trim_unicode_white_space("\xe3\x80\x80 a b\xc2\x85\xe2\x80\xa8"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\xc2\xa0"), "");
  EXPECT_EQ(trim_unicode_white_space(""), "");
  // U+200B ZERO WIDTH SPACE is no White_Space.
  EXPECT_EQ(trim_unicode_white_space("\xe2\x80\x8b x \xe2\x80\x8b"), "\xe2\x80\x8b x \xe2\x80\x8b");
  EXPECT_EQ(trim_unicode_white_space_start(" \t x "), "x ");
  EXPECT_EQ(trim_ascii_white_space("\f\r\n\t x \xc2\xa0"), "x \xc2\xa0");
}

}  // namespace
}  // namespace tarnel::vault
