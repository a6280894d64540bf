/*
 * Fills the caller's span from getentropy in chunks, so 300 bytes take one request of 256 and one
 * of 44.
 */
#include "crypto/random.h"

#include <unistd.h>

#include <algorithm>

namespace tarnel::crypto {

namespace {
constexpr size_t kMaxEntropyRequest = 256;  // getentropy's limit per call
}

CryptoResult<void> fill_random(std::span<uint8_t> out) noexcept {
  while (!out.empty()) {
    size_t n = std::min(out.size(), kMaxEntropyRequest);
    // A failure midway leaves the earlier chunks already written to the caller's buffer.
    if (getentropy(out.data(), n) != 0) return std::unexpected(CryptoError::RandomFailed);
    out = out.subspan(n);
  }
  return {};
}

}  // namespace tarnel::crypto
