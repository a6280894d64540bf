#pragma once

// The AVX2 (and AVX-512F) Argon2id, used where the CPU has it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace tarnel::crypto::argon2_detail {

// H0 of RFC 9106: everything of the password and parameters that the filling needs.
inline constexpr size_t kArgon2PrehashSize = 64;

// Whether this CPU (and libsodium's BLAKE2b, which it uses) can run argon2id_avx2.
bool argon2id_avx2_available() noexcept;

// H0 for these inputs, for an output of out_size bytes.
void argon2id_prehash(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                      uint32_t out_size, uint32_t memory_kib, uint32_t passes, uint32_t lanes,
                      std::span<const uint8_t> secret, std::span<const uint8_t> associated_data,
                      std::span<uint8_t, kArgon2PrehashSize> prehash) noexcept;

// Whether the CPU also has AVX-512F, with which the filling works on two rows (or columns) of
// a block per register.
bool argon2id_avx512_available() noexcept;

// The rest of argon2id_avx2 from H0 (made for an output of out.size() bytes).
[[nodiscard]] CryptoResult<void> argon2id_avx2_from_prehash(
    std::span<const uint8_t, kArgon2PrehashSize> prehash, std::span<uint8_t> out,
    uint32_t memory_kib, uint32_t passes, uint32_t lanes, bool wide) noexcept;

// Argon2id, version 0x13, for outputs of at least 16 bytes and any lanes (filled one after
// another), with AVX-512F when wide (only where argon2id_avx512_available); the working
// memory is wiped before it is released. Internal when the memory cannot be had.
[[nodiscard]] CryptoResult<void> argon2id_avx2(
    std::span<const uint8_t> password, std::span<const uint8_t> salt, std::span<uint8_t> out,
    uint32_t memory_kib, uint32_t passes, uint32_t lanes, std::span<const uint8_t> secret,
    std::span<const uint8_t> associated_data, bool wide) noexcept;

}  // namespace tarnel::crypto::argon2_detail
