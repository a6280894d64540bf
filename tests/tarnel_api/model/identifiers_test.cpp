/*
 * Pins the exact results of the small value types: ids, variable names and values, permission
 * bits, listing defaults and the fast hash. The validators return either the canonical value or an
 * error whose kind, text or message is compared literally, so a change of wording fails here too.
 * Limits are tested on both sides, with the largest accepted input next to the first refused one.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarnel_api/model/fast_hash.h"
#include "tarnel_api/model/list_options.h"
#include "tarnel_api/model/security.h"
#include "tarnel_api/model/tarnel_id.h"
#include "tarnel_api/model/variable_name.h"
#include "tarnel_api/model/variable_sensitivity.h"

namespace tarnel::model {
namespace {

// The plain constructor keeps all 16 bytes as given, whereas from_random_bytes overwrites the
// version and variant bits. Byte 6 goes from f6 to 46, as its high nibble becomes 4, and byte 8
// from f8 to b8, as its top two bits become 10.
TEST(TarnelId, TextAndVersionBits) {
  TarnelId::Bytes raw{};
  for (size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(TarnelId(raw).to_string(), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  EXPECT_EQ(TarnelId::from_random_bytes(raw).to_string(), "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");

  auto a = TarnelId::new_random();
  auto b = TarnelId::new_random();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  for (const TarnelId& id : {*a, *b}) {
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    // The variant fixes two bits of this digit and leaves two random, hence four possible values.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    for (char c : text)
      EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
}

// A bare name is accepted only as a single component and gains a leading "/", so "x" and "/x" are
// the same variable while "a/b" is refused.
TEST(VariableName, CanonicalFormsAndRefusals) {
  EXPECT_EQ(*validate_variable_name("x"), "/x");
  EXPECT_EQ(*validate_variable_name("/x"), "/x");
  EXPECT_EQ(*validate_variable_name("/a/b_1/C"), "/a/b_1/C");
  EXPECT_EQ(*validate_variable_name("_"), "/_");
  EXPECT_EQ(VariableName::create("x")->text(), "/x");

  // A component may have 255 bytes, and the added "/" makes the canonical form 256.
  const std::string bare255(255, 'n');
  EXPECT_EQ(validate_variable_name(bare255)->size(), 256u);
  const std::string rooted256 = "/" + bare255;
  EXPECT_EQ(*validate_variable_name(rooted256), rooted256);

  // The name with a NUL needs its explicit length, or the string would end at "/a" and be valid.
  const std::string refused[] = {
      "",     "/",     "x/",  "/x/",  "//x",         "/a//b",         "/1a",
      "/a-b", "/a.b",  "a/b", "/a:b", "/\xC3\xA9",   "/a\\b",         std::string("/a\0", 3),
      "/.",   "/a/..", "1",   " x",   bare255 + "n", rooted256 + "n",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    auto v = validate_variable_name(name);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(v.error().text(), name);  // the whole name, not the failing component
  }
  // Names are case-sensitive and "A" (0x41) sorts before "a" (0x61).
  EXPECT_LT(*VariableName::create("/A"), *VariableName::create("/a"));
}

TEST(VariableValue, SizeAndCharacters) {
  EXPECT_TRUE(validate_variable_value_ref(std::string(1048576, 'v')).has_value());
  auto big = validate_variable_value_ref(std::string(1048577, 'v'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "security limit exceeded: variable value exceeds 1048576 bytes");

  // Tab, line feed and carriage return are allowed in values, and so is U+200B, which globs
  // refuse.
  EXPECT_EQ(*validate_variable_value("a\tb\nc\r\xC3\xA9\xE2\x80\x8B"),
            "a\tb\nc\r\xC3\xA9\xE2\x80\x8B");
  EXPECT_TRUE(validate_variable_value_ref("").has_value());
  // DEL and the range up to U+009F count as controls as well as the bytes below 0x20.
  for (const std::string& bad :
       {std::string("a\0", 2), std::string("\x01"), std::string("\x0B"), std::string("\x1F"),
        std::string("\x7F"), std::string("\xC2\x85"), std::string("\xC2\x9F")}) {
    auto v = validate_variable_value(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(),
              "invalid input: variable value contains unsupported control characters");
  }
  EXPECT_TRUE(validate_variable_value_ref("\xC2\xA0").has_value());  // U+00A0 is not a control
  // 0xC3 opens a two-byte sequence that never gets its second byte.
  EXPECT_EQ(validate_variable_value_ref("\xC3").error().message(),
            "invalid input: variable value is not valid utf-8");
}

TEST(Permissions, OnlyTheNineAccessBits) {
  EXPECT_EQ(*validate_permissions(0), 0u);
  EXPECT_EQ(*validate_permissions(0777), 0777u);
  // 01000 is the lowest bit above 0777. Extra bits cause a refusal instead of being masked off,
  // and the message prints the mode in octal.
  EXPECT_EQ(validate_permissions(01000).error().message(),
            "invalid input: permissions 1000 include unsupported bits");
  EXPECT_EQ(validate_permissions(04755).error().message(),
            "invalid input: permissions 4755 include unsupported bits");
}

TEST(ListOptions, Defaults) {
  ListOptions o(TarnelPath::root());
  EXPECT_FALSE(o.limit.has_value());
  EXPECT_FALSE(o.glob.has_value());
  EXPECT_FALSE(o.recursive);
  EXPECT_TRUE(o.include_files && o.include_symlinks && o.include_directories);
  EXPECT_EQ(o.path.text(), "/");
  EXPECT_EQ(sensitivity_name(VariableSensitivity::Normal), "Normal");
  EXPECT_EQ(sensitivity_name(VariableSensitivity::Secret), "Secret");
}

TEST(FastHasher, IsFnv1aOverLittleEndianBytes) {
  // Published FNV-1a 64 of eight zero bytes, and of the bytes 01 02 ... 08.
  FastHasher zero;
  zero.write_u64(0);
  EXPECT_EQ(zero.finish(), 0xa8c7f832281a39c5ull);
  FastHasher counting;
  // The low byte is hashed first, so this value feeds 01, 02 and so on to 08, the order in which
  // the loop below recomputes the hash.
  counting.write_u64(0x0807060504030201ull);
  uint64_t expected = 0xcbf29ce484222325ull;
  for (uint64_t b = 1; b <= 8; ++b)
    expected = (expected ^ b) * 0x100000001b3ull;
  EXPECT_EQ(counting.finish(), expected);
  // The function object gives the same result as one write_u64 followed by finish.
  EXPECT_EQ(FastHash{}(0), static_cast<size_t>(0xa8c7f832281a39c5ull));
}

}  // namespace
}  // namespace tarnel::model
