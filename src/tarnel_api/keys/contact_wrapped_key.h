#pragma once

// A content key wrapped for a contact key, and its codec.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/model/error.h"

namespace tarnel::keys {

inline constexpr size_t kX25519PublicKeySize = 32;
inline constexpr size_t kMlKemCiphertextSize = 1088;

// A content key wrapped for one contact: the AEAD output, the sender's one-time X25519 public
// key and the ML-KEM-768 ciphertext. None of it is secret.
class ContactWrappedKey {
 public:
  // Checks the two fixed lengths (the ephemeral key first); the encrypted bytes may have any
  // length. Refusals are InvalidKeyMaterial.
  [[nodiscard]] static Result<ContactWrappedKey> from_parts(
      std::vector<uint8_t> ephemeral_public_key, std::vector<uint8_t> ciphertext,
      std::vector<uint8_t> encrypted);

  const std::vector<uint8_t>& encrypted() const noexcept { return encrypted_; }
  std::span<const uint8_t, kX25519PublicKeySize> ephemeral_public_key() const noexcept {
    return std::span<const uint8_t, kX25519PublicKeySize>(ephemeral_public_key_.data(),
                                                          kX25519PublicKeySize);
  }
  std::span<const uint8_t, kMlKemCiphertextSize> ciphertext() const noexcept {
    return std::span<const uint8_t, kMlKemCiphertextSize>(ciphertext_.data(), kMlKemCiphertextSize);
  }

  friend bool operator==(const ContactWrappedKey&, const ContactWrappedKey&) = default;

 private:
  ContactWrappedKey(std::vector<uint8_t> encrypted, std::vector<uint8_t> ephemeral_public_key,
                    std::vector<uint8_t> ciphertext) noexcept
      : encrypted_(std::move(encrypted)),
        ephemeral_public_key_(std::move(ephemeral_public_key)),
        ciphertext_(std::move(ciphertext)) {}

  std::vector<uint8_t> encrypted_;
  std::vector<uint8_t> ephemeral_public_key_;
  std::vector<uint8_t> ciphertext_;
};

}  // namespace tarnel::keys
