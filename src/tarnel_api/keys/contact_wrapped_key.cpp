/*
 * Builds a wrapped contact key from separate byte vectors once the two fixed-size ones have the
 * right length.
 */
#include "tarnel_api/keys/contact_wrapped_key.h"

namespace tarnel::keys {

Result<ContactWrappedKey> ContactWrappedKey::from_parts(std::vector<uint8_t> ephemeral_public_key,
                                                        std::vector<uint8_t> ciphertext,
                                                        std::vector<uint8_t> encrypted) {
  // The accessors form 32- and 1088-byte spans without looking at the vectors' sizes, so a shorter
  // vector let through here would be read past its end.
  if (ephemeral_public_key.size() != kX25519PublicKeySize) {
    return std::unexpected(
        Error::invalid_key_material("X25519 public key bytes have the wrong length"));
  }
  if (ciphertext.size() != kMlKemCiphertextSize) {
    return std::unexpected(
        Error::invalid_key_material("ML-KEM ciphertext bytes have the wrong length"));
  }
  return ContactWrappedKey(std::move(encrypted), std::move(ephemeral_public_key),
                           std::move(ciphertext));
}

}  // namespace tarnel::keys
