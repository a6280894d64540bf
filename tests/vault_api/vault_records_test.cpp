// The vault's layout and small binary records, against records.json (written from the layout
// tables by tests/vectors/vault_records/make_records.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/hex.h"
#include "tarnel_api/keys/contact_key.h"
#include "vault_api/access_slot_label_record.h"
#include "vault_api/known_tarnel_record.h"
#include "vault_api/profile_email_record.h"
#include "vault_api/profile_history_record.h"
#include "vault_api/vault_layout.h"

namespace tarnel::vault {
namespace {

using nlohmann::json;

// Holds the encoders, decoders and name builders to expected values kept in one JSON file. The
// first call to vectors() parses that file and later calls return the same object, which lives
// until the program ends, so references into it stay valid. Small helpers turn its JSON values
// into ids, byte strings and generation lists, and the tests walk one section each. Record tests
// compare whole byte strings in both directions, refusal tests compare error texts, and layout
// tests compare built names and paths. Parsing does not throw: malformed JSON gives a discarded
// value instead.
const json& vectors() {
  static const json loaded = [] {
    std::ifstream in(std::string(TARNEL_VECTORS_DIR) + "/vault_records/records.json");
    EXPECT_TRUE(in.good());
    return json::parse(in, nullptr, /*allow_exceptions=*/false);
  }();
  return loaded;
}

// Returns a reference into the JSON value, not a copy, so the value must outlive its use. A value
// that is not a string makes get_ref throw.
const std::string& S(const json& j) {
  return j.get_ref<const std::string&>();
}

std::vector<uint8_t> hex(const json& j) {
  return crypto::hex::decode_hex(j.get<std::string>()).value();
}

// The copy is sized by the decoded hex, so a vector's id must not be longer than the id's byte
// array. A shorter one would leave zeros at the end.
model::TarnelId id_of(const json& j) {
  model::TarnelId::Bytes b{};
  const auto bytes = hex(j);
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return model::TarnelId(b);
}

// Any name other than the two tested reads as Active, so a new status in the vectors needs its own
// line here.
ProfileGenerationStatus status_of(const std::string& name) {
  if (name == "Retired") return ProfileGenerationStatus::Retired;
  if (name == "Compromised") return ProfileGenerationStatus::Compromised;
  return ProfileGenerationStatus::Active;
}

// Keeps the order of the JSON list, because the tests compare whole vectors and a reordered
// history would count as different. A null retired time leaves that member at its default.
std::vector<ProfileGeneration> generations_of(const json& list) {
  std::vector<ProfileGeneration> out;
  for (const auto& g : list) {
    ProfileGeneration p;
    p.generation = g["generation"].get<uint16_t>();
    p.status = status_of(g["status"].get<std::string>());
    p.created_at_unix_ms = g["created"].get<uint64_t>();
    if (!g["retired"].is_null()) p.retired_at_unix_ms = g["retired"].get<uint64_t>();
    p.fingerprint = hex(g["fingerprint"]);
    out.push_back(std::move(p));
  }
  return out;
}

// What a refusal's decoder gives, as text.
std::string decode_error(const std::string& kind, const std::vector<uint8_t>& bytes) {
  // Checks the kind of each refusal while fetching its text, so callers that compare only strings
  // still notice an error of another kind.
  auto text = [](const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CorruptVaultRecord);
    return e.text();
  };
  // A record that decodes when it should not gives "<decoded>", which matches no expected error
  // text, so the caller's comparison fails and shows why.
  if (kind == "known_tarnel") {
    auto r = decode_known_tarnel(bytes);
    return r ? "<decoded>" : text(r.error());
  }
  if (kind == "access_slot_label") {
    auto r = decode_access_slot_label(bytes);
    return r ? "<decoded>" : text(r.error());
  }
  if (kind == "profile_email") {
    auto r = decode_profile_email(bytes);
    return r ? "<decoded>" : text(r.error());
  }
  // Every other kind is taken for a profile history. The name "p" is needed only because the
  // decoder takes the profile name from its caller.
  auto r = decode_profile_history(bytes, "p");
  return r ? "<decoded>" : text(r.error());
}

// Each vector is checked both ways: encoding the fields must give the exact bytes, and decoding
// those bytes must give back an equal record. Checking only the round trip would miss a change of
// format made in writer and reader alike.
TEST(VaultBinaryRecords, EveryRecordEncodesToItsBytesAndDecodesBack) {
  ASSERT_FALSE(vectors()["records"].empty());
  const auto& records = vectors()["records"];
  for (const auto& v : records) {
    const std::string kind = v["kind"].get<std::string>();
    const json& f = v["fields"];
    const auto bytes = hex(v["hex"]);
    // The loop goes on after a failed EXPECT, so the trace names the record each failure belongs
    // to.
    SCOPED_TRACE(kind + " " + v["hex"].get<std::string>());
    if (kind == "known_tarnel") {
      const KnownTarnel record{f["path"].get<std::string>(), id_of(f["tarnel_id"]),
                               f["at"].get<uint64_t>()};
      EXPECT_EQ(encode_known_tarnel(record).value(), bytes);
      EXPECT_EQ(decode_known_tarnel(bytes).value(), record);
      // The record is 34 bytes plus the path, counted in bytes and not characters: a 9-byte path
      // such as "/t/a.tnlx" gives 43.
      EXPECT_EQ(bytes.size(), 34 + record.path.size());
    } else if (kind == "access_slot_label") {
      const AccessSlotLabel record{f["label"].get<std::string>(), id_of(f["tarnel_id"]),
                                   f["slot_id"].get<uint64_t>(), f["at"].get<uint64_t>()};
      EXPECT_EQ(encode_access_slot_label(record).value(), bytes);
      EXPECT_EQ(decode_access_slot_label(bytes).value(), record);
      // The fixed part is 42 bytes here, so an empty label gives 42 and the label "a" gives 43.
      EXPECT_EQ(bytes.size(), 42 + record.label.size());
    } else if (kind == "profile_email") {
      const std::string email = f["email"].get<std::string>();
      EXPECT_EQ(encode_profile_email(email).value(), bytes);
      EXPECT_EQ(decode_profile_email(bytes).value(), email);
    } else {
      // The name "work" is not in the vector. The decoder copies the name it is given into the
      // result, so both sides must use the same one to compare equal.
      ProfileHistory history{"work", generations_of(f["generations"]),
                             f["current"].get<uint16_t>()};
      EXPECT_EQ(encode_profile_history(history).value(), bytes);
      EXPECT_EQ(decode_profile_history(bytes, "work").value(), history);
    }
  }
}

// Only decoding is tested for these records; nothing encodes them again, since the writer need not
// produce the same bytes. The name and the generations are compared, the current generation is
// not.
TEST(VaultBinaryRecords, HistoriesAreReadAsStoredWhereTheWriterWouldWriteOtherwise) {
  const auto& lenient = vectors()["lenient"];
  for (const auto& v : lenient) {
    auto history = decode_profile_history(hex(v["hex"]), "x");
    ASSERT_TRUE(history) << history.error().message();
    EXPECT_EQ(history->profile_name, "x");
    EXPECT_EQ(history->generations, generations_of(v["generations"]));
  }
}

TEST(VaultBinaryRecords, DamagedAndForgedRecordsAreRefusedWithTheirTexts) {
  // The loop below passes when it has nothing to check, so this bound catches a list that was
  // emptied or cut short: 100 entries fail, 101 pass.
  ASSERT_GT(vectors()["refusals"].size(), 100u);
  const auto& refusals = vectors()["refusals"];
  for (const auto& v : refusals) {
    const std::string kind = v["kind"].get<std::string>();
    EXPECT_EQ(decode_error(kind, hex(v["hex"])), v["error"].get<std::string>())
        << kind << " " << v["hex"].get<std::string>();
  }
  // The displayed text carries the kind's prefix.
  auto e = decode_profile_email(std::vector<uint8_t>{'T', 'N'});
  EXPECT_EQ(e.error().message(), "corrupt vault record: binary vault record is truncated");
}

TEST(VaultBinaryRecords, WritersRefuseWhatNoReaderCouldTakeBack) {
  // The generations are default-constructed and all alike, so their count alone decides the
  // outcome: 65535 are accepted, and the one added below makes 65536, which is refused.
  ProfileHistory full{"p", std::vector<ProfileGeneration>(kMaxProfileGenerations), 1};
  ASSERT_TRUE(encode_profile_history(full));
  full.generations.emplace_back();
  auto refused = encode_profile_history(full);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::SecurityLimitExceeded);
  EXPECT_EQ(refused.error().text(), "profile history exceeds 65535 generations");

