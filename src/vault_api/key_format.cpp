/*
 * Maps format names to KeyFormat values and wraps the in-place hex conversions for key material,
 * turning the codec's failures into this API's errors. Decoding works on a span the caller keeps,
 * while encoding takes over the secure buffer and hands it back.
 */
#include "vault_api/key_format.h"

#include <string>

#include "crypto/hex.h"

namespace tarnel::vault {

Result<KeyFormat> key_format_from_name(std::string_view name) {
  if (name == "pem" || name == "tarnel" || name == "tarnel-pem") return KeyFormat::Pem;
  if (name == "jwk") return KeyFormat::Jwk;
  if (name == "jwks") return KeyFormat::Jwks;
  if (name == "raw" || name == "hex" || name == "raw-hex") return KeyFormat::RawHex;
  return std::unexpected(Error::invalid_input("unsupported key format: " + std::string(name)));
}

Result<size_t> hex_decode_in_place(std::span<uint8_t> buffer) {
  auto decoded = crypto::hex::decode_hex_in_place(buffer);
  if (decoded) return *decoded;
  if (decoded.error().kind == crypto::hex::HexFault::Kind::OddLength) {
    return std::unexpected(Error::invalid_key_material("hex key has an odd number of digits"));
  }
  // The message names the one offending byte and nothing else of the key text; the local copy
  // gives the one-byte span something to point at.
  const uint8_t byte = decoded.error().byte;
  return std::unexpected(Error::invalid_key_material("hex key contains non-hex byte 0x" +
                                                     crypto::hex::encode_hex({&byte, 1})));
}

Result<page_api::SecureVec> hex_encode_secret(page_api::SecureVec buffer) {
  if (auto done = crypto::hex::encode_hex_in_place(buffer); !done) {
    return std::unexpected(Error(done.error()));
  }
  return buffer;
}

}  // namespace tarnel::vault
