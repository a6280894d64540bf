/*
 * Converts contact public keys to and from JSON Web Key text. Outward, public_jwk fills a JwkKey
 * and the write functions print it; inward, read_jwk and read_jwks parse text into records, which
 * public_from_jwk turns into keys. The readers judge only the shape of the text, while header,
 * encoding and fingerprint are judged in public_from_jwk, so a record that was read is not yet an
 * accepted key. A d value survives reading only as a flag, and the string values of the parsed
 * tree are wiped before it is released.
 */
#include "vault_api/jwk.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "crypto/base64.h"
#include "crypto/hex.h"
#include "page_api/wipe.h"
#include "vault_api/key_fingerprint.h"

namespace tarnel::vault {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// nlohmann's own DOM builder, refusing a member name given twice in one object (the DOM would
// otherwise keep the last one silently).
class StrictDomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Without exceptions, a syntax error makes parse_error return false, which ends the parse.
  explicit StrictDomBuilder(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    names_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& name) { return names_.back().insert(name).second && dom_.key(name); }
  bool end_object() {
    names_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  // The names seen in each object still open, innermost last. start_object pushes a set and
  // end_object pops it, so key always finds one at the back; arrays have no names and need none.
  std::vector<std::unordered_set<std::string>> names_;
};

// Wipes every string of the document before it is freed: one may hold a private key record
// (a public import refuses a private text, and should not leave the record behind in freed
// memory).
void wipe_strings(Json& j) {
  // An explicit stack instead of recursion, so deeply nested text cannot exhaust the call stack.
  // The pointers stay valid because the tree is not restructured during the walk.
  std::vector<Json*> todo{&j};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      auto& s = v->get_ref<std::string&>();
      page_api::wipe_bytes(s.data(), s.size());
    } else if (v->is_object() || v->is_array()) {
      for (auto& child : *v)
        todo.push_back(&child);
    }
  }
}

// One document, or none when the text is not exactly one JSON document with unique names.
std::optional<Json> parse_document(std::string_view text) {
  Json root;
  try {
    StrictDomBuilder builder(root);
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true)) {
      // A parse that fails midway may already have put strings into root, so both failure paths
      // wipe it.
      wipe_strings(root);
      return std::nullopt;
    }
  } catch (const std::exception&) {
    wipe_strings(root);
    return std::nullopt;
  }
  return root;
}

// The pointer refers into v and is valid only as long as v is.
const std::string* string_member(const Json& v) {
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

// Null gives true and leaves out as it was; an array gives true and sets out, an empty array to an
// empty list. out is assigned only after every element has proved to be a string, so a false
// return leaves it unchanged.
bool read_key_ops(const Json& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> ops;
  ops.reserve(v.size());
  for (const auto& op : v) {
    if (!op.is_string()) return false;
    ops.push_back(op.get<std::string>());
  }
  out = std::move(ops);
  return true;
}

// The record of an object or a seven-value array.
std::optional<JwkKey> jwk_from_value(const Json& v) {
  // Both layouts are reduced to seven pointers in the order kty, alg, crv, kid, x, d, key_ops, so
  // that the checks below are written once.
  const Json* fields[7] = {};
  static const Json kAbsent;  // null
  if (v.is_object()) {
    const std::string_view names[7] = {kJwkMemberKty, kJwkMemberAlg, kJwkMemberCrv,   kJwkMemberKid,
                                       kJwkMemberX,   kJwkMemberD,   kJwkMemberKeyOps};
    for (size_t i = 0; i < 7; ++i) {
      auto it = v.find(names[i]);
      // The optional d and key_ops, at 5 and 6, point to a null value when absent, so absent and
      // null are treated alike. A missing member among the first five stays nullptr and is refused
      // below.
      fields[i] = it == v.end() ? (i < 5 ? nullptr : &kAbsent) : &*it;
    }
  } else if (v.is_array() && v.size() == 7) {
    for (size_t i = 0; i < 7; ++i)
      fields[i] = &v[i];
  } else {
    return std::nullopt;
  }
  JwkKey jwk;
  std::string* texts[5] = {&jwk.kty, &jwk.alg, &jwk.crv, &jwk.kid, &jwk.x};
  for (size_t i = 0; i < 5; ++i) {
    const std::string* s = fields[i] ? string_member(*fields[i]) : nullptr;
    if (!s) return std::nullopt;
    *texts[i] = *s;
  }
  if (!fields[5]->is_null() && !fields[5]->is_string()) return std::nullopt;
  // An empty string counts as present too, so even "d": "" makes public_from_jwk refuse the
  // record.
  jwk.has_d = fields[5]->is_string();
  if (!read_key_ops(*fields[6], jwk.key_ops)) return std::nullopt;
  return jwk;
}

OrderedJson to_json(const JwkKey& jwk) {
  // The ordered type keeps insertion order, so these assignments fix the member order in the text;
  // the plain type would sort by name.
  OrderedJson j;
  j[kJwkMemberKty] = jwk.kty;
  j[kJwkMemberAlg] = jwk.alg;
  j[kJwkMemberCrv] = jwk.crv;
  j[kJwkMemberKid] = jwk.kid;
  j[kJwkMemberX] = jwk.x;
  if (jwk.key_ops) j[kJwkMemberKeyOps] = *jwk.key_ops;
  return j;
}

Result<std::string> dump(const OrderedJson& j, int indent) {
  // nlohmann's dump throws on a string that is not valid UTF-8; the exception becomes an ordinary
  // error here.
  try {
    return j.dump(indent);
  } catch (const std::exception& e) {
    return std::unexpected(Error::io(e.what()));
  }
}

}  // namespace