  // Three ways to break UTF-8: a byte that never occurs in it, a lead byte whose continuation is
  // missing, and a well-shaped sequence for the surrogate U+D800, which UTF-8 forbids.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80"}) {
    auto label = encode_access_slot_label(AccessSlotLabel{bad, {}, 1, 1});
    ASSERT_FALSE(label);
    EXPECT_EQ(label.error(), Error::invalid_input("vault record text must be UTF-8"));
    EXPECT_FALSE(encode_profile_email(bad));
    EXPECT_FALSE(encode_known_tarnel(KnownTarnel{bad, {}, 0}));
  }
}

TEST(VaultLayout, RecordNamesGiveTheirPathsAndVariables) {
  const auto& names = vectors()["names"];
  for (const auto& v : names) {
    const std::string name = v["name"].get<std::string>();
    SCOPED_TRACE(name);
    EXPECT_EQ(private_key_variable_name(name).value().text(), S(v["private_key"]));
    EXPECT_EQ(owner_signing_key_variable_name(name).value().text(), S(v["signing_key"]));
    // JSON object keys are strings, so the generation number is parsed from the key. It must lie
    // within 0 to 65535, as the cast would wrap 65536 to 0 and test another name.
    for (const auto& [g, expected] : v["generations"].items()) {
      EXPECT_EQ(private_key_generation_variable_name(name, static_cast<uint16_t>(std::stoi(g)))
                    .value()
                    .text(),
                S(expected));
    }
    for (const auto& [g, expected] : v["signing_generations"].items()) {
      EXPECT_EQ(
          owner_signing_key_generation_variable_name(name, static_cast<uint16_t>(std::stoi(g)))
              .value()
              .text(),
          S(expected));
    }
    EXPECT_EQ(contact_record_path(name).value().text(), S(v["contact"]));
    EXPECT_EQ(contact_signing_record_path(name).value().text(), S(v["contact_signing"]));
    EXPECT_EQ(profile_email_record_path(name).value().text(), S(v["email"]));
    EXPECT_EQ(profile_history_record_path(name).value().text(), S(v["history"]));
  }
  const auto& tarnels = vectors()["tarnels"];
  for (const auto& v : tarnels) {
    // These builders take a typed id instead of a free-form name and return their result directly,
    // so there is no error to unwrap as there is above.
    const model::TarnelId id = id_of(v["tarnel_id"]);
    EXPECT_EQ(tarnel_password_variable_name(id).text(), S(v["password"]));
    EXPECT_EQ(access_slot_label_dir(id), S(v["label_dir"]));
    EXPECT_EQ(access_slot_label_record_path(id, 0).text(), S(v["label_0"]));
    // Slots 0 and 18446744073709551615 are the ends of the range, which pins how the shortest and
    // the longest slot number are written into a path.
    EXPECT_EQ(access_slot_label_record_path(id, UINT64_MAX).text(), S(v["label_max"]));
    EXPECT_EQ(key_directory_backup_record_path(id).text(), S(v["backup"]));
  }
  const auto& known_paths = vectors()["known_paths"];
  for (const auto& v : known_paths) {
    EXPECT_EQ(known_tarnel_record_path(v["path"].get<std::string>()).text(), S(v["record"]));
  }
}

