#pragma once

// Contact public keys as text, in the four key formats:
//   Pem     armour (key_armour.h) with the public label around the compact public JWK
//   Jwk     the public JWK, indented
//   Jwks    a set holding the one public JWK, indented
//   RawHex  the 1232-byte public key record as 2464 lower-case hex digits

#include <cstdint>
#include <span>
#include <string>

#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/model/error.h"
#include "vault_api/key_format.h"

namespace tarnel::vault {

[[nodiscard]] Result<std::string> export_public_key(const keys::ContactPublicKey& key,
                                                    KeyFormat format);

// Reads any of the four texts, told apart by their content: armour when the first non-empty
// line is a BEGIN line with the public label, JSON when the text starts with "{" (after white
// space), hex otherwise. Lines may end in "\r\n" and are trimmed of Unicode White_Space. A
// text carrying a private key (private armour, a JWK with d, a private record in hex) is
// refused: it belongs to the private import.
// A public key text is a few kilobytes (a set of several keys a few times that); anything
// longer is refused before it is parsed, as parsing nested JSON costs many times its size.
inline constexpr size_t kMaxPublicKeyText = 64 * 1024;

[[nodiscard]] Result<keys::ContactPublicKey> import_public_key(std::span<const uint8_t> text);

}  // namespace tarnel::vault
