/*
 * Tests how public keys are written to and read from text as armour, a JWK, a JWK set or hex.
 * Fixed texts and records from the shared key vectors act as the reference, so export and import
 * are each checked against something other than one another. Two tables then bend one known key's
 * texts: the first lists changes that must still give the same key, the second changes that must
 * fail with an exact message. The last test pins the length limit, which has its own error kind.
 */
#include "vault_api/public_key_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "key_vectors.h"
#include "vault_api/jwk.h"
#include "vault_api/key_armour.h"
#include "vault_api/key_fingerprint.h"

namespace tarnel::vault {
namespace {

using key_test::bytes;
using key_test::hex_field;
using key_test::text;
using key_test::vectors;
using OrderedJson = nlohmann::ordered_json;

// Runs parallel to kFormatNames: the same index must mean the same format in both, since the
// export test pairs them by position.
constexpr KeyFormat kFormats[] = {KeyFormat::Pem, KeyFormat::Jwk, KeyFormat::Jwks,
                                  KeyFormat::RawHex};
// These are also the member names under "public_texts" in the vectors, so a changed spelling here
// breaks the lookup.
constexpr const char* kFormatNames[] = {"pem", "jwk", "jwks", "hex"};

// The refusal table expects this same text however the private key arrives: bare, inside public
// armour, as a later member of a set, or after a complete public block.
const std::string kPrivateRefusal =
    "public key text contains private key material; import it as a private key";

// Returns a reference into the shared vectors, so tests must copy before they change anything, as
// altered_jwk does by parsing the text afresh.
const nlohmann::json& alice() {
  return vectors()["keys"][0];
}
const nlohmann::json& bob() {
  return vectors()["keys"][1];
}

// Builds the expected key from its binary record and not through import_public_key, so a fault in
// the text parser cannot also alter the value it is compared with.
keys::ContactPublicKey public_key_of(const nlohmann::json& key_case) {
  return keys::ContactPublicKey::from_bytes(hex_field(key_case["public_record"])).value();
}

Result<keys::ContactPublicKey> import(std::string_view t) {
  return import_public_key(bytes(t));
}

// Needs a non-empty `from`; an empty one matches everywhere and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement may contain what it replaces.
  // Turning five hyphens into ten relies on this: a match at 0 continues at 10, not inside the new
  // hyphens.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Alice's public JWK with one change, as compact JSON.
std::string altered_jwk(const std::function<void(OrderedJson&)>& change) {
  // The ordered JSON type keeps the members in their written order, so the result differs from the
  // original text by the requested change and not by a re-sorting of members.
  auto j = OrderedJson::parse(text(alice()["public_texts"]["jwk"]));
  change(j);
  return j.dump();
}

// The public texts of two keys built from fixed seeds, written by Python: our export must
// write exactly these bytes (they also guard the formats against drift).
TEST(PublicKeyText, ExportMatchesIndependentTexts) {
  const auto& key_vectors = vectors()["keys"];
  for (const auto& c : key_vectors) {
    auto key = key_test::key_pair(c).public_key();
    // Checks the binary record first: if this fails too, the key itself is wrong and not its text
    // form.
    EXPECT_EQ(key.to_bytes(), hex_field(c["public_record"]));
    // The 4 must follow the length of kFormats and kFormatNames; a format added there is not
    // tested here until this bound grows.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(export_public_key(key, kFormats[i]).value(),
                text(c["public_texts"][kFormatNames[i]]))
          << text(c["name"]) << " " << kFormatNames[i];
    }
  }
}

TEST(PublicKeyText, ImportReadsIndependentTexts) {
  const auto& key_vectors = vectors()["keys"];
  for (const auto& c : key_vectors) {
    const auto want = public_key_of(c);
    for (const char* name : kFormatNames) {
      auto got = import(text(c["public_texts"][name]));
      // Must be an ASSERT: the next line dereferences the result, which holds no key after a
      // failure.
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      EXPECT_EQ(*got, want) << name;
    }
  }
}

TEST(PublicKeyText, ImportOfExportKeepsTheFingerprintInEveryFormat) {
  // A newly generated key takes the round trip beyond the fixed vectors.
  auto key = keys::ContactKeyPair::generate().value().public_key();
  for (KeyFormat format : kFormats) {
    auto got = import_public_key(bytes(export_public_key(key, format).value())).value();
    EXPECT_EQ(got, key);
    EXPECT_EQ(public_key_fingerprint(got), public_key_fingerprint(key));
  }
}

