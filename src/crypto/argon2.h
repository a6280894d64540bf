#pragma once

// Argon2id password hashing with the system's fixed parameters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace tarnel::crypto {

// Argon2id, version 0x13. The defaults are the system's fixed parameters: 64 MiB, 3 passes,
// 1 lane (with a 32-byte output chosen by the caller).
struct Argon2Params {
  uint32_t memory_kib = 65536;
  uint32_t passes = 3;
  uint32_t lanes = 1;
};

inline constexpr size_t kArgon2OutputSize = 32;

// Parameters outside libargon2's ranges (salt under 8 bytes, output under 4, too little
// memory for the lanes) give InvalidLength; an allocation failure gives Internal.
[[nodiscard]] CryptoResult<void> argon2id(std::span<const uint8_t> password,
                                          std::span<const uint8_t> salt, std::span<uint8_t> out,
                                          const Argon2Params& params = {},
                                          std::span<const uint8_t> secret = {},
                                          std::span<const uint8_t> associated_data = {}) noexcept;

// Argon2id in two steps, for a caller that may read the password only inside a short scope:
// argon2id_begin takes in the password and argon2id_finish does the long part, which needs
// nothing of the password. Where the AVX2 filling runs, begin keeps only the 64-byte prehash
// (H0) of RFC 9106; elsewhere the libraries need the password throughout, so begin derives
// the whole output and finish hands it over. What is held in between is wiped when it goes.
class Argon2idPending {
 public:
  Argon2idPending() = default;
  Argon2idPending(Argon2idPending&& other) noexcept;
  Argon2idPending& operator=(Argon2idPending&& other) noexcept;
  ~Argon2idPending();

 private:
  friend CryptoResult<Argon2idPending> argon2id_begin(std::span<const uint8_t>,
                                                      std::span<const uint8_t>, size_t,
                                                      const Argon2Params&, std::span<const uint8_t>,
                                                      std::span<const uint8_t>) noexcept;
  friend CryptoResult<void> argon2id_finish(Argon2idPending&, std::span<uint8_t>) noexcept;

  std::array<uint8_t, 64> bytes_{};  // the prehash, or the derived output when derived_
  Argon2Params params_{};
  size_t out_size_ = 0;
  bool derived_ = false;
};

// The checks of argon2id; an output of more than 64 bytes is InvalidLength where only the
// libraries derive.
[[nodiscard]] CryptoResult<Argon2idPending> argon2id_begin(
    std::span<const uint8_t> password, std::span<const uint8_t> salt, size_t out_size,
    const Argon2Params& params = {}, std::span<const uint8_t> secret = {},
    std::span<const uint8_t> associated_data = {}) noexcept;
// out must have the size given to begin (else InvalidLength); the pending state is spent.
[[nodiscard]] CryptoResult<void> argon2id_finish(Argon2idPending& pending,
                                                 std::span<uint8_t> out) noexcept;

namespace argon2_detail {
// The same through libsodium (16-byte salts, one lane) or libargon2 only, never the AVX2
// filling: for the tests that hold both to the same vectors.
[[nodiscard]] CryptoResult<void> argon2id_library(
    std::span<const uint8_t> password, std::span<const uint8_t> salt, std::span<uint8_t> out,
    const Argon2Params& params = {}, std::span<const uint8_t> secret = {},
    std::span<const uint8_t> associated_data = {}) noexcept;
}  // namespace argon2_detail

}  // namespace tarnel::crypto
