/*
 * Checks the hex functions on strings, on plain byte buffers decoded in place and on SecureVec
 * buffers that shrink or grow. The string decoder reports one general error, while the in-place
 * forms say which kind of fault they met and, for a bad digit, which byte. Two small helpers move
 * bytes into and out of a SecureVec so that results can be compared as vectors.
 */
#include "crypto/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64.h"
#include "page_api/secure_vec.h"
#include "primitives_vectors.h"

namespace tarnel::crypto::hex {
namespace {

using page_api::SecureVec;
using primitives_test::bytes;
using primitives_test::load_vectors;

// The bytes are reachable through a span lent to the callback, so they are copied out there and
// compared after the call.
std::vector<uint8_t> contents(const SecureVec& v) {
  return v
      .with_bytes(
          [](std::span<const uint8_t> b) { return std::vector<uint8_t>(b.begin(), b.end()); })
      .value();
}

SecureVec secure(std::string_view text) {
  return SecureVec::try_from_slice(bytes(text)).value();
}

// Python's bytes.hex() of fixed byte strings (tests/vectors/key_texts.py).
TEST(Hex, MatchesIndependentVectors) {
  auto vectors = load_vectors("key_texts.json");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(vectors["hex"].empty());
  for (const auto& c : vectors["hex"]) {
    auto data = base64_decode(c["bytes_b64"].get<std::string>(), Base64Variant::Standard).value();
    const auto& text = c["hex"].get_ref<const std::string&>();
    EXPECT_EQ(encode_hex(data), text);
    EXPECT_EQ(decode_hex(text).value(), data);
    std::string upper = text;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (auto& ch : upper)
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(decode_hex(upper).value(), data);
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(encode_hex(std::vector<uint8_t>{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(encode_hex({}), "");
  EXPECT_EQ(decode_hex("00ABff").value(), (std::vector<uint8_t>{0x00, 0xab, 0xff}));
  EXPECT_EQ(decode_hex("").value(), std::vector<uint8_t>{});
  EXPECT_EQ(kInvalidHexText, "invalid hex");
}

TEST(Hex, DecodingRefusesAnythingButPairsOfDigits) {
  // Several of these, such as "0x00", " 00" and "+1", are forms that general number parsers
  // accept. "0g" and "g0" put the bad digit in each half of a pair.
  for (const char* text : {"abc", "0g", "0x00", " 00", "00 ", "+1", "0-", "g0", "\xff\xff"}) {
    EXPECT_EQ(decode_hex(text).error(), CryptoError::InvalidEncoding) << text;
  }
}

TEST(Hex, DecodesInPlaceZeroingTheSecondHalf) {
  // Four digits become two bytes at the front. The other two positions are zeroed, so none of the
  // text remains behind the result.
  std::vector<uint8_t> buffer = bytes("0a0b");
  EXPECT_EQ(decode_hex_in_place(buffer).value(), 2u);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0x0a, 0x0b, 0, 0}));

  std::vector<uint8_t> empty;
  EXPECT_EQ(decode_hex_in_place(empty).value(), 0u);
}

TEST(Hex, InPlaceDecodingNamesTheFirstBadByte) {
  // In "0a \n" both the space and the line break are bad, and the space, 0x20, is reported because
  // it comes first. An odd length concerns no single byte, so its byte field is 0.
  struct Case {
    const char* text;
    HexFault::Kind kind;
    uint8_t byte;
  } cases[] = {
      {"0a0G", HexFault::Kind::NotHexDigit, 0x47},  {"0aG0", HexFault::Kind::NotHexDigit, 0x47},
      {"0a \n", HexFault::Kind::NotHexDigit, 0x20}, {"0a0", HexFault::Kind::OddLength, 0},
      {"zzz", HexFault::Kind::OddLength, 0},  // the length is checked before any digit
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buffer = bytes(c.text);
    auto got = decode_hex_in_place(buffer);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind, c.kind) << c.text;
    EXPECT_EQ(got.error().byte, c.byte) << c.text;
  }
}

TEST(Hex, DecodesASecureBufferAndShortensIt) {
  // Six digits in mixed case give three bytes. Comparing the whole contents also proves that the
  // buffer's length was cut from six to three.
  SecureVec v = secure("01FEab");
  ASSERT_TRUE(decode_hex_secure(v));
  EXPECT_EQ(contents(v), (std::vector<uint8_t>{0x01, 0xfe, 0xab}));

  SecureVec odd = secure("01f");
  EXPECT_EQ(decode_hex_secure(odd).error().kind, HexFault::Kind::OddLength);
  SecureVec bad = secure("01fx");
  auto fault = decode_hex_secure(bad).error();
  EXPECT_EQ(fault.kind, HexFault::Kind::NotHexDigit);
  EXPECT_EQ(fault.byte, 'x');

  SecureVec empty;
  EXPECT_TRUE(decode_hex_secure(empty));
  EXPECT_TRUE(empty.empty());
}

TEST(Hex, ExpandsASecureBufferInPlace) {
  SecureVec v = SecureVec::try_from_slice(std::vector<uint8_t>{0x01, 0xfe}).value();
  ASSERT_TRUE(encode_hex_in_place(v));
  EXPECT_EQ(contents(v), bytes("01fe"));

  // Past the first allocation's capacity, every byte still read before it is overwritten.
  std::vector<uint8_t> all(256);
  // Byte i becomes the digits at 2i and 2i + 1, so the second digit of byte 0 lands where byte 1
  // was. With 256 different values, a byte overwritten too early would show in the result.
  for (size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<uint8_t>(i);
  SecureVec big = SecureVec::try_from_slice(all).value();
  ASSERT_TRUE(encode_hex_in_place(big));
  EXPECT_EQ(contents(big), bytes(encode_hex(all)));
  // Decoding brings the 512 digits back to the 256 bytes in the same buffer.
  ASSERT_TRUE(decode_hex_secure(big));
  EXPECT_EQ(contents(big), all);

  SecureVec empty;
  EXPECT_TRUE(encode_hex_in_place(empty));
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace tarnel::crypto::hex