TEST(PublicKeyText, ArmourLayout) {
  auto key = keys::ContactKeyPair::generate().value().public_key();
  const std::string pem = export_public_key(key, KeyFormat::Pem).value();
  // The split below depends on this. Without a final newline, find would return npos, end + 1
  // would wrap to 0 and the loop would start over without end.
  ASSERT_TRUE(pem.ends_with('\n'));
  std::vector<std::string> lines;
  for (size_t at = 0; at < pem.size();) {
    size_t end = pem.find('\n', at);
    lines.push_back(pem.substr(at, end - at));
    at = end + 1;
  }
  // BEGIN, at least one body line, and END. It also keeps front() and back() valid.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN TARNEL PUBLIC KEY-----");
  EXPECT_EQ(lines.back(), "-----END TARNEL PUBLIC KEY-----");
  std::string body;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << i;
    }
    EXPECT_LE(lines[i].size(), 64u);
    EXPECT_GE(lines[i].size(), 1u);
    body += lines[i];
  }
  // The lines are joined before decoding because the body is one base64 text that was wrapped, not
  // a series of separately encoded lines.
  auto json = crypto::base64_decode(body, crypto::Base64Variant::Standard).value();
  const std::string compact(json.begin(), json.end());
  EXPECT_TRUE(compact.starts_with("{\"kty\":\"AKP\",")) << compact;
  EXPECT_EQ(compact.find(' '), std::string::npos);
  EXPECT_EQ(pem.find('\r'), std::string::npos);
}

TEST(PublicKeyText, ImportLeniency) {
  const std::string pem = text(alice()["public_texts"]["pem"]);
  const std::string hex = text(alice()["public_texts"]["hex"]);
  std::string upper_hex = hex;
  for (auto& c : upper_hex)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both are white space that takes several bytes in UTF-8, so trimming ASCII blanks alone would
  // leave them in place.
  const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80";
  // Every input here must import as Alice's key. For armour this means that the number of hyphens
  // is free, blanks around lines are dropped, and text after the first END line is ignored unless,
  // as the refusals show, it holds a private key.
  const std::pair<const char*, std::string> cases[] = {
      {"carriage returns", replace_all(pem, "\n", "\r\n")},
      {"leading blank lines", "\n\n  \r\n" + pem},
      {"indented lines", replace_all(pem, "\n", "\n\t  ")},
      {"Unicode white space around lines", replace_all(pem, "\n", nbsp + "\n" + ideographic)},
      {"boundaries without hyphens", replace_all(pem, "-----", "")},
      {"boundaries with ten hyphens", replace_all(pem, "-----", "----------")},
      {"boundaries with uneven hyphens",
       replace_all(replace_all(pem, "-----B", "-B"), "-----E", "E")},
      {"text after the END line", pem + "trailing words\n-----END TARNEL PUBLIC KEY-----\n"},
      {"a JWK in white space", " \r\n\t" + text(alice()["public_texts"]["jwk"]) + "\n "},
      {"a JWK without key_ops", altered_jwk([](OrderedJson& j) { j.erase("key_ops"); })},
      {"a JWK with null d and key_ops", altered_jwk([](OrderedJson& j) {
         // Null counts as absent. Any real value differs: the refusal table has d = 0 rejected.
         j["d"] = nullptr;
         j["key_ops"] = nullptr;
       })},
      {"a JWK with other members", altered_jwk([](OrderedJson& j) {
         // The value is an object, not a string, to show that an unknown member is skipped
         // whatever its type.
         j["use"] = {{"x", 1}};
       })},
      {"a JWK with members in another order", altered_jwk([](OrderedJson& j) {
         // Copy, erase, then add: assigning to an existing member of ordered JSON would leave it
         // in its old place.
         auto x = j["x"];
         j.erase("x");
         j["x"] = x;
       })},
      {"a JWK with an upper-case kid", altered_jwk([](OrderedJson& j) {
         // The kid is still compared with the fingerprint, but letter case does not count.
         std::string kid = j["kid"];
         for (auto& c : kid)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["kid"] = kid;
       })},
      {"a set holding a seven-value array",
       [] {
         auto j = OrderedJson::parse(text(alice()["public_texts"]["jwk"]));
         // A key may also be given as an array, where position stands in for the member name, so
         // this order matters.
         OrderedJson seven = {j["kty"], j["alg"], j["crv"],    j["kid"],
                              j["x"],   nullptr,  j["key_ops"]};
         return OrderedJson{{"keys", {seven}}, {"other", true}}.dump();
       }()},
      {"a set whose second key has another kty",
       [] {
         // The first key is the one imported, and an unsupported kty in a later one does no harm.
         // A later key that lacks x, however, makes the whole set fail in ImportRefusals.
         auto j = OrderedJson::parse(text(alice()["public_texts"]["jwk"]));
         auto second = OrderedJson::parse(text(bob()["public_texts"]["jwk"]));
         second["kty"] = "OKP";
         return OrderedJson{{"keys", {j, second}}}.dump();
       }()},
      {"upper-case hex", upper_hex},
      {"hex in white space", "\r\n " + nbsp + hex + ideographic + "\n"},
  };
  const auto want = public_key_of(alice());
  for (const auto& [name, input] : cases) {
    auto got = import(input);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(*got, want) << name;
  }
}

