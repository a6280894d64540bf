#include "vault_api/private_key_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64.h"
#include "key_vectors.h"
#include "vault_api/key_fingerprint.h"

namespace tarnel::vault {
namespace {

using Bytes = std::vector<uint8_t>;
using keys::ContactKeyPair;
using page_api::SecureVec;

Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

SecureVec secure(std::string_view text) {
  auto v = SecureVec::try_from_slice(bytes_of(text));
  EXPECT_TRUE(v);
  return v ? std::move(*v) : SecureVec();
}

std::string text_of(const SecureVec& v) {
  auto r = v.with_bytes([](std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); });
  EXPECT_TRUE(r);
  return r.value_or("");
}

Bytes record_of(const ContactKeyPair& key) {
  auto record = key.private_key_record();
  EXPECT_TRUE(record);
  if (!record) return {};
  auto r = record->with_bytes([](std::span<const uint8_t> b) { return Bytes(b.begin(), b.end()); });
  return r.value_or(Bytes{});
}

Result<ContactKeyPair> import_text(std::string_view text) {
  return import_private_key(secure(text));
}

std::string export_text(const ContactKeyPair& key, KeyFormat format) {
  auto text = export_private_key(key, format);
  EXPECT_TRUE(text) << text.error().diagnostic();
  return text ? text_of(*text) : "";
}

// The two contact keys of key_texts.json, whose texts Python's json and base64 wrote.
struct GoldenKey {
  std::string name;
  Bytes private_record;
  Bytes public_record;
  std::string pem, jwk, jwks, hex;
};

std::vector<GoldenKey> golden_keys() {
  std::vector<GoldenKey> out;
  const auto& key_vectors = key_test::vectors()["keys"];
  for (const auto& k : key_vectors) {
    const auto& texts = k["private_texts"];
    out.push_back({key_test::text(k["name"]), key_test::hex_field(k["private_record"]),
                   key_test::hex_field(k["public_record"]), key_test::text(texts["pem"]),
                   key_test::text(texts["jwk"]), key_test::text(texts["jwks"]),
                   key_test::text(texts["hex"])});
  }
  EXPECT_EQ(out.size(), 2u);
  return out;
}

ContactKeyPair pair_of(const Bytes& record) {
  auto secure_record = SecureVec::try_from_slice(record);
  EXPECT_TRUE(secure_record);
  return ContactKeyPair::from_private_key_record(std::move(*secure_record)).value();
}

const std::pair<KeyFormat, std::string GoldenKey::*> kFormats[] = {
    {KeyFormat::Pem, &GoldenKey::pem},
    {KeyFormat::Jwk, &GoldenKey::jwk},
    {KeyFormat::Jwks, &GoldenKey::jwks},
    {KeyFormat::RawHex, &GoldenKey::hex},
};

TEST(PrivateKeyText, ExportGivesTheGoldenTextOfEachFormat) {
  for (const GoldenKey& golden : golden_keys()) {
    const ContactKeyPair key = pair_of(golden.private_record);
    for (auto [format, text] : kFormats)
      EXPECT_EQ(export_text(key, format), golden.*text) << golden.name;
  }
}

TEST(PrivateKeyText, ImportOfEachFormatGivesBackTheKeyAndItsFingerprint) {
  for (const GoldenKey& golden : golden_keys()) {
    for (auto [format, text] : kFormats) {
      auto key = import_text(golden.*text);
      ASSERT_TRUE(key) << golden.name << ": " << key.error().diagnostic();
      EXPECT_EQ(record_of(*key), golden.private_record);
      EXPECT_EQ(key->public_key().to_bytes(), golden.public_record);
    }
  }
  const ContactKeyPair generated = ContactKeyPair::generate().value();
  for (auto [format, text] : kFormats) {
    auto key = import_text(export_text(generated, format));
    ASSERT_TRUE(key) << key.error().diagnostic();
    EXPECT_EQ(record_of(*key), record_of(generated));
    EXPECT_EQ(public_key_fingerprint(key->public_key()),
              public_key_fingerprint(generated.public_key()));
  }
}

TEST(PrivateKeyText, JwkIsOneLineThatTheSetAndTheArmourWrap) {
  const ContactKeyPair key = ContactKeyPair::generate().value();
  const std::string jwk = export_text(key, KeyFormat::Jwk);
  EXPECT_EQ(jwk.find('\n'), std::string::npos);
  EXPECT_TRUE(jwk.starts_with(
      R"({"kty": "AKP", "alg": "X25519-ML-KEM-768", "crv": "X25519-ML-KEM-768", "kid": ")"));
  EXPECT_TRUE(jwk.ends_with(R"(", "key_ops": ["unwrapKey", "deriveKey"]})"));
  EXPECT_EQ(export_text(key, KeyFormat::Jwks), R"({"keys": [)" + jwk + "]}");

  const std::string pem = export_text(key, KeyFormat::Pem);
  const std::string begin = "-----BEGIN TARNEL PRIVATE KEY-----\n";
  const std::string end = "-----END TARNEL PRIVATE KEY-----\n";
  ASSERT_TRUE(pem.starts_with(begin) && pem.ends_with(end));
  std::string body;
  for (size_t at = begin.size(); at < pem.size() - end.size();) {
    const size_t stop = pem.find('\n', at);
    const std::string line = pem.substr(at, stop - at);
    body += line;
    at = stop + 1;
    EXPECT_TRUE(line.size() == 64 || at == pem.size() - end.size()) << line.size();
  }
  EXPECT_EQ(crypto::base64_decode(body, crypto::Base64Variant::Standard).value(), bytes_of(jwk));
}

// Spellings the import takes: each one of alice's texts, changed.
TEST(PrivateKeyText, ImportIsLenientWhereTheTextsMayDiffer) {
  const GoldenKey alice = golden_keys().front();
  const std::string& pem = alice.pem;
  const std::string& jwk = alice.jwk;
  const std::string begin = "-----BEGIN TARNEL PRIVATE KEY-----\n";
  const std::string end = "-----END TARNEL PRIVATE KEY-----\n";
  const std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  const size_t d_at = jwk.find(R"("d": ")") + 6;
  const std::string d = jwk.substr(d_at, jwk.find('"', d_at) - d_at);
  // 112 bytes leave four unused bits in the last of the 150 characters.
  std::string d_other_bits = d;
  d_other_bits.back() = d.back() == 'A' ? 'B' : static_cast<char>(d.back() ^ 1);
  const std::pair<const char*, std::string> cases[] = {
      {"carriage-return line ends", replaced(pem, "\n", "\r\n")},
      {"indented lines", replaced(pem, "\n", "\n   \t")},
      {"spaces inside body lines", begin + replaced(body, "A", "A \t") + end},
      {"text after the END line", pem + "trailing words\n-----END TARNEL PRIVATE KEY-----\n"},
      {"blank lines", "\n\n " + replaced(pem, "\n", "\n\n")},
      {"boundary lines without hyphens", replaced(pem, "-----", "")},
      {"boundary lines with ten hyphens", replaced(pem, "-----", "----------")},
      {"white space around JSON", " \t\r\n" + jwk + "\n\f"},
      {"only the d member", R"({"d": ")" + d + R"("})"},
      {"d with other unused bits", R"({"d": ")" + d_other_bits + R"("})"},
      {"d after members of any kind", R"({"x": 1, "kid": ["d"], "d" : ")" + d + R"("})"},
      {"a set of alice's key alone", R"({"keys": [{"d": ")" + d + R"("}]})"},
      {"upper-case hex", replaced(replaced(alice.hex, "a", "A"), "f", "F")},
      {"hex inside white space", "\n  " + alice.hex + " \r\n"},
  };
  for (const auto& [what, text] : cases) {
    auto key = import_text(text);
    ASSERT_TRUE(key) << what << ": " << key.error().diagnostic();
    EXPECT_EQ(record_of(*key), alice.private_record) << what;
  }
}

TEST(PrivateKeyText, ATextWhosePublicMembersNameAnotherKeyOrThatHoldsTwoKeysIsRefused) {
  const GoldenKey alice = golden_keys().front();
  const GoldenKey bob = golden_keys().back();
  auto member = [](const std::string& jwk, std::string_view name) {
    const size_t at = jwk.find("\"" + std::string(name) + "\": \"") + name.size() + 5;
    return jwk.substr(at, jwk.find('"', at) - at);
  };
  auto with_member = [&](std::string jwk, std::string_view name, const std::string& value) {
    const std::string old = member(jwk, name);
    return jwk.replace(jwk.find(old), old.size(), value);
  };
  const std::string bob_kid = with_member(alice.jwk, "kid", member(bob.jwk, "kid"));
  const std::string bob_x = with_member(alice.jwk, "x", member(bob.jwk, "x"));
  const std::string armour_begin = "-----BEGIN TARNEL PRIVATE KEY-----\n";
  const std::pair<std::string, std::string> cases[] = {
      {bob_kid, "JWK kid does not match the key's fingerprint"},
      {with_member(alice.jwk, "kid", "not hex"), "JWK kid does not match the key's fingerprint"},
      {bob_x, "private JWK x value does not match its d value"},
      {with_member(alice.jwk, "x", "*"), "private JWK x value does not match its d value"},
      {R"({"keys": [)" + bob.jwk + ", " + alice.jwk + "]}",
       "private key text holds more than one d value"},
      {R"({"d": ")" + member(alice.jwk, "d") + R"(", "d": ")" + member(bob.jwk, "d") + R"("})",
       "private key text holds more than one d value"},
      {R"({"d": ")" + member(alice.jwk, "d") + R"(", "d": 5})", "JSON key value is not a string"},
  };
  for (const auto& [text, message] : cases) {
    auto key = import_text(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().kind(), ErrorKind::InvalidKeyMaterial) << text;
    EXPECT_EQ(key.error().text(), message) << text;
  }
  // The same inside the armour.
  const auto body = crypto::base64_encode(bytes_of(bob_kid), crypto::Base64Variant::Standard);
  auto armoured = import_text(armour_begin + body + "\n-----END TARNEL PRIVATE KEY-----\n");
  ASSERT_FALSE(armoured);
  EXPECT_EQ(armoured.error().text(), "JWK kid does not match the key's fingerprint");
}

TEST(PrivateKeyText, ImportRefusesWithTheReason) {
  const GoldenKey alice = golden_keys().front();
  const std::string begin = "-----BEGIN TARNEL PRIVATE KEY-----";
  const std::string end = "-----END TARNEL PRIVATE KEY-----";
  const std::string body =
      alice.pem.substr(begin.size() + 1, alice.pem.size() - begin.size() - end.size() - 2);
  const std::string d = R"({"d": "VE5YMUhQUlY")";
  const std::pair<std::string, std::string> cases[] = {
      {begin, "private PEM does not contain a body"},
      {begin + "\n\r\n", "private PEM does not contain a body"},
      {begin + "\n" + body, "private PEM input does not contain a matching END line"},
      {begin + "\n" + body + "\n-----END TARNEL PUBLIC KEY-----",
       "private PEM input does not contain a matching END line"},
      {begin + "\nZm9v*mFy\n" + end, "private PEM body is not valid base64"},
      {begin + "\nZm9vYmE\n" + end, "private PEM body is not valid base64"},
      {begin + "\n" + end, "private key JSON does not contain required d value"},
      {begin + "\neyJkIjogMX0=\n" + end, "JSON key value is not a string"},  // {"d": 1}
      {R"({"d": "VE5YMUhQUlY="})", "private JWK d value is not valid base64url"},
      {R"({"d": "VE5YMUhQ+lY"})", "private JWK d value is not valid base64url"},
      {R"({"d": "VE5YMUhQ UlY"})", "private JWK d value is not valid base64url"},
      {R"({"d": "VE5YM"})", "private JWK d value is not valid base64url"},
      {R"({"d": 5})", "JSON key value is not a string"},
      {R"({"d": })", "JSON key value is not a string"},
      {R"({"d":)", "JSON key value is not a string"},
      {R"({"kty": "AKP", "x": "AAAA"})", "private key JSON does not contain required d value"},
      {"{", "private key JSON does not contain required d value"},
      {R"({"d)", "JSON key name is unterminated"},
      {R"({"d": "VE5Y)", "JSON string value is unterminated"},
      {"abc", "hex key has an odd number of digits"},
      {"0a0G", "hex key contains non-hex byte 0x47"},
      {"0x00", "hex key contains non-hex byte 0x78"},
      // Two spaces after the word: no armour, so the 73 characters are read as hex.
      {"-----BEGIN  TARNEL PRIVATE KEY-----\nZm9v\n" + end, "hex key has an odd number of digits"},
      {"-----BEGIN  TARNEL PRIVATE KEY-----\nZm9v\n" + end + "-",
       "hex key contains non-hex byte 0x2d"},
      {"", "contact key has invalid magic"},
      {" \t\r\n\f", "contact key has invalid magic"},
      {"00", "contact key has invalid magic"},
      {d + "}", "contact key is truncated"},  // "TNX1HPRV" alone
  };
  for (const auto& [text, message] : cases) {
    auto key = import_text(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().kind(), ErrorKind::InvalidKeyMaterial) << text;
    EXPECT_EQ(key.error().text(), message) << text;
  }
}

TEST(PrivateKeyText, FindsTheFirstStringMemberOfTheName) {
  struct Case {
    const char* text;
    const char* value;  // null: not found
  } cases[] = {
      {R"({"d": "v"})", "v"},
      {R"({"x": "d", "d": "v"})", "v"},  // a value is passed over as a key no colon follows
      {R"({"keys": [{"d": "first"}, {"d": "second"}]})", "first"},
      {"\"d\"\t:\n\"v\"", "v"},
      {R"({"dd": "x", "d": ""})", ""},
      {R"({"a\": "d", "d": "v\"})", "v\\"},  // no escapes: the backslash is a byte
      {R"({"D": "v"})", nullptr},
      {R"(["d", "v"])", nullptr},
  };
  for (const Case& c : cases) {
    const Bytes text = bytes_of(c.text);
    auto range = find_json_string_value(text, "d");
    if (c.value == nullptr) {
      ASSERT_FALSE(range) << c.text;
      EXPECT_EQ(range.error().text(), "private key JSON does not contain required d value");
      continue;
    }
    ASSERT_TRUE(range) << c.text;
    EXPECT_EQ(std::string(text.begin() + static_cast<ptrdiff_t>(range->start),
                          text.begin() + static_cast<ptrdiff_t>(range->end)),
              c.value)
        << c.text;
  }
}

TEST(PrivateKeyText, BoundaryLinesTrimWhiteSpaceAndHyphens) {
  const std::pair<const char*, bool> cases[] = {
      {"-----BEGIN TARNEL PRIVATE KEY-----", true},
      {"BEGIN TARNEL PRIVATE KEY", true},
      {" \t---- BEGIN TARNEL PRIVATE KEY -\r", true},
      {"-BEGIN TARNEL PRIVATE KEY----------", true},
      {"-----BEGIN  TARNEL PRIVATE KEY-----", false},
      {"-----begin TARNEL PRIVATE KEY-----", false},
      {"-----BEGIN TARNEL PUBLIC KEY-----", false},
      {"-----BEGIN TARNEL PRIVATE KEY-----x", false},
      {"-----BEGINTARNEL PRIVATE KEY-----", false},
      {"", false},
  };
  for (auto [line, boundary] : cases)
    EXPECT_EQ(is_pem_boundary_line(bytes_of(line), "BEGIN", kPrivateKeyLabel), boundary) << line;
  EXPECT_TRUE(starts_with_pem_begin(bytes_of("BEGIN TARNEL PRIVATE KEY\rZm9v"), kPrivateKeyLabel));
  EXPECT_FALSE(starts_with_pem_begin(bytes_of("x\nBEGIN TARNEL PRIVATE KEY"), kPrivateKeyLabel));
}

TEST(PrivateKeyText, CompactedBodyLeavesOnlyZerosBehindIt) {
  const std::string text =
      "-----BEGIN TARNEL PRIVATE KEY-----\r\n  Zm9v\r\n Y m F y \n\n"
      "-----END TARNEL PRIVATE KEY-----\nafter the end";
  Bytes buffer = bytes_of(text + "   ");
  auto len = compact_pem_body(buffer, 0, text.size());
  ASSERT_TRUE(len) << len.error().diagnostic();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*len)), "Zm9vYmFy");
  EXPECT_EQ(Bytes(buffer.begin() + static_cast<ptrdiff_t>(*len), buffer.end()),
            Bytes(buffer.size() - *len, 0));
}

// Inside a read access secure memory refuses to change: both operations report its error.
TEST(PrivateKeyText, InsideAReadAccessBothFailWithTheSecureMemoryError) {
  const GoldenKey alice = golden_keys().front();
  const ContactKeyPair key = pair_of(alice.private_record);
  const Error expected(page_api::Error::ReadAccessActive);
  SecureVec held = secure("held");
  auto inside = held.with_bytes([&](std::span<const uint8_t>) {
    for (auto [format, text] : kFormats) {
      auto exported = export_private_key(key, format);
      ASSERT_FALSE(exported);
      EXPECT_EQ(exported.error(), expected);
    }
  });
  ASSERT_TRUE(inside);
  SecureVec text = secure(alice.hex);
  auto imported = held.with_bytes(
      [&](std::span<const uint8_t>) { return import_private_key(std::move(text)); });
  ASSERT_TRUE(imported);
  ASSERT_FALSE(*imported);
  EXPECT_EQ(imported->error(), expected);
}

}  // namespace
}  // namespace tarnel::vault
