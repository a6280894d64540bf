/*
 * Checks strings whose bytes live in secure memory: which byte sequences are accepted as UTF-8,
 * what becomes of the caller's source buffer, and how text is cloned, appended to a SecureVec or
 * taken from the environment. Conversion from a byte vector validates and consumes its source,
 * whereas the environment route takes the bytes as they are.
 */
#include "page_api/secure_string.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heap_test_support.h"

namespace tarnel::page_api {
namespace {

std::string text_of(const SecureString& s) {
  auto r = s.with_text([](std::string_view t) { return std::string(t); });
  EXPECT_TRUE(r);
  return r.value_or("");
}

// Several rows sit on either side of a limit: F4 8F BF BF is the last code point and F4 90 80 80
// the first one past it, so the range allowed for the second byte depends on the first.
TEST(SecureString, Utf8Validation) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool valid;
  } cases[] = {
      {{}, true},
      {{'a', 'b'}, true},
      {{0xC3, 0xA9}, true},               // é
      {{0xE2, 0x82, 0xAC}, true},         // €
      {{0xF0, 0x9F, 0x98, 0x80}, true},   // U+1F600
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},   // U+10FFFF
      {{0xC3, 0x28}, false},              // bad continuation
      {{0xC0, 0x80}, false},              // overlong NUL
      {{0xE0, 0x80, 0x80}, false},        // overlong
      {{0xF0, 0x80, 0x80, 0x80}, false},  // overlong
      {{0xED, 0xA0, 0x80}, false},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xE2, 0x82}, false},              // cut short
      {{0x80}, false},                    // lone continuation
      {{0xFF}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
    auto s = SecureString::try_from_utf8(std::vector<uint8_t>(c.bytes));
    if (c.valid) {
      ASSERT_TRUE(s);
      // The length counts bytes, not characters: the euro sign counts as 3.
      EXPECT_EQ(s->len(), c.bytes.size());
    } else {
      EXPECT_EQ(s, std::unexpected(Error::InvalidUtf8));
    }
  }
}

TEST(SecureString, SourcesAreReleasedOnEveryPath) {
  // The loop variable is a value, because the elements of an initializer list are const and could
  // not be moved from. The first source is refused and the second accepted.
  for (std::vector<uint8_t> source :
       {std::vector<uint8_t>{0xC3, 0x28}, std::vector<uint8_t>{'o', 'k'}}) {
    (void)SecureString::try_from_utf8(std::move(source));
    EXPECT_EQ(source.capacity(), 0u);  // NOLINT(bugprone-use-after-move): the wipe is the contract
  }
}

TEST(SecureString, Utf8SourceLeavesNoCopyOnEitherPath) {
  struct Case {
    const char* what;
    uint8_t fill;
    bool valid;
  } cases[] = {{"valid text", 'p', true}, {"invalid text", 0xFF, false}};
  for (const auto& c : cases) {
    std::vector<uint8_t> source(200, c.fill);
    source.reserve(256);
    // The address is taken after reserve, which may move the bytes to a new block.
    const uint8_t* block = source.data();
    auto s = SecureString::try_from_utf8(std::move(source));
    // This comes straight after the call, since a later allocation could reuse the released block.
    EXPECT_EQ(testing::nonzero_released_bytes(block, 16, 256), 0u) << c.what;
    EXPECT_EQ(s.has_value(), c.valid) << c.what;
  }
}

TEST(SecureString, FromTextCloneAndAppend) {
  auto s = SecureString::try_from_slice("pässword");
  ASSERT_TRUE(s);
  EXPECT_EQ(text_of(*s), "pässword");
  auto copy = s->try_clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(text_of(*copy), "pässword");

  auto target = SecureVec::try_from_slice(std::vector<uint8_t>{'>'});
  ASSERT_TRUE(target);
  ASSERT_TRUE(s->append_to_secure_vec(*target));
  EXPECT_EQ(target->len(), 1 + s->len());
  // Appending the empty string changes nothing and needs no lock.
  SecureString empty;
  read_access([&](SecureReadAccess&) { EXPECT_TRUE(empty.append_to_secure_vec(*target)); });
  EXPECT_EQ(target->len(), 1 + s->len());
  auto joined = target->with_bytes(
      [](std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); });
  EXPECT_EQ(joined, ">pässword");
}

TEST(SecureString, FromEnvironmentTakesTheRawBytes) {
  const char* name = "TARNEL_SECURE_STRING_TEST_VALUE";
  unsetenv(name);
  // A missing variable is no error: the outer result succeeds and the optional inside it is empty.
  auto absent = SecureString::try_from_env(name);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // The pair C3 28 is refused by try_from_utf8 but must pass unchanged here.
  ASSERT_EQ(setenv(name, "\xC3\x28secret", 1), 0);
  auto present = SecureString::try_from_env(name);
  // Unsetting before the assertions keeps a failed one from leaving the variable to later tests.
  unsetenv(name);
  ASSERT_TRUE(present);
  ASSERT_TRUE(present->has_value());
  EXPECT_EQ(text_of(**present), "\xC3\x28secret");

  ASSERT_EQ(setenv(name, "", 1), 0);
  auto empty = SecureString::try_from_env(name);
  unsetenv(name);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ((*empty)->len(), 0u);
}

}  // namespace
}  // namespace tarnel::page_api
