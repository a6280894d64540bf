/*
 * Tests the error type by the strings and numbers it yields. message() puts the fixed phrase of
 * the kind before the payload, while diagnostic() writes the name of the kind with the payload
 * quoted and escaped. The strings are compared whole, so a change of wording or punctuation fails
 * here. Further tests cover the conversion from secure memory errors and the lifetime of a copy.
 */
#include "tarnel_api/model/error.h"

#include <gtest/gtest.h>

namespace tarnel::model {
namespace {

TEST(Error, DisplayedTexts) {
  // A corrupt record shows its phrase alone, or the phrase, a colon and the text when it has one.
  // Invalid input keeps the colon even when its text is empty.
  struct Case {
    Error e;
    uint8_t kind;
    const char* text;
  } cases[] = {
      {Error::corrupt_header(), 0, "corrupt tarnel header"},
      {Error::corrupt_record(), 2, "corrupt tarnel page or record"},
      {Error(ErrorKind::CorruptRecord, "key directory damaged; recover the tarnel"), 2,
       "corrupt tarnel page or record: key directory damaged; recover the tarnel"},
      {Error::corrupt_vault_record("x"), 3, "corrupt vault record: x"},
      {Error::invalid_key(), 4, "open failed or payload authentication failed"},
      {Error::not_found("/a"), 5, "tarnel entry not found: /a"},
      {Error::already_exists("/a"), 6, "tarnel entry already exists: /a"},
      {Error::invalid_path("a"), 7, "invalid tarnel path: a"},
      {Error::invalid_input(""), 8, "invalid input: "},
      {Error::invalid_key_material("k"), 9, "invalid key material: k"},
      {Error::invalid_operation("o"), 10, "invalid operation: o"},
      {Error::vault_unavailable("v"), 11, "vault unavailable: v"},
      {Error::lock_unavailable("l"), 12, "lock unavailable: l"},
      {Error::configuration("c"), 13, "configuration error: c"},
      {Error::unsupported_host_path("h"), 14, "unsupported host path: h"},
      {Error::io("read /x: boom"), 15, "io error: read /x: boom"},
      {Error::security_limit("s"), 16, "security limit exceeded: s"},
      {Error::truncated(), 17, "truncated tarnel input"},
  };
  for (const auto& c : cases) {
    // Compares the number behind the enumerator, so reordering the kinds fails. Number 1 belongs
    // to the version error, which the next test checks.
    EXPECT_EQ(static_cast<uint8_t>(c.e.kind()), c.kind);
    EXPECT_EQ(c.e.message(), c.text);
  }
}

TEST(Error, FormatVersionTextFollowsTheArtifact) {
  // The arguments are the version found, then the one supported. The artifact changes both the
  // noun and the advice: an archive needs its own path and an output path, a vault just an output
  // directory.
  EXPECT_EQ(Error::unsupported_format_version(ArtifactKind::Tarnel, 7, 1).message(),
            "unsupported archive format version 7; this Tarnel build supports version 1. Run "
            "`tarnel migrate archive <path> --output <path>` or use `--replace`.");
  EXPECT_EQ(Error::unsupported_format_version(ArtifactKind::Vault, 3, 2).message(),
            "unsupported vault format version 3; this Tarnel build supports version 2. Run "
            "`tarnel migrate vault --output <directory>` or use `--replace`.");
  EXPECT_EQ(
      static_cast<uint8_t>(Error::unsupported_format_version(ArtifactKind::Vault, 3, 2).kind()), 1);
}

TEST(Error, PayloadShownUnchangedAndDiagnosticEscapes) {
  // The explicit length keeps the zero byte and the letter after it; a plain C string would end at
  // the zero.
  std::string odd("a:b\nc\0d", 7);
  Error e = Error::invalid_input(odd);
  EXPECT_EQ(e.message(), "invalid input: " + odd);
  EXPECT_EQ(e.diagnostic(), "InvalidInput(\"a:b\\nc\\u{0}d\")");
  EXPECT_EQ(Error::truncated().diagnostic(), "Truncated");
  EXPECT_EQ(Error::unsupported_format_version(ArtifactKind::Vault, 3, 2).diagnostic(),
            "UnsupportedFormatVersion { artifact: Vault, found: 3, supported: 2 }");
}

TEST(Error, FromSecureMemoryError) {
  // This form of initialization needs an implicit conversion, which lets a secure memory error be
  // used where an Error is expected.
  Error e = page_api::Error::LockFailed;
  EXPECT_EQ(e.kind(), ErrorKind::SecurityLimitExceeded);
  EXPECT_EQ(e.message(), "security limit exceeded: secure memory lock failed");
}

TEST(Error, CopyOutlivesOriginal) {
  auto first = std::make_unique<Error>(Error::not_found("/kept"));
  Error copy = *first;
  // The original is destroyed before the copy is read, so the copy must keep the text alive itself
  // and not merely point into the first object.
  first.reset();
  EXPECT_EQ(copy.message(), "tarnel entry not found: /kept");
}

}  // namespace
}  // namespace tarnel::model
