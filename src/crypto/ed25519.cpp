/*
 * Derives public keys, signs and verifies through libsodium, with the private key held by callers
 * as a 32-byte seed. Deriving and signing both expand that seed into libsodium's longer secret key
 * on the stack and wipe it before returning. Each function calls ensure_sodium before its first
 * libsodium call; verification reports a failure there as a plain false, the same as a bad
 * signature.
 */
#include "crypto/ed25519.h"

#include <sodium.h>

#include "crypto/sodium_support.h"
#include "page_api/wipe.h"

namespace tarnel::crypto {
namespace {

// An empty message may come as a null span; libsodium is handed a valid pointer regardless.
const uint8_t* message_ptr(std::span<const uint8_t> message) noexcept {
  static constexpr uint8_t kEmpty[1] = {0};
  return message.empty() ? kEmpty : message.data();
}

}  // namespace

CryptoResult<void> ed25519_public_key(std::span<const uint8_t, 32> seed,
                                      std::span<uint8_t, 32> public_out) noexcept {
  if (!ensure_sodium()) return std::unexpected(CryptoError::Internal);
  uint8_t expanded[crypto_sign_SECRETKEYBYTES];
  int rc = crypto_sign_seed_keypair(public_out.data(), expanded, seed.data());
  // Wiped before rc is tested, so the failure return leaves no key on the stack either.
  page_api::wipe_bytes(expanded, sizeof expanded);
  if (rc != 0) return std::unexpected(CryptoError::Internal);
  return {};
}

CryptoResult<void> ed25519_sign(std::span<const uint8_t, 32> seed, std::span<const uint8_t> message,
                                std::span<uint8_t, 64> signature_out) noexcept {
  if (!ensure_sodium()) return std::unexpected(CryptoError::Internal);
  // The expanded key is rebuilt per signature and wiped, so it never outlives the call.
  uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
  uint8_t expanded[crypto_sign_SECRETKEYBYTES];
  int rc = crypto_sign_seed_keypair(public_key, expanded, seed.data());
  // Signs only if the expansion worked; both failures fall through to the single wipe below.
  if (rc == 0)
    rc = crypto_sign_detached(signature_out.data(), nullptr, message_ptr(message), message.size(),
                              expanded);
  page_api::wipe_bytes(expanded, sizeof expanded);
  if (rc != 0) return std::unexpected(CryptoError::Internal);
  return {};
}

bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) noexcept {
  // The length test must come first: libsodium takes a bare pointer and would read 64 bytes even
  // from a shorter span.
  if (signature.size() != crypto_sign_BYTES || !ensure_sodium()) return false;
  return crypto_sign_verify_detached(signature.data(), message_ptr(message), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace tarnel::crypto
