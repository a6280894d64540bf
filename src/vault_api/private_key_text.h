#pragma once

// Private contact key texts, built and taken apart inside secure memory.
//
//   Pem     "-----BEGIN TARNEL PRIVATE KEY-----\n", the private JWK in standard base64 with
//           padding in lines of 64 characters, each ended by "\n", and
//           "-----END TARNEL PRIVATE KEY-----\n"
//   Jwk     one line: {"kty": "AKP", "alg": "X25519-ML-KEM-768", "crv": "X25519-ML-KEM-768",
//           "kid": "<fingerprint hex>", "x": "<public record, base64url>",
//           "d": "<private record, base64url>", "key_ops": ["unwrapKey", "deriveKey"]}
//           with no line feed at the end
//   Jwks    {"keys": [<the JWK line>]}
//   RawHex  the private key record as lower-case hex
//
// The private record, its base64 and the texts that carry it never leave secure buffers: base64
// and hex are converted in place, the JWK is appended piece by piece, and the import moves and
// decodes every part inside the caller's buffer. The import reads no JSON: it finds the "d"
// member with a small scanner and rebuilds the whole pair from the private record. All these
// operations take mutable secure accesses, so they must not run inside a read access.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "page_api/secure_vec.h"
#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/model/error.h"
#include "vault_api/key_armour.h"
#include "vault_api/key_format.h"

namespace tarnel::vault {

// The text of `key` in `format`, in a new secure buffer owned by the caller.
[[nodiscard]] Result<page_api::SecureVec> export_private_key(const keys::ContactKeyPair& key,
                                                             KeyFormat format);

// The key pair of any of the four texts, told apart by their content. The buffer is rewritten
// in place, and is zeroed and released whatever the outcome.
[[nodiscard]] Result<keys::ContactKeyPair> import_private_key(page_api::SecureVec text);

// The steps of the two operations.

// The one-line private JWK of the public `kid` and `x` and the private record, which is
// consumed (turned into the "d" text in place, then released).
[[nodiscard]] Result<page_api::SecureVec> private_jwk_secure(std::string_view kid,
                                                             std::string_view x,
                                                             page_api::SecureVec record);

// Copies the body lines of the armour in [start, end) of `buffer` (whose first line is the
// BEGIN line; boundary lines as is_pem_boundary_line reads them), without their white space, to the
// front of the buffer, zeroes everything from the body's end to the end of the buffer, and returns
// the body's length.
[[nodiscard]] Result<size_t> compact_pem_body(std::span<uint8_t> buffer, size_t start, size_t end);

// The range of a string member's value within a text, quotes excluded.
struct TextRange {
  size_t start = 0;
  size_t end = 0;
};

// A forward scan for the member `name` whose value is a string: no JSON parser, no escapes, no
// nesting; values are passed over as candidate keys that no colon follows.
[[nodiscard]] Result<TextRange> find_json_string_value(std::span<const uint8_t> text,
                                                       std::string_view name);
// The same from byte `from` on, and none when no member of the name has a string value; a
// member of the name with another value is "JSON key value is not a string" unless
// skip_other_values passes over it.
[[nodiscard]] Result<std::optional<TextRange>> find_string_member(std::span<const uint8_t> text,
                                                                  std::string_view name,
                                                                  size_t from,
                                                                  bool skip_other_values);

}  // namespace tarnel::vault
