/*
 * Checks the X25519 functions against known answers: a JSON table of single computations, then a
 * complete two-party key agreement. Inputs arrive as hex text, are decoded into vectors and viewed
 * as fixed 32-byte spans for the call; outputs land in arrays that are copied into vectors for
 * comparison. A call either succeeds with the secret written out or reports InvalidKey, so the
 * table test looks at the status first and at the bytes after it.
 */
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include "primitives_vectors.h"

namespace tarnel::crypto {
namespace {

using primitives_test::hex;

// Every case of the file: valid ones and the "acceptable" ones (twists, non-canonical
// encodings) give the listed secret; those whose secret is all zero are refused.
TEST(X25519, WycheproofVectors) {
  auto doc = primitives_test::load_vectors("wycheproof/x25519_test.json");
  size_t checked = 0, refused = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      auto pub = hex(t["public"].get<std::string>());
      auto priv = hex(t["private"].get<std::string>());
      auto shared = hex(t["shared"].get<std::string>());
      // The spans below take a bare pointer with a count of 32, so a shorter vector would be read
      // past its end.
      ASSERT_EQ(pub.size(), 32u);
      ASSERT_EQ(priv.size(), 32u);
      ASSERT_NE(t["result"], "invalid");
      std::array<uint8_t, 32> out{};
      // Filler other than zero, so that an output the call never wrote does not pass for a
      // computed one.
      out.fill(0xee);
      auto r = x25519(std::span<const uint8_t, 32>(priv.data(), 32),
                      std::span<const uint8_t, 32>(pub.data(), 32), out);
      if (shared == std::vector<uint8_t>(32, 0)) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CryptoError::InvalidKey);
        ++refused;
      } else {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), shared);
      }
      ++checked;
    }
  }
  // An empty or cut-down vector file would otherwise pass with nothing compared, or without the
  // refusal branch ever having run.
  EXPECT_GT(checked, 500u);
  EXPECT_GT(refused, 0u);
}

// RFC 7748 section 6.1: both sides derive their public keys and the same secret.
TEST(X25519, Rfc7748KeyExchange) {
  auto a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::array<uint8_t, 32> a_pub{}, b_pub{}, s1{}, s2{};
  ASSERT_TRUE(x25519_public_key(std::span<const uint8_t, 32>(a.data(), 32), a_pub));
  ASSERT_TRUE(x25519_public_key(std::span<const uint8_t, 32>(b.data(), 32), b_pub));
  EXPECT_EQ(std::vector<uint8_t>(a_pub.begin(), a_pub.end()),
            hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(std::vector<uint8_t>(b_pub.begin(), b_pub.end()),
            hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(x25519(std::span<const uint8_t, 32>(a.data(), 32), b_pub, s1));
  ASSERT_TRUE(x25519(std::span<const uint8_t, 32>(b.data(), 32), a_pub, s2));
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(std::vector<uint8_t>(s1.begin(), s1.end()),
            hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

}  // namespace
}  // namespace tarnel::crypto
