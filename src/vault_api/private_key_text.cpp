#include "vault_api/private_key_text.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "crypto/base64.h"
#include "crypto/hex.h"
#include "crypto/secure_base64.h"
#include "page_api/wipe.h"
#include "vault_api/key_fingerprint.h"

namespace tarnel::vault {
namespace {

using page_api::SecureVec;

// The fixed pieces of the private JWK around its kid, x and d values.
constexpr std::string_view kJwkOpening =
    R"({"kty": "AKP", "alg": "X25519-ML-KEM-768", "crv": "X25519-ML-KEM-768", "kid": ")";
constexpr std::string_view kJwkBeforeX = R"(", "x": ")";
constexpr std::string_view kJwkBeforeD = R"(", "d": ")";
constexpr std::string_view kJwkClosing = R"(", "key_ops": ["unwrapKey", "deriveKey"]})";
static_assert(kJwkOpening.size() == 79 && kJwkBeforeX.size() == 9 && kJwkBeforeD.size() == 9 &&
              kJwkClosing.size() == 41);

constexpr std::string_view kJwksOpening = R"({"keys": [)";
constexpr std::string_view kJwksClosing = "]}";
constexpr std::string_view kBeginLine = "-----BEGIN TARNEL PRIVATE KEY-----\n";
constexpr std::string_view kEndLine = "-----END TARNEL PRIVATE KEY-----\n";
static_assert(kBeginLine.substr(11, 18) == kPrivateKeyLabel &&
              kEndLine.substr(9, 18) == kPrivateKeyLabel);

std::span<const uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool is_white_space(uint8_t c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_line_end(uint8_t c) noexcept {
  return c == '\n' || c == '\r';
}

std::span<const uint8_t> trimmed(std::span<const uint8_t> text) noexcept {
  while (!text.empty() && is_white_space(text.front()))
    text = text.subspan(1);
  while (!text.empty() && is_white_space(text.back()))
    text = text.first(text.size() - 1);
  return text;
}

Error invalid(std::string_view text) {
  return Error::invalid_key_material(std::string(text));
}

Error codec_error(const crypto::SecureCodecError& e, std::string_view codec_text) {
  if (const auto* memory = std::get_if<page_api::Error>(&e)) return Error(*memory);
  return invalid(codec_text);
}

Status append(SecureVec& out, std::string_view text) {
  if (auto r = out.try_extend_from_slice(as_bytes(text)); !r)
    return std::unexpected(Error(r.error()));
  return {};
}

// The public values every JWK carries: both are public, so they live in ordinary memory.
struct PublicValues {
  std::string kid;
  std::string x;
};

PublicValues public_values(const keys::ContactKeyPair& key) {
  const std::vector<uint8_t> record = key.public_key().to_bytes();
  return {crypto::hex::encode_hex(fingerprint_bytes(record)),
          crypto::base64_encode(record, crypto::Base64Variant::UrlSafeNoPadding)};
}

Result<SecureVec> private_jwks(const PublicValues& values, SecureVec record) {
  auto jwk = private_jwk_secure(values.kid, values.x, std::move(record));
  if (!jwk) return std::unexpected(jwk.error());
  SecureVec out;
  if (auto r = out.ensure_capacity(kJwksOpening.size() + jwk->len() + kJwksClosing.size()); !r)
    return std::unexpected(Error(r.error()));
  if (auto r = append(out, kJwksOpening); !r) return std::unexpected(r.error());
  if (auto r = out.try_extend_from_secure(*jwk); !r) return std::unexpected(Error(r.error()));
  if (auto r = append(out, kJwksClosing); !r) return std::unexpected(r.error());
  return out;
}

Result<SecureVec> private_pem(const PublicValues& values, SecureVec record) {
  // The JWK is needed only as the armour's body, so it is turned into base64 where it is.
  auto body = private_jwk_secure(values.kid, values.x, std::move(record));
  if (!body) return std::unexpected(body.error());
  if (auto r = crypto::base64_encode_secure(*body, crypto::Base64Variant::Standard); !r)
    return std::unexpected(codec_error(r.error(), "key bytes could not be base64 encoded"));
  const uint64_t body_len = body->len();
  const uint64_t lines = (body_len + kArmourLineLength - 1) / kArmourLineLength;
  SecureVec out;
  if (auto r = out.ensure_capacity(kBeginLine.size() + body_len + lines + kEndLine.size()); !r)
    return std::unexpected(Error(r.error()));
  if (auto r = append(out, kBeginLine); !r) return std::unexpected(r.error());
  for (uint64_t at = 0; at < body_len; at += kArmourLineLength) {
    const uint64_t len = std::min<uint64_t>(kArmourLineLength, body_len - at);
    if (auto r = out.try_extend_secure_range(*body, at, len); !r)
      return std::unexpected(Error(r.error()));
    if (auto r = out.try_push('\n'); !r) return std::unexpected(Error(r.error()));
  }
  if (auto r = append(out, kEndLine); !r) return std::unexpected(r.error());
  return out;
}

size_t line_end(std::span<const uint8_t> buffer, size_t from, size_t end) noexcept {
  while (from < end && !is_line_end(buffer[from]))
    ++from;
  return from;
}

size_t skip_line_ends(std::span<const uint8_t> buffer, size_t from, size_t end) noexcept {
  while (from < end && is_line_end(buffer[from]))
    ++from;
  return from;
}

// Moves [start, end) of the buffer to its front; returns the length.
size_t move_to_front(std::span<uint8_t> buffer, size_t start, size_t end) noexcept {
  if (start != 0 && end > start) std::memmove(buffer.data(), buffer.data() + start, end - start);
  return end - start;
}

// What a private JWK says of its public half beside d: both public, copied out as they are.
struct PublicClaims {
  std::optional<std::string> kid;
  std::optional<std::string> x;
};

std::optional<std::string> string_member(std::span<const uint8_t> json, std::string_view name) {
  auto found = find_string_member(json, name, 0, true);
  if (!found || !*found) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(json.data()) + (*found)->start,
                     (*found)->end - (*found)->start);
}