TEST(VaultLayout, EveryBuilderRefusesABadRecordNameFirst) {
  // The last entry needs its explicit length: built from the literal alone, the string would end
  // at the NUL and become "a", which is a valid name.
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "a.b", "a/b", "caf\xc3\xa9", std::string("a\0b", 3)}) {
    // The refused name is appended unchanged, so for the last case the expected text itself
    // contains a NUL byte.
    const Error expected = Error::invalid_input(
        "vault record name must contain only ASCII letters, digits, '-' or '_': " + bad);
    EXPECT_EQ(private_key_variable_name(bad).error(), expected);
    EXPECT_EQ(private_key_generation_variable_name(bad, 1).error(), expected);
    EXPECT_EQ(owner_signing_key_variable_name(bad).error(), expected);
    EXPECT_EQ(owner_signing_key_generation_variable_name(bad, 1).error(), expected);
    EXPECT_EQ(contact_record_path(bad).error(), expected);
    EXPECT_EQ(contact_signing_record_path(bad).error(), expected);
    EXPECT_EQ(profile_email_record_path(bad).error(), expected);
    EXPECT_EQ(profile_history_record_path(bad).error(), expected);
  }
}

TEST(VaultLayout, OnlyCurrentPrivateKeyVariablesNameProfiles) {
  // An empty profile means the lookup succeeds but the variable is not a current private key,
  // which is different from an error.
  struct Case {
    const char* variable;
    std::optional<std::string> profile;
  };
  // The part after the prefix is the profile name as hex bytes: 61 is "a", and 57 6F 72 6B 5F 32
  // 2D 62 is "Work_2-b". The leading slash is optional and hex digits may be in either case. A
  // generation suffix makes the variable name no profile.
  const std::vector<Case> cases = {
      {"/TARNEL_VAULT_PRIVATE_KEY_61", "a"},
      {"TARNEL_VAULT_PRIVATE_KEY_61", "a"},
      {"/TARNEL_VAULT_PRIVATE_KEY_576F726B5F322D62", "Work_2-b"},
      {"/TARNEL_VAULT_PRIVATE_KEY_6a", "j"},
      {"/TARNEL_VAULT_PRIVATE_KEY_6A", "j"},
      {"/TARNEL_VAULT_PRIVATE_KEY_61_GEN_0001", std::nullopt},
      {"/TARNEL_VAULT_PRIVATE_KEY_61_GEN_10000", std::nullopt},
      {"/TARNEL_VAULT_SIGNING_KEY_61", std::nullopt},
      {"/TARNEL_VAULT_TARNEL_PASSWORD_00ff00ff00ff00ff00ff00ff00ff00ff", std::nullopt},
      {"/OTHER", std::nullopt},
  };
  for (const auto& c : cases) {
    auto name = private_key_name_from_variable(c.variable);
    // This tests the outer result; the next line compares the optional inside it, which may be
    // empty.
    ASSERT_TRUE(name) << c.variable;
    EXPECT_EQ(*name, c.profile) << c.variable;
  }
  // In turn: a character that is not a hex digit, an odd number of digits, a byte that is not
  // UTF-8, and an overlong encoding of "/", which UTF-8 also forbids.
  for (const char* bad : {"/TARNEL_VAULT_PRIVATE_KEY_6g", "/TARNEL_VAULT_PRIVATE_KEY_616",
                          "/TARNEL_VAULT_PRIVATE_KEY_FF", "/TARNEL_VAULT_PRIVATE_KEY_C0AF"}) {
    auto name = private_key_name_from_variable(bad);
    ASSERT_FALSE(name) << bad;
    // Adding 1 skips the leading slash, because the error text gives the variable's name without
    // it.
    EXPECT_EQ(name.error(),
              Error::corrupt_vault_record(
                  std::string("private key record name is not valid hex: ") + (bad + 1)));
  }
}

