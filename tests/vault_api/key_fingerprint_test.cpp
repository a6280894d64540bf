#include "vault_api/key_fingerprint.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "key_vectors.h"

namespace tarnel::vault {
namespace {

using key_test::b64_field;
using key_test::hex_field;
using key_test::text;
using key_test::vectors;

void expect_invalid_input(const Error& e, std::string_view text) {
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(e.text(), text);
}

// Fingerprints, hex pairs, codes and readings computed by Python (tests/vectors/key_texts.py).
TEST(KeyFingerprint, MatchesIndependentVectors) {
  const auto& cases = vectors()["fingerprints"];
  ASSERT_GE(cases.size(), 5u);
  for (const auto& c : cases) {
    auto fp = hex_field(c["bytes"]);
    if (c.contains("input_b64")) {
      Fingerprint got = fingerprint_bytes(b64_field(c["input_b64"]));
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), fp);
    }
    EXPECT_EQ(format_fingerprint_hex_pairs(fp), text(c["hex_pairs"]));
    auto code = format_fingerprint_crockford_96(fp).value();
    EXPECT_EQ(code, text(c["crockford"]));
    EXPECT_EQ(format_fingerprint_crockford_96_reading(code), text(c["reading"]));

    auto back = decode_fingerprint_hex(c["hex_pairs"].get<std::string>()).value();
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), fp);
    auto bits = decode_fingerprint_crockford_96(code).value();
    EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.end()),
              std::vector<uint8_t>(fp.begin(), fp.begin() + 12));
  }
}

TEST(KeyFingerprint, OfAPublicKeyIsThatOfItsRecord) {
  const auto& key_vectors = vectors()["keys"];
  for (const auto& c : key_vectors) {
    auto key = key_test::key_pair(c).public_key();
    Fingerprint fp = public_key_fingerprint(key);
    EXPECT_EQ(std::vector<uint8_t>(fp.begin(), fp.end()), hex_field(c["fingerprint"]["bytes"]));
  }
}

TEST(KeyFingerprint, HexPairsOfShortInputs) {
  EXPECT_EQ(format_fingerprint_hex_pairs(std::vector<uint8_t>{5}), "05");
  EXPECT_EQ(format_fingerprint_hex_pairs({}), "");
  EXPECT_EQ(format_fingerprint_hex_pairs(Fingerprint{}).size(), 47u);
}

TEST(KeyFingerprint, HexDecodingDropsSeparatorsAnywhere) {
  const Fingerprint want = {0x35, 0x3a, 0x6a, 0x2b, 0x9b, 0xf1, 0xec, 0xee,
                            0xd2, 0x5b, 0x5a, 0x5f, 0x49, 0x0d, 0x86, 0x4d};
  for (const char* text : {
           "353a6a2b9bf1eceed25b5a5f490d864d",
           "35 3A 6A 2B 9B F1 EC EE D2 5B 5A 5F 49 0D 86 4D",
           "35:3a:6a:2b:9b:f1:ec:ee:d2:5b:5a:5f:49:0d:86:4d",
           "3-5:3a 6\t\na2b9bf1-eceed25b5a5f490d864d\r\f",
       }) {
    EXPECT_EQ(decode_fingerprint_hex(text).value(), want) << text;
  }
}

TEST(KeyFingerprint, HexDecodingRefusals) {
  const std::string groups =
      "fingerprint must contain 16 two-digit hex groups; short PINs are too small to "
      "authenticate a public key";
  const std::pair<std::string, std::string> cases[] = {
      {"0x353a6a2b9bf1eceed25b5a5f490d864d", "fingerprint contains invalid hex"},
      {"353a6a2b9bf1eceed25b5a5f490d864", "fingerprint contains invalid hex"},  // odd
      {"353a6a2b9bf1eceed25b5a5f490d864g", "fingerprint contains invalid hex"},
      {"35.3a", "fingerprint contains invalid hex"},
      {"353a6a2b9bf1eceed25b5a5f490d86", groups},      // 15 bytes
      {"353a6a2b9bf1eceed25b5a5f490d864d00", groups},  // 17 bytes
      {"", groups},
      {" - : ", groups},
  };
  for (const auto& [text, message] : cases) {
    auto got = decode_fingerprint_hex(text);
    ASSERT_FALSE(got) << text;
    expect_invalid_input(got.error(), message);
  }
}