// The range of the one d value of the JSON text, with the public members that travel with it.
Result<TextRange> private_jwk_members(std::span<const uint8_t> json, PublicClaims& claims) {
  auto d = find_json_string_value(json, "d");
  if (!d) return std::unexpected(d.error());
  // Two private keys in one text: which one was meant cannot be told, so neither is taken.
  auto another = find_string_member(json, "d", d->end + 1, false);
  if (!another) return std::unexpected(another.error());
  if (*another) return std::unexpected(invalid("private key text holds more than one d value"));
  claims.kid = string_member(json, "kid");
  claims.x = string_member(json, "x");
  return *d;
}

// The length of the private record that the texts in `buffer` carry, decoded at its front.
Result<size_t> decode_private_text(std::span<uint8_t> buffer, PublicClaims& claims) {
  const std::span<const uint8_t> text = trimmed(buffer);
  const size_t start = text.empty() ? 0 : static_cast<size_t>(text.data() - buffer.data());
  const size_t end = start + text.size();

  size_t d_len = 0;
  if (starts_with_pem_begin(text, kPrivateKeyLabel)) {
    auto body = compact_pem_body(buffer, start, end);
    if (!body) return std::unexpected(body.error());
    auto json =
        crypto::base64_decode_in_place(buffer.first(*body), crypto::Base64Variant::Standard);
    if (!json) return std::unexpected(invalid("private PEM body is not valid base64"));
    auto d = private_jwk_members(buffer.first(*json), claims);
    if (!d) return std::unexpected(d.error());
    d_len = move_to_front(buffer, d->start, d->end);
  } else if (!text.empty() && text.front() == '{') {
    auto d = private_jwk_members(text, claims);
    if (!d) return std::unexpected(d.error());
    d_len = move_to_front(buffer, start + d->start, start + d->end);
  } else {
    const size_t digits = move_to_front(buffer, start, end);
    return hex_decode_in_place(buffer.first(digits));
  }
  auto record =
      crypto::base64_decode_in_place(buffer.first(d_len), crypto::Base64Variant::UrlSafeNoPadding);
  if (!record) return std::unexpected(invalid("private JWK d value is not valid base64url"));
  return static_cast<size_t>(*record);
}

}  // namespace

Result<SecureVec> private_jwk_secure(std::string_view kid, std::string_view x, SecureVec record) {
  if (auto r = crypto::base64_encode_secure(record, crypto::Base64Variant::UrlSafeNoPadding); !r)
    return std::unexpected(codec_error(r.error(), "key bytes could not be base64 encoded"));
  SecureVec out;
  const uint64_t total = kJwkOpening.size() + kid.size() + kJwkBeforeX.size() + x.size() +
                         kJwkBeforeD.size() + record.len() + kJwkClosing.size();
  if (auto r = out.ensure_capacity(total); !r) return std::unexpected(Error(r.error()));
  for (std::string_view piece : {kJwkOpening, kid, kJwkBeforeX, x, kJwkBeforeD}) {
    if (auto r = append(out, piece); !r) return std::unexpected(r.error());
  }
  if (auto r = out.try_extend_from_secure(record); !r) return std::unexpected(Error(r.error()));
  if (auto r = append(out, kJwkClosing); !r) return std::unexpected(r.error());
  return out;
}

