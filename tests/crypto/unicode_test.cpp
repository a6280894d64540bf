#include "crypto/unicode.h"

#include <gtest/gtest.h>

namespace tarnel::crypto {
namespace {

TEST(Unicode, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xc3\x28", false},             // bad continuation
      {"\xc0\xaf", false},             // overlong '/'
      {"\xed\xa0\x80", false},         // surrogate U+D800
      {"\xf4\x90\x80\x80", false},     // past U+10FFFF
      {"\xe2\x82", false},             // cut short
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8; callers refuse it
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Unicode, Nfc) {
  // "e" + COMBINING ACUTE ACCENT composes to U+00E9.
  EXPECT_EQ(to_nfc("e\xcc\x81").value(), "\xc3\xa9");
  EXPECT_FALSE(is_nfc("e\xcc\x81"));
  EXPECT_TRUE(is_nfc("\xc3\xa9"));
  EXPECT_TRUE(is_nfc("ascii"));
  EXPECT_FALSE(to_nfc("\xc3\x28").has_value());
  EXPECT_FALSE(is_nfc("\xc3\x28"));
  // Hangul jamo compose to a syllable.
  EXPECT_EQ(to_nfc("\xe1\x84\x80\xe1\x85\xa1").value(), "\xea\xb0\x80");
}

}  // namespace
}  // namespace tarnel::crypto
