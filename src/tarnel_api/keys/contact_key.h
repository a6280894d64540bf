#pragma once

// Hybrid contact keys (X25519 and ML-KEM-768): their records and wrapping of content keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/keys/contact_wrapped_key.h"
#include "tarnel_api/keys/key_record.h"
#include "tarnel_api/model/error.h"

namespace tarnel::keys {

inline constexpr KeyRecordMagic kContactPrivateMagic = {'T', 'N', 'X', '1', 'H', 'P', 'R', 'V'};
inline constexpr KeyRecordMagic kContactPublicMagic = {'T', 'N', 'X', '1', 'H', 'P', 'U', 'B'};
inline constexpr size_t kContactPrivateRecordSize = 112;
inline constexpr size_t kContactPublicRecordSize = 1232;
inline constexpr size_t kMlKemSeedSize = 64;  // d then z
inline constexpr size_t kMlKemEncapsulationKeySize = 1184;
inline constexpr size_t kWrappingKeySize = 32;

// Fixed forever: the HKDF salt and info that bind wrapping keys to this use.
inline constexpr std::string_view kContactWrapSalt = "tarnel-v1-contact-wrap/salt/01";
inline constexpr std::string_view kContactWrapInfo = "tarnel-v1-contact-wrap/info/key1";
static_assert(kContactWrapSalt.size() == 30 && kContactWrapInfo.size() == 32);

// A contact's public keys: X25519 and the ML-KEM-768 encapsulation key.
class ContactPublicKey {
 public:
  // Decodes a TNX1HPUB record, checking the encapsulation key; refusals are
  // InvalidKeyMaterial with the decoder's reason.
  [[nodiscard]] static Result<ContactPublicKey> from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_bytes() const;

  // Wraps the plaintext for this contact with a fresh ephemeral X25519 key and a fresh
  // encapsulation. A low-order X25519 key is InvalidKeyMaterial.
  [[nodiscard]] Result<ContactWrappedKey> encrypt(std::span<const uint8_t> plaintext) const;

  const std::array<uint8_t, 32>& x25519() const noexcept { return x25519_; }
  const std::vector<uint8_t>& ml_kem() const noexcept { return ml_kem_; }

  friend bool operator==(const ContactPublicKey&, const ContactPublicKey&) = default;

 private:
  friend class ContactKeyPair;
  ContactPublicKey(const std::array<uint8_t, 32>& x, std::vector<uint8_t> ek)
      : x25519_(x), ml_kem_(std::move(ek)) {}

  std::array<uint8_t, 32> x25519_{};
  std::vector<uint8_t> ml_kem_;
};

// A contact's hybrid key pair. The TNX1HPRV record in secure memory is the only place its
// private keys exist between operations; each decrypt re-derives them from it.
class ContactKeyPair {
 public:
  [[nodiscard]] static Result<ContactKeyPair> generate();
  // Takes the record over; on any failure it is zeroed and freed.
  [[nodiscard]] static Result<ContactKeyPair> from_private_key_record(page_api::SecureVec record);

  [[nodiscard]] Result<page_api::SecureVec> private_key_record() const;
  ContactPublicKey public_key() const { return public_; }

  // The wrapped plaintext, in wiped ordinary memory. A key wrapped for another pair, or
  // altered, is InvalidKey.
  [[nodiscard]] Result<page_api::ZeroizingBuffer> decrypt(const ContactWrappedKey& wrapped) const;

 private:
  ContactKeyPair(page_api::SecureVec record, ContactPublicKey pub)
      : record_(std::move(record)), public_(std::move(pub)) {}

  page_api::SecureVec record_;
  ContactPublicKey public_;
};

// The fields of a TNX1HPRV record, as views into it; the seed's length is the caller's check.
struct ContactPrivateFields {
  std::span<const uint8_t, 32> x25519;
  std::span<const uint8_t> seed;
};
[[nodiscard]] Result<ContactPrivateFields> decode_private_key(std::span<const uint8_t> record);

// HKDF-SHA256 over both shared secrets with the fixed labels; InvalidKey when HKDF fails.
[[nodiscard]] Result<page_api::ZeroizingBuffer> derive_wrapping_key(
    std::span<const uint8_t, 32> x25519_secret, std::span<const uint8_t, 32> ml_kem_secret);

}  // namespace tarnel::keys