TEST(PublicKeyText, ImportRefusals) {
  const std::string pem = text(alice()["public_texts"]["pem"]);
  const std::string jwk = text(alice()["public_texts"]["jwk"]);
  const std::string hex_refusal = "public key is not valid hexadecimal bytes";
  const std::string json_refusal = "public key JSON is not a supported JWK/JWKS";
  // Wraps any payload in well-formed public armour, so that the boundary and base64 checks pass
  // and the payload itself causes the refusal.
  auto armour_of = [](std::string_view payload) {
    return armour_text(kPublicKeyLabel, bytes(payload));
  };
  // Pairs each input with its exact message, which also pins which check speaks first. Empty or
  // blank text, for example, passes as hex of zero bytes and fails later on the magic, while one
  // extra digit fails as hex.
  const std::pair<std::string, std::string> cases[] = {
      {"\xff\xfe", "public key is not UTF-8 text"},
      // Not a boundary line, so the text is read as hex.
      {replace_all(pem, "BEGIN TARNEL", "BEGIN  TARNEL"), hex_refusal},
      {replace_all(pem, "BEGIN", "begin"), hex_refusal},
      {pem.substr(0, pem.find("-----END")), "PEM input does not contain a matching END line"},
      {replace_all(pem, "END TARNEL PUBLIC", "END TARNEL PRIVATE"),
       "PEM input does not contain a matching END line"},
      {replace_all(pem, "\n-----END", "!\n-----END"), "PEM body is not valid base64"},
      {replace_all(pem, "=\n-----END", "\n-----END"), "PEM body is not valid base64"},
      {armour_of("not json"), "PEM body is not a supported JWK"},
      {armour_of(text(alice()["public_texts"]["jwks"])), "PEM body is not a supported JWK"},
      {"{\"keys\": []}", "JWKS does not contain any keys"},
      {[&] {
         auto second = OrderedJson::parse(jwk);
         second.erase("x");
         return OrderedJson{{"keys", {OrderedJson::parse(jwk), second}}}.dump();
       }(),
       json_refusal},
      {"{\"keys\": {}}", json_refusal},
      {"{}", json_refusal},
      {jwk + " {}", json_refusal},
      {jwk + ",", json_refusal},
      {replace_all(jwk, "\"crv\"", "\"kty\": \"AKP\", \"crv\""), json_refusal},  // kty twice
      {altered_jwk([](OrderedJson& j) { j["kid"] = 7; }), json_refusal},
      {altered_jwk([](OrderedJson& j) { j["d"] = 0; }), json_refusal},
      {altered_jwk([](OrderedJson& j) {
         // This braced list becomes the array ["wrapKey", 1], not an object, so the refusal is for
         // the element that is no string.
         j["key_ops"] = {"wrapKey", 1};
       }),
       json_refusal},
      {altered_jwk([](OrderedJson& j) { j["alg"] = "x25519-ml-kem-768"; }),
       "unsupported JWK header kty=AKP, alg=x25519-ml-kem-768, crv=X25519-ML-KEM-768"},
      {altered_jwk([](OrderedJson& j) { j["kty"] = ""; }),
       "unsupported JWK header kty=, alg=X25519-ML-KEM-768, crv=X25519-ML-KEM-768"},
      {altered_jwk([](OrderedJson& j) { j["x"] = j["x"].get<std::string>() + "="; }),
       "public JWK x value is not valid base64url"},
      {altered_jwk([](OrderedJson& j) { j["x"] = replace_all(j["x"], "-", "+"); }),
       "public JWK x value is not valid base64url"},
      {altered_jwk([](OrderedJson& j) { j["x"] = j["x"].get<std::string>() + "AA"; }),  // 4k + 1
       "public JWK x value is not valid base64url"},
      {altered_jwk([](OrderedJson& j) {
         // 1232 bytes leave two unused bits in the last character: setting one is refused.
         const std::string_view alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         std::string x = j["x"];
         // 1232 bytes are 410 groups of three plus two bytes: 16 bits in three characters that
         // carry 18. The last character's index is therefore a multiple of 4, and `| 1` sets a
         // spare bit, as in E (4) becoming F (5). The decoded bytes would be the same, so this
         // shows that a second spelling of one key is refused.
         x.back() = alphabet[alphabet.find(x.back()) | 1];
         j["x"] = x;
       }),
       "public JWK x value is not valid base64url"},
      {altered_jwk([](OrderedJson& j) { j["x"] = "VE5YMUhQVUIBAAEA"; }),
       "contact key is missing X25519 material"},
      // A private text is refused, pointing to the private import.
      {text(alice()["private_texts"]["pem"]), kPrivateRefusal},
      {text(alice()["private_texts"]["jwk"]), kPrivateRefusal},
      {text(alice()["private_texts"]["jwks"]), kPrivateRefusal},
      {text(alice()["private_texts"]["hex"]), kPrivateRefusal},
      {armour_of(text(alice()["private_texts"]["jwk"])), kPrivateRefusal},
      {pem + text(alice()["private_texts"]["pem"]), kPrivateRefusal},
      {pem + "some words\n  " + text(bob()["private_texts"]["pem"]), kPrivateRefusal},
      {[&] {
         // The first key is public and would import alone; a private key further on must still
         // refuse the whole set.
         auto second = OrderedJson::parse(text(bob()["private_texts"]["jwk"]));
         return OrderedJson{{"keys", {OrderedJson::parse(jwk), second}}}.dump();
       }(),
       kPrivateRefusal},
      // A kid names the key it travels with.
      {altered_jwk([](OrderedJson& j) { j["kid"] = text(bob()["fingerprint"]["bytes"]); }),
       "JWK kid does not match the key's fingerprint"},
      {altered_jwk([](OrderedJson& j) { j["kid"] = ""; }),
       "JWK kid does not match the key's fingerprint"},
      {text(alice()["public_texts"]["hex"]) + "0", hex_refusal},
      {"0x" + text(alice()["public_texts"]["hex"]), hex_refusal},
      {"", "contact key has invalid magic"},
      {" \r\n\t", "contact key has invalid magic"},
  };
  for (const auto& [input, message] : cases) {
    auto got = import(input);
    // Key texts run long, so failure output shows just the first 200 characters.
    ASSERT_FALSE(got) << input.substr(0, 200);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidKeyMaterial) << input.substr(0, 200);
    EXPECT_EQ(got.error().text(), message) << input.substr(0, 200);
  }
}