Result<SecureVec> export_private_key(const keys::ContactKeyPair& key, KeyFormat format) {
  const PublicValues values = public_values(key);
  auto record = key.private_key_record();
  if (!record) return std::unexpected(record.error());
  switch (format) {
    case KeyFormat::RawHex:
      return hex_encode_secret(std::move(*record));
    case KeyFormat::Jwk:
      return private_jwk_secure(values.kid, values.x, std::move(*record));
    case KeyFormat::Jwks:
      return private_jwks(values, std::move(*record));
    case KeyFormat::Pem:
      break;
  }
  return private_pem(values, std::move(*record));
}

Result<keys::ContactKeyPair> import_private_key(SecureVec text) {
  PublicClaims claims;
  auto decoded = text.with_mut_bytes(
      [&](std::span<uint8_t> buffer) { return decode_private_text(buffer, claims); });
  if (!decoded) return std::unexpected(Error(decoded.error()));
  if (!*decoded) return std::unexpected(decoded->error());
  if (auto r = text.truncate(**decoded); !r) return std::unexpected(Error(r.error()));
  auto pair = keys::ContactKeyPair::from_private_key_record(std::move(text));
  if (!pair) return pair;
  // A text whose public members name another key than its d was altered or pieced together
  // from two keys; whoever reads its kid or x would be misled about the key it holds.
  if (claims.kid || claims.x) {
    const std::vector<uint8_t> record = pair->public_key().to_bytes();
    if (claims.x) {
      auto x = crypto::base64_decode(*claims.x, crypto::Base64Variant::UrlSafeNoPadding);
      if (!x || *x != record) {
        return std::unexpected(invalid("private JWK x value does not match its d value"));
      }
    }
    if (claims.kid) {
      auto kid = crypto::hex::decode_hex(*claims.kid);
      const Fingerprint fp = fingerprint_bytes(record);
      if (!kid || !std::equal(kid->begin(), kid->end(), fp.begin(), fp.end())) {
        return std::unexpected(invalid("JWK kid does not match the key's fingerprint"));
      }
    }
  }
  return pair;
}

Result<size_t> compact_pem_body(std::span<uint8_t> buffer, size_t start, size_t end) {
  size_t read = skip_line_ends(buffer, line_end(buffer, start, end), end);
  if (read == end) return std::unexpected(invalid("private PEM does not contain a body"));
  size_t write = 0;
  while (read < end) {
    const size_t stop = line_end(buffer, read, end);
    if (is_pem_boundary_line(std::span<const uint8_t>(buffer).subspan(read, stop - read),
                             kArmourEndWord, kPrivateKeyLabel)) {
      page_api::wipe_bytes(buffer.data() + write, buffer.size() - write);
      return write;
    }
    // The write position starts at 0 and gains at most one byte per byte read.
    for (; read < stop; ++read) {
      if (!is_white_space(buffer[read])) buffer[write++] = buffer[read];
    }
    read = skip_line_ends(buffer, stop, end);
  }
  return std::unexpected(invalid("private PEM input does not contain a matching END line"));
}

Result<TextRange> find_json_string_value(std::span<const uint8_t> text, std::string_view name) {
  auto found = find_string_member(text, name, 0, false);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return std::unexpected(invalid("private key JSON does not contain required d value"));
  return **found;
}

Result<std::optional<TextRange>> find_string_member(std::span<const uint8_t> text,
                                                    std::string_view name, size_t from,
                                                    bool skip_other_values) {
  const size_t n = text.size();
  auto next_quote = [&](size_t at) {
    while (at < n && text[at] != '"')
      ++at;
    return at;
  };
  auto skip_white_space = [&](size_t at) {
    while (at < n && is_white_space(text[at]))
      ++at;
    return at;
  };
  size_t at = std::min(from, n);
  while (true) {
    at = next_quote(at);
    if (at == n) return std::optional<TextRange>();
    const size_t key_start = at + 1;
    const size_t key_end = next_quote(key_start);
    if (key_end == n) return std::unexpected(invalid("JSON key name is unterminated"));
    at = skip_white_space(key_end + 1);
    if (at == n || text[at] != ':') continue;
    at = skip_white_space(at + 1);
    const bool named = key_end - key_start == name.size() &&
                       std::memcmp(text.data() + key_start, name.data(), name.size()) == 0;
    if (!named) continue;
    if (at == n || text[at] != '"') {
      if (skip_other_values) continue;
      return std::unexpected(invalid("JSON key value is not a string"));
    }
    const size_t value_end = next_quote(at + 1);
    if (value_end == n) return std::unexpected(invalid("JSON string value is unterminated"));
    return TextRange{at + 1, value_end};
  }
}

}  // namespace tarnel::vault
