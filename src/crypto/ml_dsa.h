#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

// ML-DSA-65 (FIPS 204), pure mode. Every function takes and fills caller buffers so that
// secrets can stay in secure memory; intermediate secrets are wiped before returning.
namespace tarnel::crypto::ml_dsa65 {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 1952;
inline constexpr size_t kPrivateKeySize = 4032;
inline constexpr size_t kSignatureSize = 3309;
inline constexpr size_t kRandomSize = 32;
inline constexpr size_t kMuSize = 64;
inline constexpr size_t kMaxContextSize = 255;

// ML-DSA.KeyGen_internal: the key pair determined by the 32-byte seed xi.
void keygen_internal(std::span<const uint8_t, kSeedSize> xi,
                     std::span<uint8_t, kPublicKeySize> pk_out,
                     std::span<uint8_t, kPrivateKeySize> sk_out) noexcept;

// Pure-mode signing of msg under the context string ctx with the given rnd. Errors: a private
// key of the wrong length or a context longer than 255 bytes (InvalidLength), a private key
// whose secret vectors are out of range (InvalidKey).
[[nodiscard]] CryptoResult<void> sign(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                      std::span<const uint8_t> ctx,
                                      std::span<const uint8_t, kRandomSize> rnd,
                                      std::span<uint8_t, kSignatureSize> sig_out) noexcept;

// Deterministic signing: rnd is 32 zero bytes, so the same message gives the same signature.
[[nodiscard]] CryptoResult<void> sign_deterministic(
    std::span<const uint8_t> sk, std::span<const uint8_t> msg, std::span<const uint8_t> ctx,
    std::span<uint8_t, kSignatureSize> sig_out) noexcept;

// Hedged signing: rnd comes from the system random source (RandomFailed when it fails).
[[nodiscard]] CryptoResult<void> sign_hedged(std::span<const uint8_t> sk,
                                             std::span<const uint8_t> msg,
                                             std::span<const uint8_t> ctx,
                                             std::span<uint8_t, kSignatureSize> sig_out) noexcept;

// ML-DSA.Sign_internal over the already formatted message m_prime.
[[nodiscard]] CryptoResult<void> sign_internal(std::span<const uint8_t> sk,
                                               std::span<const uint8_t> m_prime,
                                               std::span<const uint8_t, kRandomSize> rnd,
                                               std::span<uint8_t, kSignatureSize> sig_out) noexcept;

// Signing of an external message representative mu = H(tr || m_prime, 64).
[[nodiscard]] CryptoResult<void> sign_mu(std::span<const uint8_t> sk,
                                         std::span<const uint8_t, kMuSize> mu,
                                         std::span<const uint8_t, kRandomSize> rnd,
                                         std::span<uint8_t, kSignatureSize> sig_out) noexcept;

// Pure-mode verification. A public key or signature of the wrong length or a context longer
// than 255 bytes is InvalidLength; a signature that is malformed or does not verify is
// AuthenticationFailed.
[[nodiscard]] CryptoResult<void> verify(std::span<const uint8_t> pk, std::span<const uint8_t> msg,
                                        std::span<const uint8_t> ctx,
                                        std::span<const uint8_t> sig) noexcept;

// ML-DSA.Verify_internal over the already formatted message m_prime.
[[nodiscard]] CryptoResult<void> verify_internal(std::span<const uint8_t> pk,
                                                 std::span<const uint8_t> m_prime,
                                                 std::span<const uint8_t> sig) noexcept;

}  // namespace tarnel::crypto::ml_dsa65
