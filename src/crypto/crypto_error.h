#pragma once

// The errors of the primitives and the result type they return.

#include <cstdint>
#include <expected>
#include <string_view>

namespace tarnel::crypto {

// Failures of the primitives. The layers above turn them into their own errors; the
// primitives know nothing of tarnels.
enum class CryptoError : uint8_t {
  InvalidLength,         // an input or output buffer of the wrong size
  AuthenticationFailed,  // a tag, signature or MAC that does not verify
  InvalidKey,            // a key or point that is malformed, out of range or of low order
  InvalidEncoding,       // text or a compressed stream that does not decode
  LimitExceeded,         // output that would pass the caller's size limit
  RandomFailed,          // the system entropy source failed
  Internal,              // a library call failed for another reason (allocation, ...)
};

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

std::string_view message(CryptoError e) noexcept;

}  // namespace tarnel::crypto
