#include "tarnel_api/model/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::model {
namespace {

TEST(Glob, Validation) {
  struct Case {
    std::string glob;
    bool accepted;
  } cases[] = {
      {"*.txt", true},
      {"**/*.txt", true},
      {"**", true},
      {"a b/?", true},
      {std::string(4096, 'x'), true},
      {std::string(4097, 'x'), false},
      {"", false},
      {"/x", false},
      {"x/", false},
      {"x//y", false},
      {"./x", false},
      {"x/..", false},
      {"a:b", false},
      {"a\\b", false},
      {"a\nb", false},
      {"a\xE2\x80\x8B", false},  // U+200B
      {"a\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.glob.substr(0, 20));
    auto v = validate_glob(c.glob);
    EXPECT_EQ(v.has_value(), c.accepted);
    // The accepted rows are already in composed form, so the result equals the input. The row with
    // \xFF skips the message check because its text is not valid UTF-8.
    if (v) {
      EXPECT_EQ(*v, c.glob);
    } else if (c.glob.find('\xFF') == std::string::npos) {
      EXPECT_EQ(v.error().message(), "invalid tarnel path: " + c.glob);
    }
  }
  // Validation returns composed text, which can differ from the input: "e" plus U+0301 becomes
  // U+00E9, 7 bytes in and 6 out.
  EXPECT_EQ(*validate_glob("cafe\xCC\x81*"), "caf\xC3\xA9*");
}

TEST(Glob, Matching) {
  struct Case {
    const char* glob;
    const char* path;
    bool matches;
  } cases[] = {
      {"*", "*x", true},
      {"*", "x", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"*.txt", "x.txt", true},
      {"*.txt", "d/x.txt", false},
      {"**/*.txt", "x.txt", true},
      {"**/*.txt", "d/x.txt", true},
      {"**/*.txt", "/d/x.txt", true},
      {"**/*.txt", "d/x.txt/y", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},  // "?" is one character, not one byte
      {"**", "a/b/c", true},
      {"**", "/a", true},
      {"**", "", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"a**b", "aXYb", true},  // "**" inside a component acts as two "*"
      {"a**b", "a/b", false},
      {"*a*b", "xaybzab", true},
      {"*a*b", "xaybza", false},
      {"x*", "x", true},
      {"?", "", false},
      {"abc", "abd", false},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " ~ " + c.path);
    EXPECT_EQ(glob_matches(c.glob, c.path), c.matches);
  }
}

// Many "**" against a deep path would take exponential time with plain backtracking.
TEST(Glob, ManyDoubleStarsAgainstADeepPath) {
  std::string glob = "**";
  // Each round adds 5 bytes, so 818 rounds give 4092 and "/b" makes 4094, still within the
  // accepted 4096.
  while (glob.size() + 5 <= 4096)
    glob += "/a/**";
  glob += "/b";
  ASSERT_TRUE(validate_glob(glob).has_value());
  std::string path;
  for (int i = 0; i < 64; ++i)
    path += "/a";
  EXPECT_FALSE(glob_matches(glob, path));
  std::string stars = "**";
  // Here 1364 rounds give 4094 bytes, and either ending brings the glob to exactly 4096.
  while (stars.size() + 3 <= 4096)
    stars += "/**";
  EXPECT_TRUE(glob_matches(stars + "/a", path));
  EXPECT_FALSE(glob_matches(stars + "/b", path));
}

}  // namespace
}  // namespace tarnel::model
