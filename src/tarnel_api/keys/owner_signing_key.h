#pragma once

// Owner signing keys (Ed25519 and ML-DSA-65): their records and commit signatures.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "page_api/secure_vec.h"
#include "tarnel_api/keys/commit_signature.h"
#include "tarnel_api/keys/key_record.h"
#include "tarnel_api/model/error.h"

namespace tarnel::keys {

inline constexpr KeyRecordMagic kSigningPrivateMagic = {'T', 'N', 'X', '1', 'S', 'P', 'R', 'V'};
inline constexpr KeyRecordMagic kSigningPublicMagic = {'T', 'N', 'X', '1', 'S', 'P', 'U', 'B'};
inline constexpr size_t kSigningSeedSize = 32;
inline constexpr size_t kSigningPrivateRecordSize = 80;

// The public half of an owner's signing keys: Ed25519 and the ML-DSA-65 verifying key (any
// length when decoded; such keys are refused only when a signature is checked with them).
class OwnerSigningPublicKey {
 public:
  // Decodes a TNX1SPUB record; refusals are InvalidKeyMaterial with the decoder's reason.
  [[nodiscard]] static Result<OwnerSigningPublicKey> from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_bytes() const;

  const std::array<uint8_t, 32>& ed25519() const noexcept { return ed25519_; }
  const std::vector<uint8_t>& ml_dsa() const noexcept { return ml_dsa_; }

  friend bool operator==(const OwnerSigningPublicKey&, const OwnerSigningPublicKey&) = default;

 private:
  friend class OwnerSigningKeyPair;
  OwnerSigningPublicKey(const std::array<uint8_t, 32>& ed, std::vector<uint8_t> ml)
      : ed25519_(ed), ml_dsa_(std::move(ml)) {}

  std::array<uint8_t, 32> ed25519_{};
  std::vector<uint8_t> ml_dsa_;
};

// An owner's signing key pair: Ed25519 with ML-DSA-65. The TNX1SPRV record and the expanded
// ML-DSA-65 private key live in secure memory; the Ed25519 key is expanded from the record's
// seed at each signature. Move-only: copies go through try_clone.
class OwnerSigningKeyPair {
 public:
  [[nodiscard]] static Result<OwnerSigningKeyPair> generate();
  [[nodiscard]] static Result<OwnerSigningKeyPair> from_seeds(
      std::span<const uint8_t, kSigningSeedSize> ed25519,
      std::span<const uint8_t, kSigningSeedSize> ml_dsa);
  // Takes the record over; on any failure it is zeroed and freed.
  [[nodiscard]] static Result<OwnerSigningKeyPair> from_private_key_record(
      page_api::SecureVec record);

  [[nodiscard]] Result<page_api::SecureVec> private_key_record() const;
  [[nodiscard]] Result<OwnerSigningKeyPair> try_clone() const;
  OwnerSigningPublicKey public_key() const;

  // The signer list: Ed25519 first, then ML-DSA-65, with empty signatures.
  std::vector<CommitSignature> empty_signatures() const;
  // Both signatures of the message (deterministic), in the order of empty_signatures. Fails
  // only when secure memory refuses the read.
  [[nodiscard]] Result<std::vector<CommitSignature>> sign(std::span<const uint8_t> message) const;

 private:
  OwnerSigningKeyPair(page_api::SecureVec record, page_api::SecureVec ml_dsa_private,
                      const std::array<uint8_t, 32>& ed_public, std::vector<uint8_t> ml_public)
      : record_(std::move(record)),
        ml_dsa_private_(std::move(ml_dsa_private)),
        ed25519_public_(ed_public),
        ml_dsa_public_(std::move(ml_public)) {}

  page_api::SecureVec record_;
  page_api::SecureVec ml_dsa_private_;
  std::array<uint8_t, 32> ed25519_public_{};
  std::vector<uint8_t> ml_dsa_public_;
};

// The two seeds of a TNX1SPRV record, as views into it.
struct SigningPrivateFields {
  std::span<const uint8_t, kSigningSeedSize> ed25519_seed;
  std::span<const uint8_t, kSigningSeedSize> ml_dsa_seed;
};
[[nodiscard]] Result<SigningPrivateFields> decode_signing_private_key(
    std::span<const uint8_t> record);

// Accepts the list only when every entry verifies and both an Ed25519 and an ML-DSA-65
// signature are among them; every refusal is CorruptRecord.
[[nodiscard]] Status verify_commit_signatures(std::span<const uint8_t> message,
                                              std::span<const CommitSignature> signatures);

}  // namespace tarnel::keys