Error private_material_error() {
  return Error::invalid_key_material(
      "public key text contains private key material; import it as a private key");
}

JwkKey public_jwk(const keys::ContactPublicKey& key) {
  const std::vector<uint8_t> record = key.to_bytes();
  // kid and x are both derived from the same record bytes, the very relation public_from_jwk
  // checks when the text is read back.
  const Fingerprint fp = fingerprint_bytes(record);
  JwkKey jwk;
  jwk.kty = kJwkKty;
  jwk.alg = kJwkAlg;
  jwk.crv = kJwkCrv;
  jwk.kid = crypto::hex::encode_hex(fp);
  jwk.x = crypto::base64_encode(record, crypto::Base64Variant::UrlSafeNoPadding);
  jwk.key_ops = std::vector<std::string>{std::string(kJwkPublicKeyOp)};
  return jwk;
}

Result<keys::ContactPublicKey> public_from_jwk(const JwkKey& jwk) {
  // Tested first, so that a private text gets the advice to use the private import rather than a
  // complaint about its header.
  if (jwk.has_d) return std::unexpected(private_material_error());
  if (jwk.kty != kJwkKty || jwk.alg != kJwkAlg || jwk.crv != kJwkCrv) {
    return std::unexpected(Error::invalid_key_material("unsupported JWK header kty=" + jwk.kty +
                                                       ", alg=" + jwk.alg + ", crv=" + jwk.crv));
  }
  auto record = crypto::base64_decode(jwk.x, crypto::Base64Variant::UrlSafeNoPadding);
  if (!record) {
    return std::unexpected(
        Error::invalid_key_material("public JWK x value is not valid base64url"));
  }
  auto key = keys::ContactPublicKey::from_bytes(*record);
  if (!key) return std::unexpected(key.error());
  // A kid names the key it travels with; one naming another key means the text was altered
  // or assembled from two keys.
  auto kid = crypto::hex::decode_hex(jwk.kid);
  const Fingerprint fp = fingerprint_bytes(*record);
  // The four-iterator form compares lengths as well: a kid of "ab" decodes to one byte and fails
  // even if the fingerprint begins with it.
  if (!kid || !std::equal(kid->begin(), kid->end(), fp.begin(), fp.end())) {
    return std::unexpected(
        Error::invalid_key_material("JWK kid does not match the key's fingerprint"));
  }
  return key;
}

Result<std::string> write_jwk_compact(const JwkKey& jwk) {
  // A negative indent makes nlohmann print everything on one line without spaces.
  return dump(to_json(jwk), -1);
}

Result<std::string> write_jwk_indented(const JwkKey& jwk) {
  return dump(to_json(jwk), 2);
}

Result<std::string> write_jwks_indented(std::span<const JwkKey> keys) {
  // Made an array explicitly: a default value is null, and an empty span has to be written as an
  // empty array.
  OrderedJson list = OrderedJson::array();
  for (const auto& k : keys)
    list.push_back(to_json(k));
  OrderedJson set;
  set[kJwksMemberKeys] = std::move(list);
  return dump(set, 2);
}

std::optional<JwkKey> read_jwk(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::nullopt;
  auto jwk = jwk_from_value(*doc);
  // Wiped whether or not the record was readable. jwk holds copies of its own, so it is not
  // affected.
  wipe_strings(*doc);
  return jwk;
}

std::optional<std::vector<JwkKey>> read_jwks(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::nullopt;
  std::optional<std::vector<JwkKey>> out;
  auto keys = doc->is_object() ? doc->find(kJwksMemberKeys) : doc->end();
  if (doc->is_object() && keys != doc->end() && keys->is_array()) {
    std::vector<JwkKey> list;
    list.reserve(keys->size());
    for (const auto& k : *keys) {
      auto jwk = jwk_from_value(k);
      // Leaves the loop rather than the function, so that the document is still wiped below.
      if (!jwk) break;
      list.push_back(std::move(*jwk));
    }
    // All or nothing: if the second of three records is unreadable, list holds 1 entry against 3
    // and the result is none. An empty array gives an empty list, not none.
    if (list.size() == keys->size()) out = std::move(list);
  }
  wipe_strings(*doc);
  return out;
}

}  // namespace tarnel::vault
