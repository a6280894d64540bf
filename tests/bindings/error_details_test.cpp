/*
 * Checks how an error's display text is turned back into structured fields. The text is split into
 * words, and their positions decide whether it is a format version error and where its artifact
 * and two version numbers stand; other text gets the code "native". The detail is whatever follows
 * the first period and space, for either code. Ill-formed UTF-8 is replaced, so the message field
 * holds valid text.
 */
#include "bindings/error_details.h"

#include <gtest/gtest.h>

#include "tarnel_api/model/error.h"
#include "tarnel_api/model/utf8.h"

namespace tarnel::bindings {
namespace {

using model::ArtifactKind;

TEST(ErrorDetails, EmptyTextIsNative) {
  auto d = error_details("");
  EXPECT_EQ(d.code(), "native");
  EXPECT_EQ(d.artifact(), "");
  EXPECT_EQ(d.found(), 0u);
  EXPECT_EQ(d.supported(), 0u);
  EXPECT_EQ(d.message(), "");
  EXPECT_EQ(d.detail(), "");
}

TEST(ErrorDetails, FormatVersionErrors) {
  for (ArtifactKind artifact : {ArtifactKind::Tarnel, ArtifactKind::Vault}) {
    // The text comes from the real error factory, so rewording that message without adapting the
    // parser fails here.
    const std::string text = Error::unsupported_format_version(artifact, 2, 1).message();
    auto d = error_details(text);
    EXPECT_EQ(d.code(), "unsupported_format_version");
    EXPECT_EQ(d.artifact(), model::artifact_word(artifact));
    EXPECT_EQ(d.found(), 2u);
    EXPECT_EQ(d.supported(), 1u);
    EXPECT_EQ(d.message(), text);
    // The hint is the part of the message after its first ". ", which is why it comes back as the
    // detail.
    EXPECT_EQ(d.detail(), model::migration_hint(artifact));
  }
}

TEST(ErrorDetails, ParseCases) {
  struct Case {
    std::string_view text;
    std::string_view code;
    std::string_view artifact;
    uint32_t found;
    uint32_t supported;
    std::string_view detail;
  };
  // Counting words from 0, the code depends on word 0 being "unsupported" and word 2 being
  // "format"; word 1 is the artifact, word 4 the found version and word 10 the supported one. The
  // words between are not checked, so "a b c d e" serves as well as the usual sentence. A number
  // that is missing or unreadable becomes 0 without changing the code.
  const Case cases[] = {
      // An artifact name with a space shifts the words: no longer recognised.
      {"unsupported old archive format version 2; this Tarnel build supports version 1. Hint",
       "native", "", 0, 0, "Hint"},
      // Eleven digits do not fit 32 bits.
      {"unsupported archive format version 12345678901; this Tarnel build supports version 1.",
       "unsupported_format_version", "archive", 0, 1, ""},
      {"unsupported archive format version x7; this Tarnel build supports version +9.",
       "unsupported_format_version", "archive", 0, 9, ""},
      {"unsupported archive format version +7; a b c d e 4294967295. rest",
       "unsupported_format_version", "archive", 7, 4294967295u, "rest"},
      // Too few words for the versions; the code needs only three.
      {"unsupported vault format", "unsupported_format_version", "vault", 0, 0, ""},
      {"unsupported vault version 3", "native", "", 0, 0, ""},
      {"Unsupported vault format version 3", "native", "", 0, 0, ""},
      // Words split at any Unicode white space, empty ones dropped.
      {"  unsupported\xC2\xA0vault\xE2\x80\x83 format\tversion\n5;", "unsupported_format_version",
       "vault", 5, 0, ""},
      // Only the first ". " counts; a "." without a space does not.
      {"a.b. c. d", "native", "", 0, 0, "c. d"},
      {"ends with a dot.", "native", "", 0, 0, ""},
  };
  for (const Case& c : cases) {
    auto d = error_details(c.text);
    EXPECT_EQ(d.code(), c.code) << c.text;
    EXPECT_EQ(d.artifact(), c.artifact) << c.text;
    EXPECT_EQ(d.found(), c.found) << c.text;
    EXPECT_EQ(d.supported(), c.supported) << c.text;
    // The message keeps the whole text, leading spaces and detail included.
    EXPECT_EQ(d.message(), c.text) << c.text;
    EXPECT_EQ(d.detail(), c.detail) << c.text;
  }
}

TEST(ErrorDetails, VersionTokenNumbers) {
  // Trailing punctuation and a single leading plus are dropped, so "+7;" gives 7. 4294967295 is
  // the largest value that fits 32 bits; one more gives 0. A result of 0 therefore means either a
  // real zero or a token that is no number.
  const std::pair<std::string_view, uint32_t> cases[] = {
      {"2;", 2},         {"1.", 1},          {"+7;", 7},
      {"7", 7},          {"0", 0},           {"4294967295", 4294967295u},
      {"4294967296", 0}, {"12345678901", 0}, {"x7", 0},
      {"-7", 0},         {"+", 0},           {"-", 0},
      {"", 0},           {";;", 0},          {"++7", 0},
      {"7a7", 0},        {"007;", 7},
  };
  for (const auto& [token, number] : cases) {
    EXPECT_EQ(version_token_number(token), number) << token;
  }
}

TEST(ErrorDetails, IllFormedBytesBecomeReplacementCharacters) {
  // The literals are split before "b" because b is a hex digit and would be read as part of the
  // escape. A cut-off but so far valid sequence becomes one replacement, while F4 90 80 80, which
  // lies beyond U+10FFFF, gives one for each of its four bytes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated sequence: one replacement
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // the euro sign is kept
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(model::utf8_lossy(in), out);
  // Shows that error_details itself applies the replacement, not just the helper tested above.
  EXPECT_EQ(error_details("bad \xFF. x").message(), "bad \xEF\xBF\xBD. x");
}

}  // namespace
}  // namespace tarnel::bindings
