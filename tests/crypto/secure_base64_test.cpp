/*
 * Tests Base64 in the padded standard and unpadded URL-safe variants, over plain buffers and over
 * SecureVec. Small helpers size the buffers and copy results out, so that most checks are plain
 * comparisons of vectors or strings. Known texts are run in both directions, then come the inputs
 * each direction must refuse, and last what a secure buffer holds after it has been encoded in
 * place.
 */
#include "crypto/secure_base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "primitives_vectors.h"

namespace tarnel::crypto {
namespace {

using primitives_test::bytes;
using primitives_test::hex;
using primitives_test::load_vectors;
using Bytes = std::vector<uint8_t>;

// The output gets exactly the computed length, so this also checks that base64_encoded_length and
// the encoder agree for each variant.
std::string encoded(const Bytes& in, Base64Variant v) {
  Bytes out(base64_encoded_length(in.size(), v));
  EXPECT_TRUE(base64_encode_into(in, out, v));
  return {out.begin(), out.end()};
}

// Decoding overwrites its input, so the text is first copied into a buffer. The decoder returns
// the number of bytes it wrote at the front, and the resize cuts off what remains of the text.
CryptoResult<Bytes> decoded(std::string_view text, Base64Variant v) {
  Bytes buffer(text.begin(), text.end());
  auto n = base64_decode_in_place(buffer, v);
  if (!n) return std::unexpected(n.error());
  buffer.resize(*n);
  return buffer;
}

// The bytes are copied inside the callback, which is where the span is handed out. If access
// fails, the expectation records it and an empty vector comes back.
Bytes secure_contents(const page_api::SecureVec& v) {
  auto r = v.with_bytes([](std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); });
  EXPECT_TRUE(r);
  return r.value_or(Bytes{});
}

constexpr Base64Variant kPadded = Base64Variant::Standard;
constexpr Base64Variant kUrl = Base64Variant::UrlSafeNoPadding;

// RFC 4648 section 10.
TEST(SecureBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : cases) {
    // Cuts at the first "=". Where there is none, find gives npos and substr keeps the whole text,
    // so "Zm9v" serves both variants.
    std::string padded = text, unpadded = padded.substr(0, padded.find('='));
    EXPECT_EQ(encoded(bytes(plain), kPadded), padded);
    EXPECT_EQ(encoded(bytes(plain), kUrl), unpadded);
    EXPECT_EQ(decoded(padded, kPadded).value(), bytes(plain));
    EXPECT_EQ(decoded(unpadded, kUrl).value(), bytes(plain));
  }
}

// Texts and bytes from Python's base64 module, in both variants, encoded and decoded in place.
TEST(SecureBase64, MatchesPythonsBase64Module) {
  const auto file = load_vectors("base64_vectors.json");
  ASSERT_FALSE(file.is_discarded());
  // Guards against a truncated vector file, with which the loop would pass after checking little
  // or nothing.
  ASSERT_GE(file["cases"].size(), 70u);
  for (const auto& c : file["cases"]) {
    const Bytes raw = hex(c["hex"]);
    const std::string standard = c["standard"], url = c["url_unpadded"];
    EXPECT_EQ(encoded(raw, kPadded), standard);
    EXPECT_EQ(encoded(raw, kUrl), url);
    EXPECT_EQ(decoded(standard, kPadded).value(), raw) << standard;
    EXPECT_EQ(decoded(url, kUrl).value(), raw) << url;

    auto secure = page_api::SecureVec::try_from_slice(raw);
    ASSERT_TRUE(secure);
    ASSERT_TRUE(base64_encode_secure(*secure, kUrl));
    EXPECT_EQ(secure_contents(*secure), bytes(url));
    // Encoding replaces the contents of the secure buffer, so the second variant needs a fresh
    // copy of the raw bytes.
    auto padded = page_api::SecureVec::try_from_slice(raw);
    ASSERT_TRUE(padded);
    ASSERT_TRUE(base64_encode_secure(*padded, kPadded));
    EXPECT_EQ(secure_contents(*padded), bytes(standard));
  }
}

