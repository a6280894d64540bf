#include "vault_api/public_key_text.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64.h"
#include "crypto/hex.h"
#include "page_api/secure_string.h"
#include "page_api/wipe.h"
#include "vault_api/jwk.h"
#include "vault_api/key_armour.h"
#include "vault_api/white_space.h"

namespace tarnel::vault {
namespace {

Error key_error(const char* text) {
  return Error::invalid_key_material(text);
}

// The non-empty lines of a text, each trimmed of Unicode White_Space (which takes a "\r"
// before the line feed with it).
class TrimmedLines {
 public:
  explicit TrimmedLines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    while (rest_) {
      std::string_view line;
      size_t at = rest_->find('\n');
      if (at == std::string_view::npos) {
        line = *rest_;
        rest_.reset();
      } else {
        line = rest_->substr(0, at);
        rest_ = rest_->substr(at + 1);
      }
      line = trim_unicode_white_space(line);
      if (!line.empty()) return line;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string_view> rest_;
};

Result<keys::ContactPublicKey> import_armour(TrimmedLines& lines, size_t text_size) {
  // Reserved once, so that no reallocation leaves a copy of the body unwiped.
  std::string body;
  body.reserve(text_size);
  for (;;) {
    auto line = lines.next();
    if (!line) {
      page_api::wipe_bytes(body.data(), body.size());
      return std::unexpected(key_error("PEM input does not contain a matching END line"));
    }
    if (parse_pem_text_boundary(*line, kArmourEndWord, kPublicKeyLabel)) break;
    body += *line;
  }
  // A private key after the public one makes the text a private one, whatever comes first.
  while (auto line = lines.next()) {
    if (parse_pem_text_boundary(*line, kArmourBeginWord, kPrivateKeyLabel)) {
      page_api::wipe_bytes(body.data(), body.size());
      return std::unexpected(private_material_error());
    }
  }
  auto payload = crypto::base64_decode(body, crypto::Base64Variant::Standard);
  page_api::wipe_bytes(body.data(), body.size());
  if (!payload) return std::unexpected(key_error("PEM body is not valid base64"));
  auto jwk = read_jwk({reinterpret_cast<const char*>(payload->data()), payload->size()});
  // The payload may be a private JWK under the public label, refused below: leave no copy.
  page_api::wipe_bytes(payload->data(), payload->size());
  if (!jwk) return std::unexpected(key_error("PEM body is not a supported JWK"));
  return public_from_jwk(*jwk);
}

Result<keys::ContactPublicKey> import_json(std::string_view text) {
  if (auto set = read_jwks(text)) {
    if (set->empty()) return std::unexpected(key_error("JWKS does not contain any keys"));
    // Only the first key is used, but a set that carries any private key is a private text.
    if (std::any_of(set->begin(), set->end(), [](const JwkKey& k) { return k.has_d; })) {
      return std::unexpected(private_material_error());
    }
    return public_from_jwk(set->front());
  }
  if (auto jwk = read_jwk(text)) return public_from_jwk(*jwk);
  return std::unexpected(key_error("public key JSON is not a supported JWK/JWKS"));
}

Result<keys::ContactPublicKey> import_hex(std::string_view text) {
  auto record = crypto::hex::decode_hex(trim_unicode_white_space(text));
  if (!record) return std::unexpected(key_error("public key is not valid hexadecimal bytes"));
  if (record->size() >= keys::kContactPrivateMagic.size() &&
      std::equal(keys::kContactPrivateMagic.begin(), keys::kContactPrivateMagic.end(),
                 record->begin())) {
    page_api::wipe_bytes(record->data(), record->size());
    return std::unexpected(private_material_error());
  }
  return keys::ContactPublicKey::from_bytes(*record);
}

}  // namespace

Result<std::string> export_public_key(const keys::ContactPublicKey& key, KeyFormat format) {
  switch (format) {
    case KeyFormat::Pem: {
      auto compact = write_jwk_compact(public_jwk(key));
      if (!compact) return compact;
      return armour_text(kPublicKeyLabel,
                         {reinterpret_cast<const uint8_t*>(compact->data()), compact->size()});
    }
    case KeyFormat::Jwk:
      return write_jwk_indented(public_jwk(key));
    case KeyFormat::Jwks: {
      const JwkKey jwk = public_jwk(key);
      return write_jwks_indented({&jwk, 1});
    }
    case KeyFormat::RawHex:
      return crypto::hex::encode_hex(key.to_bytes());
  }
  return std::unexpected(Error::invalid_input("unsupported key format"));
}

Result<keys::ContactPublicKey> import_public_key(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxPublicKeyText) {
    return std::unexpected(Error::security_limit("public key text is longer than " +
                                                 std::to_string(kMaxPublicKeyText) + " bytes"));
  }
  if (!page_api::is_utf8(bytes)) return std::unexpected(key_error("public key is not UTF-8 text"));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  TrimmedLines lines(text);
  if (auto first = lines.next()) {
    if (parse_pem_text_boundary(*first, kArmourBeginWord, kPublicKeyLabel)) {
      return import_armour(lines, text.size());
    }
    if (parse_pem_text_boundary(*first, kArmourBeginWord, kPrivateKeyLabel)) {
      return std::unexpected(private_material_error());
    }
  }
  if (trim_unicode_white_space_start(text).starts_with('{')) return import_json(text);
  return import_hex(text);
}

}  // namespace tarnel::vault