TEST(KeyFingerprint, CrockfordCodeIgnoresTheLastFourBytes) {
  Fingerprint fp{};
  for (size_t i = 0; i < fp.size(); ++i)
    fp[i] = static_cast<uint8_t>(0x11 * i + 7);
  auto code = format_fingerprint_crockford_96(fp).value();
  EXPECT_EQ(code.size(), 24u);
  for (size_t dash : {4u, 9u, 14u, 19u})
    EXPECT_EQ(code[dash], '-');
  EXPECT_TRUE(code.back() == '0' || code.back() == 'g');
  for (size_t i = 12; i < 16; ++i)
    fp[i] ^= 0xff;
  EXPECT_EQ(format_fingerprint_crockford_96(fp).value(), code);
  // Exactly 12 bytes are enough; 11 are not.
  EXPECT_EQ(format_fingerprint_crockford_96(std::span(fp).first(12)).value(), code);
  auto short_input = format_fingerprint_crockford_96(std::span(fp).first(11));
  ASSERT_FALSE(short_input);
  expect_invalid_input(short_input.error(), "fingerprint must contain at least 96 bits");
}

TEST(KeyFingerprint, CrockfordDecodingIsLenient) {
  const std::string code = vectors()["fingerprints"][5]["crockford"];
  const auto want = decode_fingerprint_crockford_96(code).value();
  std::string upper = code, underscored = code, spaced;
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto& c : underscored)
    c = c == '-' ? '_' : c;
  for (char c : code) {
    if (c != '-') spaced += std::string(1, c) + " \t";
  }
  for (const auto& text : {upper, underscored, spaced, "\n" + code + "\r\n"}) {
    EXPECT_EQ(decode_fingerprint_crockford_96(text).value(), want) << text;
  }
  // O reads as 0, I and L (either case) as 1.
  const auto ones = decode_fingerprint_crockford_96("1111-1111-1111-1111-1110").value();
  for (const char* text : {"iIlL-1111-1111-1111-111o", "llll-iiii-IIII-LLLL-111O"}) {
    EXPECT_EQ(decode_fingerprint_crockford_96(text).value(), ones) << text;
  }
}

TEST(KeyFingerprint, CrockfordDecodingRefusals) {
  const std::string count = "fingerprint code must contain 20 Crockford characters for 96 bits";
  const std::pair<std::string, std::string> cases[] = {
      {"0000-0000-0000-0000-0001", "fingerprint code contains non-canonical trailing bits"},
      {"0000-0000-0000-0000-000h", "fingerprint code contains non-canonical trailing bits"},
      {"0000-0000-0000-0000-000u", "fingerprint code contains invalid Crockford character: u"},
      {"U000-0000-0000-0000-0000", "fingerprint code contains invalid Crockford character: U"},
      {"0000:0000", "fingerprint code contains invalid Crockford character: :"},
      {"0000-0000-\xc3\xa9", "fingerprint code contains invalid Crockford character: \xc3\xa9"},
      {"0000-0000-0000-0000-000", count},    // 19
      {"0000-0000-0000-0000-00000", count},  // 21
      {"", count},
      {"- _", count},
  };
  for (const auto& [text, message] : cases) {
    auto got = decode_fingerprint_crockford_96(text);
    ASSERT_FALSE(got) << text;
    expect_invalid_input(got.error(), message);
  }
  // Symbols 0 and g are the two canonical endings.
  EXPECT_TRUE(decode_fingerprint_crockford_96("0000-0000-0000-0000-000g"));
}

TEST(KeyFingerprint, ReadingDropsCharactersWithoutWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"09az", "zero nine alpha zulu"},
      {"ab-cd", "alpha bravo - charlie delta"},
      {"aB-Cd", "alpha - delta"},
      {"a--b", "alpha -  - bravo"},
      {"iloU u!", ""},
  };
  for (const auto& [code, reading] : cases) {
    EXPECT_EQ(format_fingerprint_crockford_96_reading(code), reading) << code;
  }
  const std::string code = vectors()["fingerprints"][0]["crockford"];
  const std::string reading = format_fingerprint_crockford_96_reading(code);
  std::istringstream tokens(reading);
  size_t words = 0, dashes = 0;
  for (std::string token; tokens >> token;)
    ++(token == "-" ? dashes : words);
  EXPECT_EQ(dashes, 4u);
  EXPECT_EQ(words, 20u);
}

}  // namespace
}  // namespace tarnel::vault
