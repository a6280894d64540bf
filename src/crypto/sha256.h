#pragma once

// SHA-256 hashing and HMAC-SHA256.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnel::crypto {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// One-shot SHA-256.
Sha256Digest sha256(std::span<const uint8_t> data) noexcept;

// Incremental SHA-256. finish() returns the digest and leaves the object ready for a new
// message, as reset() does.
class Sha256 {
 public:
  Sha256() noexcept;
  ~Sha256();
  // A moved-from object starts a new message.
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> data) noexcept;
  Sha256Digest finish() noexcept;
  void reset() noexcept;

 private:
  // libcrypto's hash state, held inline so that hashing never allocates (size checked
  // where the state is used).
  static constexpr size_t kStateSize = 112;
  alignas(8) unsigned char state_[kStateSize];
};

// HMAC-SHA256 of data under key (any key length).
Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept;

}  // namespace tarnel::crypto
