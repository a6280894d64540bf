#pragma once

// The JSON Web Key record of a contact key and the JSON Web Key Set around it.
//
// Members, in the order they are written: kty "AKP", alg and crv "X25519-ML-KEM-768", kid
// (the key's fingerprint as 32 lower-case hex digits), x (the public key record in base64url
// without padding), d (private texts only: the private key record, encoded as x), key_ops
// ("wrapKey" for a public key; "unwrapKey", "deriveKey" for a private one). Every written
// value is letters, digits, "-" and "_", so nothing is ever escaped.
//
// Reading (public texts only; private texts are scanned in secure memory instead): one
// complete JSON document, white space around it allowed; members matched by exact name in any
// order, others ignored, none given twice at any level; kty, alg, crv, kid and x must be
// strings; d absent, null or a string; key_ops absent, null or an array of strings. An array
// of exactly seven values in member order (null for an absent d or key_ops) is the same
// record. A set is an object whose member keys is an array of such records.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/model/error.h"

namespace tarnel::vault {

inline constexpr std::string_view kJwkKty = "AKP";
inline constexpr std::string_view kJwkAlg = "X25519-ML-KEM-768";
inline constexpr std::string_view kJwkCrv = "X25519-ML-KEM-768";
inline constexpr std::string_view kJwkPublicKeyOp = "wrapKey";
inline constexpr std::string_view kJwkPrivateKeyOps[] = {"unwrapKey", "deriveKey"};
// Member names.
inline constexpr std::string_view kJwkMemberKty = "kty";
inline constexpr std::string_view kJwkMemberAlg = "alg";
inline constexpr std::string_view kJwkMemberCrv = "crv";
inline constexpr std::string_view kJwkMemberKid = "kid";
inline constexpr std::string_view kJwkMemberX = "x";
inline constexpr std::string_view kJwkMemberD = "d";
inline constexpr std::string_view kJwkMemberKeyOps = "key_ops";
inline constexpr std::string_view kJwksMemberKeys = "keys";

// A public JSON Web Key as read or to be written. The value of a d member is never kept in
// it (a public key has none; a text that carries one is refused), only whether one was there.
struct JwkKey {
  std::string kty, alg, crv, kid, x;
  bool has_d = false;
  std::optional<std::vector<std::string>> key_ops;

  friend bool operator==(const JwkKey&, const JwkKey&) = default;
};

// kty, alg, crv; kid = hex of the fingerprint of the public record; x = base64url of it;
// key_ops = wrapKey.
JwkKey public_jwk(const keys::ContactPublicKey& key);

// The key a public JWK stands for. InvalidKeyMaterial for a JWK that carries d (a private key
// is imported by the private import), a header other than AKP / X25519-ML-KEM-768, an x that
// is not strict base64url, a record ContactPublicKey refuses, or a kid that is not the key's
// fingerprint (hex of either case).
[[nodiscard]] Result<keys::ContactPublicKey> public_from_jwk(const JwkKey& jwk);

// The refusal of a public import given private material.
Error private_material_error();

// No spaces or line breaks anywhere.
[[nodiscard]] Result<std::string> write_jwk_compact(const JwkKey& jwk);
// Two spaces per level, ": " after names, one member or element per line, no final line feed.
[[nodiscard]] Result<std::string> write_jwk_indented(const JwkKey& jwk);
[[nodiscard]] Result<std::string> write_jwks_indented(std::span<const JwkKey> keys);

// None when the text is not one readable record (or set) as above.
std::optional<JwkKey> read_jwk(std::string_view text);
std::optional<std::vector<JwkKey>> read_jwks(std::string_view text);

}  // namespace tarnel::vault
