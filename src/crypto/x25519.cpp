#include "crypto/x25519.h"

#include <sodium.h>

#include "crypto/sodium_support.h"
#include "page_api/wipe.h"

namespace tarnel::crypto {

CryptoResult<void> x25519_public_key(std::span<const uint8_t, 32> secret,
                                     std::span<uint8_t, 32> public_out) noexcept {
  if (!ensure_sodium()) return std::unexpected(CryptoError::Internal);
  // Fails only when the clamped scalar maps to the identity, which no clamped scalar does.
  if (crypto_scalarmult_curve25519_base(public_out.data(), secret.data()) != 0)
    return std::unexpected(CryptoError::InvalidKey);
  return {};
}

CryptoResult<void> x25519(std::span<const uint8_t, 32> secret,
                          std::span<const uint8_t, 32> peer_public,
                          std::span<uint8_t, 32> shared_out) noexcept {
  if (!ensure_sodium()) return std::unexpected(CryptoError::Internal);
  // libsodium refuses small-order points and an all-zero result; either way the peer's key
  // contributes nothing secret, so the exchange is refused and no partial output remains.
  if (crypto_scalarmult_curve25519(shared_out.data(), secret.data(), peer_public.data()) != 0) {
    page_api::wipe_bytes(shared_out.data(), shared_out.size());
    return std::unexpected(CryptoError::InvalidKey);
  }
  if (sodium_is_zero(shared_out.data(), shared_out.size()))
    return std::unexpected(CryptoError::InvalidKey);
  return {};
}

}  // namespace tarnel::crypto