// The in-place decoder does not check the leftover bits of the last character, as Python's
// decoder does not; the strict decoder refuses the same texts.
TEST(SecureBase64, LeftoverBitsAreNotChecked) {
  const auto file = load_vectors("base64_vectors.json");
  ASSERT_FALSE(file["lenient"].empty());
  for (const auto& c : file["lenient"]) {
    const std::string text = c["text"];
    const Base64Variant v = c["variant"] == "standard" ? kPadded : kUrl;
    EXPECT_EQ(decoded(text, v).value(), hex(c["hex"])) << text;
  }
  // "Zg==" and "Zh==" both start with the eight bits of "f". The "g" leaves four zero bits over,
  // the "h" leaves 0001, and only the strict decoder looks at them.
  EXPECT_FALSE(base64_decode("Zh==", kPadded));
}

TEST(SecureBase64, DecodingRefuses) {
  // A length of 4k + 1 can't occur in valid text: the one extra character carries six bits, too
  // few for a byte. Characters of the other variant's alphabet are refused, not translated.
  const std::pair<const char*, Base64Variant> cases[] = {
      {"Zg", kPadded},                             // padding missing
      {"Zg=", kPadded},                            // length not a multiple of four
      {"Z===", kPadded},                           // three padding characters
      {"====", kPadded},                           // padding alone
      {"Zg=A", kPadded},                           // "=" before the end
      {"Zg==Zg==", kPadded},                       // data after padding
      {"Zm9v Yg==", kPadded},                      // white space
      {"Zm9v\nYg==", kPadded}, {"-_-_", kPadded},  // URL-safe characters
      {"Zg==", kUrl},                              // padding where none belongs
      {"Zm9", kPadded},        {"Z", kUrl},        // 4k + 1 characters
      {"Zm9vY", kUrl},                             // 4k + 1 characters
      {"+/+/", kUrl},                              // standard characters
      {"Zm9v Yg", kUrl},       {"Zm9v\tYg", kUrl}, {"Zm9v*", kUrl}, {"Zm\x80v", kUrl},
  };
  for (auto [text, v] : cases) {
    auto r = decoded(text, v);
    ASSERT_FALSE(r) << text;
    // All these cases share one error code, so a caller can't tell bad padding from a bad
    // character.
    EXPECT_EQ(r.error(), CryptoError::InvalidEncoding) << text;
  }
}

TEST(SecureBase64, EncodingRefusesAWrongOrOverlappingOutput) {
  Bytes in = bytes("foob");
  // Four input bytes need 8 padded characters, so 7 is one too few and 8 fits exactly.
  Bytes short_out(7), exact(8);
  EXPECT_FALSE(base64_encode_into(in, short_out, kPadded));
  // A refused call must leave the output as it was, here still all zero.
  EXPECT_EQ(short_out, Bytes(7, 0));
  // Input and output both begin at byte 0 of this buffer. The output length of 8 is right for 4
  // bytes, so the overlap is the only reason to refuse.
  Bytes overlapping(16);
  EXPECT_FALSE(base64_encode_into(std::span(overlapping).first(4), std::span(overlapping).first(8),
                                  kPadded));
  EXPECT_TRUE(base64_encode_into(in, exact, kPadded));
}

// The secure buffer ends holding exactly the text: nothing of the bytes stays behind its end.
TEST(SecureBase64, SecureEncodingLeavesOnlyTheText) {
  Bytes raw(100);
  for (size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<uint8_t>(0xA5 ^ i);
  auto secure = page_api::SecureVec::try_from_slice(raw);
  ASSERT_TRUE(secure);
  ASSERT_TRUE(base64_encode_secure(*secure, kUrl));
  // 100 bytes are 33 groups of three, giving 132 characters, and one byte over, which adds 2
  // without padding.
  EXPECT_EQ(secure->len(), 134u);
  // Growing to the full capacity lets the checks below read beyond the text: the first 134 bytes
  // must be the encoding and all the rest zero.
  ASSERT_TRUE(secure->resize_zeroed(secure->capacity()));
  const Bytes all = secure_contents(*secure);
  EXPECT_EQ(std::string(all.begin(), all.begin() + 134), encoded(raw, kUrl));
  EXPECT_EQ(Bytes(all.begin() + 134, all.end()), Bytes(all.size() - 134, 0));

  // Nothing to encode is a success, not an error, and the buffer stays empty.
  page_api::SecureVec empty;
  ASSERT_TRUE(base64_encode_secure(empty, kPadded));
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace tarnel::crypto
