/*
 * Decodes an owner signing key from hex in place and turns each kind of decoding fault into this
 * API's errors.
 */
#include "tarnel_api/keys/owner_key_hex.h"

#include "crypto/hex.h"

namespace tarnel::keys {

Status decode_owner_signing_key_hex(page_api::SecureVec& text) {
  using Kind = crypto::hex::HexFault::Kind;
  auto decoded = crypto::hex::decode_hex_secure(text);
  if (decoded) return {};
  switch (decoded.error().kind) {
    case Kind::OddLength:
      return std::unexpected(Error::invalid_key_material("owner signing key hex has odd length"));
    case Kind::NotHexDigit:
      return std::unexpected(
          Error::invalid_key_material("owner signing key hex contains non-hex digits"));
    case Kind::SecureMemory:
      // A secure memory fault says nothing about the text, so its own error is passed on below
      // instead of InvalidKeyMaterial.
      break;
  }
  return std::unexpected(Error(decoded.error().memory));
}

}  // namespace tarnel::keys
