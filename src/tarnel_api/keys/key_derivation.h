#pragma once

// Password keys and the content key sealed under them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "page_api/secure_string.h"
#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"

namespace tarnel::keys {

inline constexpr size_t kPasswordKeySize = 32;
inline constexpr size_t kMinSaltSize = 16;
inline constexpr size_t kAeadOverhead = 16;

// The 32-byte Argon2id key of (password, salt) with the fixed parameters (64 MiB, 3 passes,
// 1 lane). A salt under 16 bytes is InvalidInput before any work; an Argon2id failure is
// InvalidKey.
[[nodiscard]] Result<page_api::ZeroizingBuffer> derive_key_from_password_bytes(
    std::span<const uint8_t> password, std::span<const uint8_t> salt);

// The same for a password in secure memory, read inside one read access that spans only the
// prehash of the password (where the CPU's filling allows; otherwise the whole derivation).
[[nodiscard]] Result<page_api::ZeroizingBuffer> derive_key_from_password(
    const page_api::SecureString& password, std::span<const uint8_t> salt);

// The content key encrypted under the password key of (password, salt): ChaCha20-Poly1305,
// zero nonce, no associated data; content key length + 16 bytes.
[[nodiscard]] Result<std::vector<uint8_t>> password_wrap(std::span<const uint8_t> password,
                                                         std::span<const uint8_t> salt,
                                                         std::span<const uint8_t> content_key);

// The same with the password key already derived (derive_key_from_password).
[[nodiscard]] Result<std::vector<uint8_t>> password_wrap_with_key(
    const page_api::ZeroizingBuffer& password_key, std::span<const uint8_t> content_key);

// The inverse of password_wrap for a password in secure memory: the content key, in secure
// memory. A wrong password or damaged bytes is InvalidKey. Must not be called inside a read
// access (the result is written to secure memory after the derivation's access ends).
[[nodiscard]] Result<page_api::SecureVec> password_unwrap(const page_api::SecureString& password,
                                                          std::span<const uint8_t> salt,
                                                          std::span<const uint8_t> wrapped);

}  // namespace tarnel::keys
