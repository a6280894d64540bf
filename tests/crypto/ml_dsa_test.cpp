/*
 * Runs ML-DSA-65 key generation, signing and verification against JSON vectors and against each
 * other. Vector cases pass through small helpers that turn missing fields into empty bytes and
 * fixed-size views into plain vectors, and one shared routine checks signing for keys derived from
 * a seed as well as for keys given directly. Exact signature bytes can be compared because the
 * randomness is either given by the case or all zero; the hedged test checks only that signatures
 * differ and verify.
 */
#include "crypto/ml_dsa.h"

#include <gtest/gtest.h>

#include "primitives_vectors.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnel::crypto {
namespace {

namespace dsa = ml_dsa65;
using Bytes = std::vector<uint8_t>;

// An absent or non-string field gives empty bytes, so a case without "ctx" is signed with the
// empty context and one without "rnd" falls back to zeros in sign_case.
Bytes field(const nlohmann::json& t, const char* name) {
  return t.contains(name) && t[name].is_string() ? primitives_test::hex(t[name]) : Bytes{};
}

// The buffers get their full size at construction because a fixed-extent span over a vector
// requires exactly that many elements.
struct KeyPair {
  Bytes pk = Bytes(dsa::kPublicKeySize);
  Bytes sk = Bytes(dsa::kPrivateKeySize);
};

// Reads 32 bytes of xi through a bare pointer without checking its size, so callers must rule out
// other lengths first.
KeyPair keygen(const Bytes& xi) {
  KeyPair k;
  dsa::keygen_internal(std::span<const uint8_t, 32>(xi.data(), 32),
                       std::span<uint8_t, dsa::kPublicKeySize>(k.pk),
                       std::span<uint8_t, dsa::kPrivateKeySize>(k.sk));
  return k;
}

// Signs one Wycheproof case: the message with its context when there is one, else the
// external mu; rnd is the case's or 32 zero bytes.
CryptoResult<Bytes> sign_case(const Bytes& sk, const nlohmann::json& t, bool use_mu) {
  Bytes rnd = field(t, "rnd");
  if (rnd.empty()) rnd.resize(32);
  Bytes sig(dsa::kSignatureSize);
  const std::span<uint8_t, dsa::kSignatureSize> out(sig);
  // The view always covers 32 bytes, so a case that does carry rnd must carry that many.
  const std::span<const uint8_t, 32> r(rnd.data(), 32);
  CryptoResult<void> result;
  if (use_mu) {
    // As with rnd, 64 bytes are read whatever the field holds; the caller takes this path only for
    // a non-empty mu.
    const Bytes mu = field(t, "mu");
    result = dsa::sign_mu(sk, std::span<const uint8_t, 64>(mu.data(), 64), r, out);
  } else {
    result = dsa::sign(sk, field(t, "msg"), field(t, "ctx"), r, out);
  }
  // The buffer is handed out only after success; a refusal passes on the signer's error instead.
  if (!result) return std::unexpected(result.error());
  return sig;
}

// A case that has both a message and a mu is signed twice, and both ways must give the same
// expected signature. A failed ASSERT here leaves only this function, so the calling test goes on
// with its next group.
void check_sign_group(const Bytes& sk, const nlohmann::json& g) {
  for (const auto& t : g["tests"]) {
    const bool valid = t["result"] == "valid";
    const bool has_msg = t.contains("msg");
    // An empty mu counts as absent, whereas an empty msg is still a message to sign; hence the
    // different conditions.
    const bool has_mu = t.contains("mu") && !t["mu"].get<std::string>().empty();
    for (bool use_mu : {false, true}) {
      if (use_mu ? !has_mu : !has_msg) continue;
      auto sig = sign_case(sk, t, use_mu);
      if (valid) {
        ASSERT_TRUE(sig) << t["tcId"];
        EXPECT_EQ(*sig, primitives_test::hex(t["sig"])) << t["tcId"] << (use_mu ? " (mu)" : "");
      } else {
        EXPECT_FALSE(sig) << t["tcId"] << (use_mu ? " (mu)" : "");
      }
    }
  }
}

TEST(MlDsa65, WycheproofSignFromSeed) {
  const auto doc = primitives_test::load_vectors("wycheproof/mldsa_65_sign_seed_test.json");
  for (const auto& g : doc["testGroups"]) {
    const Bytes xi = primitives_test::hex(g["privateSeed"]);
    if (xi.size() != dsa::kSeedSize) {
      // The seed is taken as a fixed 32 bytes; other lengths cannot reach key generation.
      for (const auto& t : g["tests"])
        EXPECT_EQ(t["result"], "invalid") << t["tcId"];
      // The group ends here because keygen would read past the end of a shorter seed.
      continue;
    }
    const KeyPair k = keygen(xi);
    EXPECT_EQ(k.pk, primitives_test::hex(g["publicKey"]));
    check_sign_group(k.sk, g);
  }
}

TEST(MlDsa65, WycheproofSignFromPrivateKey) {
  const auto doc = primitives_test::load_vectors("wycheproof/mldsa_65_sign_noseed_test.json");
  for (const auto& g : doc["testGroups"]) {
    const Bytes sk = primitives_test::hex(g["privateKey"]);
    // The key goes in at whatever length the vector has, so wrong-sized keys reach the signer and
    // must be refused there.
    check_sign_group(sk, g);
    // The shared check sees only that signing failed; this call also pins the reason for a key of
    // the wrong length.
    if (sk.size() != dsa::kPrivateKeySize) {
      Bytes sig(dsa::kSignatureSize);
      EXPECT_EQ(
          dsa::sign_deterministic(sk, {}, {}, std::span<uint8_t, dsa::kSignatureSize>(sig)).error(),
          CryptoError::InvalidLength);
    }
  }
}

TEST(MlDsa65, WycheproofVerify) {
  const auto doc = primitives_test::load_vectors("wycheproof/mldsa_65_verify_test.json");
  for (const auto& g : doc["testGroups"]) {
    const Bytes pk = primitives_test::hex(g["publicKey"]);
    for (const auto& t : g["tests"]) {
      // Any result other than "valid" must be refused, whether the verifier objects to a length or
      // to the signature itself.
      auto r = dsa::verify(pk, field(t, "msg"), field(t, "ctx"), field(t, "sig"));
      EXPECT_EQ(r.has_value(), t["result"] == "valid") << t["tcId"] << " " << t["comment"];
    }
  }
}

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Keys and signatures made by an independent implementation; our deterministic signatures
// of the same messages verify, and Sign_internal over the pure-mode formatting agrees. With
// TARNEL_PQ_SIGNATURES_OUT set, our signatures are written there for
// `gen_pq_vectors.py --check` to verify with the independent implementation.
TEST(MlDsa65, CrossCheckWithIndependentImplementation) {
  const auto j = primitives_test::load_vectors("pq_cross_check.json");
  ASSERT_FALSE(j["mldsa65"].empty());
  nlohmann::json ours = nlohmann::json::array();
  for (const auto& c : j["mldsa65"]) {
    const KeyPair k = keygen(primitives_test::hex(c["seed"]));
    ASSERT_EQ(k.pk, primitives_test::hex(c["pk"]));
    const Bytes msg = primitives_test::hex(c["msg"]);
    const Bytes ctx = primitives_test::hex(c["ctx"]);
    EXPECT_TRUE(dsa::verify(k.pk, msg, ctx, primitives_test::hex(c["sig"])));
    // The signature is bound to its context, so it must fail under the one-byte context 1. A
    // vector whose own ctx is that single byte would break this line.
    EXPECT_FALSE(dsa::verify(k.pk, msg, Bytes{1}, primitives_test::hex(c["sig"])));

    Bytes sig(dsa::kSignatureSize), sig2(dsa::kSignatureSize);
    ASSERT_TRUE(
        dsa::sign_deterministic(k.sk, msg, ctx, std::span<uint8_t, dsa::kSignatureSize>(sig)));
    EXPECT_TRUE(dsa::verify(k.pk, msg, ctx, sig));
    // The pure-mode prefix is a zero byte and the context length, then the context and the
    // message: a 2-byte context and a 3-byte message give 7 bytes starting 0, 2. The length has
    // one byte, which limits a context to 255.
    Bytes m_prime{0, static_cast<uint8_t>(ctx.size())};
    m_prime.insert(m_prime.end(), ctx.begin(), ctx.end());
    m_prime.insert(m_prime.end(), msg.begin(), msg.end());
    // Zero randomness is what makes sign_internal repeat the deterministic signature byte for
    // byte.
    const Bytes zero(32);
    ASSERT_TRUE(dsa::sign_internal(k.sk, m_prime, std::span<const uint8_t, 32>(zero.data(), 32),
                                   std::span<uint8_t, dsa::kSignatureSize>(sig2)));
    EXPECT_EQ(sig, sig2);
    EXPECT_TRUE(dsa::verify_internal(k.pk, m_prime, sig));
    ours.push_back({{"seed", c["seed"]}, {"msg", c["msg"]}, {"ctx", c["ctx"]}, {"sig", hex(sig)}});
  }
  if (const char* out = std::getenv("TARNEL_PQ_SIGNATURES_OUT")) std::ofstream(out) << ours.dump();
}

TEST(MlDsa65, HedgedSigningDiffersAndVerifies) {
  // Parentheses matter: this is 32 bytes of value 7, while braces would make a two-byte vector.
  const KeyPair k = keygen(Bytes(32, 7));
  const Bytes msg{'c', 'o', 'm', 'm', 'i', 't'};
  Bytes a(dsa::kSignatureSize), b(dsa::kSignatureSize);
  ASSERT_TRUE(dsa::sign_hedged(k.sk, msg, {}, std::span<uint8_t, dsa::kSignatureSize>(a)));
  ASSERT_TRUE(dsa::sign_hedged(k.sk, msg, {}, std::span<uint8_t, dsa::kSignatureSize>(b)));
  // The key and message are the same, so only the fresh randomness of each call can make the
  // signatures differ.
  EXPECT_NE(a, b);
  EXPECT_TRUE(dsa::verify(k.pk, msg, {}, a));
  EXPECT_TRUE(dsa::verify(k.pk, msg, {}, b));
  // One byte more than the length byte of the message prefix can express.
  const Bytes long_ctx(256);
  EXPECT_EQ(
      dsa::sign_hedged(k.sk, msg, long_ctx, std::span<uint8_t, dsa::kSignatureSize>(a)).error(),
      CryptoError::InvalidLength);
  // Uses b because a was the output buffer of the refused call above.
  EXPECT_EQ(dsa::verify(k.pk, msg, long_ctx, b).error(), CryptoError::InvalidLength);
  EXPECT_EQ(dsa::verify(Bytes(10), msg, {}, b).error(), CryptoError::InvalidLength);
}

}  // namespace
}  // namespace tarnel::crypto
