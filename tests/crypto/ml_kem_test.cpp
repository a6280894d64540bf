/*
 * Checks ML-KEM-768 key generation, encapsulation and decapsulation against JSON vectors, then by
 * a round trip. The helpers wrap the fixed-size interface in vectors: keygen splits one 64-byte
 * seed in two, and decaps returns either the secret or the error. A wrong length or a malformed
 * key is reported as an error, but a ciphertext of the right length that doesn't belong to the key
 * yields a different secret, and the tests keep these two outcomes apart.
 */
#include "crypto/ml_kem.h"

#include <gtest/gtest.h>

#include "primitives_vectors.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnel::crypto {
namespace {

namespace kem = ml_kem768;
using Bytes = std::vector<uint8_t>;

// Sized up front, since keygen views both vectors through spans of exactly these lengths.
struct KeyPair {
  Bytes ek = Bytes(kem::kEncapsulationKeySize);
  Bytes dk = Bytes(kem::kDecapsulationKeySize);
};

// Bytes 0-31 of the seed are the first input and bytes 32-63 the second. Nothing checks the length
// here, so the seed must have 64 bytes.
KeyPair keygen(const Bytes& seed) {
  KeyPair k;
  kem::keygen_internal(std::span<const uint8_t, 32>(seed.data(), 32),
                       std::span<const uint8_t, 32>(seed.data() + 32, 32),
                       std::span<uint8_t, kem::kEncapsulationKeySize>(k.ek),
                       std::span<uint8_t, kem::kDecapsulationKeySize>(k.dk));
  return k;
}

// Key and ciphertext go in at their own lengths, so that tests can pass wrong sizes and see which
// error comes back.
CryptoResult<Bytes> decaps(const Bytes& dk, const Bytes& ct) {
  Bytes ss(32);
  auto r = kem::decaps(dk, ct, std::span<uint8_t, 32>(ss));
  if (!r) return std::unexpected(r.error());
  return ss;
}

TEST(MlKem768, WycheproofKeygenFromSeed) {
  const auto doc = primitives_test::load_vectors("wycheproof/mlkem_768_keygen_seed_test.json");
  for (const auto& g : doc["testGroups"])
    for (const auto& t : g["tests"]) {
      // There is no length check in this test, so each seed in this vector file has to be 64 bytes
      // long.
      const KeyPair k = keygen(primitives_test::hex(t["seed"]));
      EXPECT_EQ(k.ek, primitives_test::hex(t["ek"])) << t["tcId"];
      EXPECT_EQ(k.dk, primitives_test::hex(t["dk"])) << t["tcId"];
    }
}

// Key generation from a seed and decapsulation, including the implicit-rejection cases.
TEST(MlKem768, WycheproofDecapsulation) {
  // Counts the cases that reach decapsulation. Without the check at the end, a vector file with
  // few usable cases would pass unnoticed.
  int checked = 0;
  const auto doc = primitives_test::load_vectors("wycheproof/mlkem_768_test.json");
  for (const auto& g : doc["testGroups"])
    for (const auto& t : g["tests"]) {
      const Bytes seed = primitives_test::hex(t["seed"]);
      const bool valid = t["result"] == "valid";
      if (seed.size() != 64) {
        // The seed is taken as a fixed 64 bytes; other lengths cannot reach key generation.
        EXPECT_FALSE(valid) << t["tcId"];
        // Skips before keygen, which would read beyond a shorter seed.
        continue;
      }
      const KeyPair k = keygen(seed);
      // The key is compared only where the case supplies it; decapsulation is tested either way.
      if (t.contains("ek") && !t["ek"].get<std::string>().empty()) {
        EXPECT_EQ(k.ek, primitives_test::hex(t["ek"])) << t["tcId"];
      }
      auto ss = decaps(k.dk, primitives_test::hex(t["c"]));
      if (valid) {
        ASSERT_TRUE(ss) << t["tcId"];
        EXPECT_EQ(*ss, primitives_test::hex(t["K"])) << t["tcId"];
      } else {
        // With a key made from a full seed, a wrong ciphertext length is the one accepted reason
        // for failure. Implicit rejection isn't an error, so such cases count as "valid" and list
        // the secret it produces in K.
        EXPECT_EQ(ss.error(), CryptoError::InvalidLength) << t["tcId"];
      }
      ++checked;
    }
  EXPECT_GT(checked, 150);
}

TEST(MlKem768, WycheproofEncapsulation) {
  const auto doc = primitives_test::load_vectors("wycheproof/mlkem_768_encaps_test.json");
  for (const auto& g : doc["testGroups"])
    for (const auto& t : g["tests"]) {
      const Bytes ek = primitives_test::hex(t["ek"]);
      const Bytes m = primitives_test::hex(t["m"]);
      Bytes ct(kem::kCiphertextSize), ss(32);
      // The encapsulation key goes in unchecked because its refusal is under test, but m is read
      // as 32 bytes through a pointer and must have them.
      auto r = kem::encaps_internal(ek, std::span<const uint8_t, 32>(m.data(), 32),
                                    std::span<uint8_t, kem::kCiphertextSize>(ct),
                                    std::span<uint8_t, 32>(ss));
      // Encapsulation must accept exactly the keys that the separate key check accepts, whatever
      // the vector says about the case.
      EXPECT_EQ(r.has_value(), kem::check_encapsulation_key(ek).has_value());
      if (t["result"] == "valid") {
        ASSERT_TRUE(r) << t["tcId"];
        EXPECT_EQ(ct, primitives_test::hex(t["c"])) << t["tcId"];
        EXPECT_EQ(ss, primitives_test::hex(t["K"])) << t["tcId"];
      } else {
        ASSERT_FALSE(r) << t["tcId"];
        // A key of the right size that is still refused has bad contents and gives InvalidKey; any
        // other size gives InvalidLength.
        EXPECT_EQ(r.error(), ek.size() == kem::kEncapsulationKeySize ? CryptoError::InvalidKey
                                                                     : CryptoError::InvalidLength)
            << t["tcId"];
      }
    }
}

// Decapsulation from an expanded key checks its lengths and its embedded hash.
TEST(MlKem768, WycheproofExpandedKeyDecapsulation) {
  const auto doc =
      primitives_test::load_vectors("wycheproof/mlkem_768_semi_expanded_decaps_test.json");
  for (const auto& g : doc["testGroups"])
    for (const auto& t : g["tests"]) {
      const Bytes dk = primitives_test::hex(t["dk"]);
      const Bytes ct = primitives_test::hex(t["c"]);
      auto ss = decaps(dk, ct);
      if (t["result"] == "valid") {
        ASSERT_TRUE(ss) << t["tcId"];
        EXPECT_EQ(*ss, primitives_test::hex(t["K"])) << t["tcId"];
      } else {
        ASSERT_FALSE(ss) << t["tcId"];
        // Both lengths have to be right before the contents can be blamed. A full-size key with a
        // short ciphertext must therefore give InvalidLength, and InvalidKey is left for a key
        // whose embedded hash doesn't match.
        const bool lengths_ok =
            dk.size() == kem::kDecapsulationKeySize && ct.size() == kem::kCiphertextSize;
        EXPECT_EQ(ss.error(), lengths_ok ? CryptoError::InvalidKey : CryptoError::InvalidLength)
            << t["tcId"];
      }
    }
}

// Keys, ciphertexts and shared secrets made by an independent implementation.
TEST(MlKem768, CrossCheckWithIndependentImplementation) {
  const auto j = primitives_test::load_vectors("pq_cross_check.json");
  ASSERT_FALSE(j["mlkem768"].empty());
  for (const auto& c : j["mlkem768"]) {
    const KeyPair k = keygen(primitives_test::hex(c["seed"]));
    // Stops the test on a mismatch, as the ciphertexts below were made for the expected key and
    // would decapsulate to other secrets.
    ASSERT_EQ(k.ek, primitives_test::hex(c["ek"]));
    for (const auto& e : c["encapsulations"]) {
      auto ss = decaps(k.dk, primitives_test::hex(e["ct"]));
      ASSERT_TRUE(ss);
      EXPECT_EQ(*ss, primitives_test::hex(e["ss"]));
    }
  }
}

TEST(MlKem768, EncapsulateThenDecapsulate) {
  Bytes seed(64);
  for (size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<uint8_t>(i);
  const KeyPair k = keygen(seed);
  Bytes ct(kem::kCiphertextSize), ss(32), ss2(32);
  ASSERT_TRUE(
      kem::encaps(k.ek, std::span<uint8_t, kem::kCiphertextSize>(ct), std::span<uint8_t, 32>(ss)));
  // Writes over the first ciphertext, so from here on ct belongs to ss2 and ss has no ciphertext
  // left.
  ASSERT_TRUE(
      kem::encaps(k.ek, std::span<uint8_t, kem::kCiphertextSize>(ct), std::span<uint8_t, 32>(ss2)));
  EXPECT_NE(ss, ss2) << "fresh randomness per encapsulation";
  auto back = decaps(k.dk, ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ss2);
  // A changed ciphertext decapsulates to a different (implicit-rejection) secret, the same
  // one every time.
  ct[100] ^= 1;
  auto rejected = decaps(k.dk, ct);
  // Decapsulation still reports success for the changed ciphertext; only the secret shows that
  // something is wrong.
  ASSERT_TRUE(rejected);
  EXPECT_NE(*rejected, ss2);
  // The rejection secret depends only on the key and the ciphertext, so repeating the call must
  // give the same bytes.
  EXPECT_EQ(*decaps(k.dk, ct), *rejected);
}

}  // namespace
}  // namespace tarnel::crypto