TEST(VaultLayout, ContactFingerprintsHashThePublicRecordAlone) {
  ASSERT_FALSE(vectors()["contact_fingerprints"].empty());
  const auto& contact_fingerprints = vectors()["contact_fingerprints"];
  for (const auto& v : contact_fingerprints) {
    // The fingerprint is taken from a parsed key, not from the vector's bytes, so the record must
    // first be accepted as a public key.
    auto key = keys::ContactPublicKey::from_bytes(hex(v["public_record"]));
    ASSERT_TRUE(key) << key.error().message();
    const auto fingerprint = contact_fingerprint(*key);
    EXPECT_EQ(crypto::hex::encode_hex(fingerprint), S(v["contact_fingerprint"]));
  }
}

// Valid text passes unchanged, while the byte 0xFF becomes the three bytes of U+FFFD, so the
// 3-byte path "/a\xff" gives 5 bytes of text. The original path cannot be recovered from the
// result.
TEST(VaultLayout, HostPathsBecomeUtf8WithReplacements) {
  EXPECT_EQ(host_path_text("/a/b"), "/a/b");
  // Two paths that differ only where they are not UTF-8 name one record.
  EXPECT_EQ(host_path_text("/a\xff"), "/a\xEF\xBF\xBD");
  EXPECT_EQ(known_tarnel_record_path(host_path_text("/a\xff")),
            known_tarnel_record_path(host_path_text("/a\xfe")));
}

}  // namespace
}  // namespace tarnel::vault