// The nested text is 32769 opening and 32768 closing brackets, 65537 bytes in all and one over the
// limit. The separate error kind shows that the length was refused, not the content.
TEST(PublicKeyText, ATextLongerThanAnyKeySetIsRefusedBeforeItIsParsed) {
  // Deeply nested JSON costs the parser many times its size.
  const std::string nested =
      std::string(kMaxPublicKeyText / 2 + 1, '[') + std::string(kMaxPublicKeyText / 2, ']');
  // A valid key followed by blanks that trimming would remove: the limit applies to the text as
  // received, before any trimming.
  const std::string padded =
      text(alice()["public_texts"]["pem"]) + std::string(kMaxPublicKeyText, ' ');
  for (const std::string& input : {nested, padded}) {
    auto got = import(input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::SecurityLimitExceeded);
    EXPECT_EQ(got.error().text(), "public key text is longer than 65536 bytes");
  }
  // Just under the limit, white space around a key is still a key.
  const std::string pem = text(alice()["public_texts"]["pem"]);
  // The padding brings the text to exactly kMaxPublicKeyText bytes, so the limit itself is still
  // allowed.
  EXPECT_TRUE(import(pem + std::string(kMaxPublicKeyText - pem.size(), '\n')));
}

}  // namespace
}  // namespace tarnel::vault
