/*
 * Checks Ed25519 verification against a vector file, key derivation and signing against RFC
 * values, and refusal of altered input. Signing takes the 32-byte seed alone, while verification
 * takes the public key, the message and a signature of any length. Verification answers with a
 * plain bool, so a malformed signature counts as false and not as a separate error.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "primitives_vectors.h"

namespace tarnel::crypto {
namespace {

using primitives_test::hex;

// Verification of every case of the file, malleability and non-canonical cases included.
TEST(Ed25519, WycheproofVerification) {
  auto doc = primitives_test::load_vectors("wycheproof/ed25519_test.json");
  size_t checked = 0;
  for (const auto& group : doc["testGroups"]) {
    auto pk = hex(group["publicKey"]["pk"].get<std::string>());
    // The key is passed as a span of exactly 32 bytes, so a shorter one must stop the test before
    // the span is built.
    ASSERT_EQ(pk.size(), 32u);
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      auto msg = hex(t["msg"].get<std::string>());
      // The signature keeps whatever length the vector gives it, leaving the verifier to refuse
      // wrong sizes.
      auto sig = hex(t["sig"].get<std::string>());
      // Comparing the two booleans catches both a valid signature refused and an invalid one
      // accepted.
      EXPECT_EQ(ed25519_verify(std::span<const uint8_t, 32>(pk.data(), 32), msg, sig),
                t["result"] == "valid");
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u);
}

// RFC 8032 section 7.1, tests 1-3: public key and signature from the seed.
TEST(Ed25519, Rfc8032Signing) {
  struct Case {
    const char *seed, *public_key, *message, *signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto seed = hex(c.seed);
    auto msg = hex(c.message);
    // Each seed literal has 64 hex digits, which gives the 32 bytes this span requires.
    std::span<const uint8_t, 32> s(seed.data(), 32);
    std::array<uint8_t, 32> pub{};
    std::array<uint8_t, 64> sig{};
    ASSERT_TRUE(ed25519_public_key(s, pub).has_value());
    EXPECT_EQ(std::vector<uint8_t>(pub.begin(), pub.end()), hex(c.public_key));
    ASSERT_TRUE(ed25519_sign(s, msg, sig).has_value());
    EXPECT_EQ(std::vector<uint8_t>(sig.begin(), sig.end()), hex(c.signature));
    // Closes the loop with the derived key and the fresh signature, after both have been compared
    // with the expected values.
    EXPECT_TRUE(ed25519_verify(pub, msg, sig));
  }
}

TEST(Ed25519, RejectsChangedMessageKeyOrSignatureAndWrongLengths) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 1;
  std::array<uint8_t, 32> pub{};
  std::array<uint8_t, 64> sig{};
  std::vector<uint8_t> msg = {'c', 'o', 'm', 'm', 'i', 't'};
  ASSERT_TRUE(ed25519_public_key(seed, pub).has_value());
  ASSERT_TRUE(ed25519_sign(seed, msg, sig).has_value());
  // This must hold first, otherwise the refusals below would prove nothing about the changes made.
  ASSERT_TRUE(ed25519_verify(pub, msg, sig));
  auto other_msg = msg;
  other_msg[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, other_msg, sig));
  auto other_pub = pub;
  other_pub[3] ^= 1;
  EXPECT_FALSE(ed25519_verify(other_pub, msg, sig));
  // A signature is two 32-byte halves, R and then S. These indexes are the first and last byte of
  // each half.
  for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    auto bad = sig;
    bad[i] ^= 0x10;
    EXPECT_FALSE(ed25519_verify(pub, msg, bad)) << i;
  }
  // The first 64 bytes are still the good signature, so only its length of 65 can cause the
  // refusal. The 63-byte and empty ones below fall short instead.
  std::vector<uint8_t> longer(sig.begin(), sig.end());
  longer.push_back(0);
  EXPECT_FALSE(ed25519_verify(pub, msg, longer));
  EXPECT_FALSE(ed25519_verify(pub, msg, std::span(sig).first(63)));
  EXPECT_FALSE(ed25519_verify(pub, msg, {}));
}

}  // namespace
}  // namespace tarnel::crypto
