/*
 * Maps each error code to a fixed phrase; the returned views point at string literals, so they
 * stay valid for the whole run.
 */
#include "crypto/crypto_error.h"

namespace tarnel::crypto {

std::string_view message(CryptoError e) noexcept {
  switch (e) {
    case CryptoError::InvalidLength:
      return "invalid length";
    case CryptoError::AuthenticationFailed:
      return "authentication failed";
    case CryptoError::InvalidKey:
      return "invalid key";
    case CryptoError::InvalidEncoding:
      return "invalid encoding";
    case CryptoError::LimitExceeded:
      return "size limit exceeded";
    case CryptoError::RandomFailed:
      return "random source failed";
    case CryptoError::Internal:
      return "internal failure";
  }
  // Reached only by a value that matches no enumerator, such as a cast integer.
  return "internal failure";
}

}  // namespace tarnel::crypto
