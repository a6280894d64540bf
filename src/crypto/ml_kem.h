#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

// ML-KEM-768 (FIPS 203). Every function takes and fills caller buffers so that secrets can
// stay in secure memory; intermediate secrets are wiped before returning.
namespace tarnel::crypto::ml_kem768 {

inline constexpr size_t kSeedSize = 32;  // each of d and z
inline constexpr size_t kMessageSize = 32;
inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;

// ML-KEM.KeyGen_internal: the key pair determined by the stored seed d || z.
void keygen_internal(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z,
                     std::span<uint8_t, kEncapsulationKeySize> ek_out,
                     std::span<uint8_t, kDecapsulationKeySize> dk_out) noexcept;

// The encapsulation-key input check: the right length (InvalidLength) and every coefficient
// below the modulus (InvalidKey).
[[nodiscard]] CryptoResult<void> check_encapsulation_key(std::span<const uint8_t> ek) noexcept;

// ML-KEM.Encaps with fresh randomness from the system (RandomFailed when it fails).
[[nodiscard]] CryptoResult<void> encaps(std::span<const uint8_t> ek,
                                        std::span<uint8_t, kCiphertextSize> ct_out,
                                        std::span<uint8_t, kSharedSecretSize> ss_out) noexcept;

// ML-KEM.Encaps_internal with the caller's message m (tests and known-answer checks).
[[nodiscard]] CryptoResult<void> encaps_internal(
    std::span<const uint8_t> ek, std::span<const uint8_t, kMessageSize> m,
    std::span<uint8_t, kCiphertextSize> ct_out,
    std::span<uint8_t, kSharedSecretSize> ss_out) noexcept;

// ML-KEM.Decaps with the input checks: a ciphertext or decapsulation key of the wrong length
// is InvalidLength, a decapsulation key whose embedded hash does not match is InvalidKey. A
// well-formed but foreign ciphertext yields the implicit-rejection secret, not an error.
[[nodiscard]] CryptoResult<void> decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct,
                                        std::span<uint8_t, kSharedSecretSize> ss_out) noexcept;

}  // namespace tarnel::crypto::ml_kem768
