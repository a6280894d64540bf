#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "page_api/secure_string.h"
#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/keys/contact_key.h"
#include "tarnel_api/keys/key_slot.h"
#include "tarnel_api/model/error.h"

// Making and trying key slots.
namespace tarnel::keys {

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kMaxAccessNameSize = 255;

// 16 bytes from the system entropy source (Io on its failure).
[[nodiscard]] Result<std::vector<uint8_t>> random_salt();

// An access name is 1 to 255 bytes of ASCII letters, digits, '-' and '_'; InvalidInput
// otherwise.
[[nodiscard]] Status validate_key_slot_name(std::string_view name);

// A password slot wrapping the content key under the Argon2id key of (password, salt).
[[nodiscard]] Result<KeySlot> make_password_slot(uint64_t id, std::span<const uint8_t> password,
                                                 std::vector<uint8_t> salt,
                                                 std::span<const uint8_t> content_key);

// The same with the password key of (password, salt) already derived
// (derive_key_from_password), so that the content key is read only for the wrapping.
[[nodiscard]] Result<KeySlot> make_password_slot_with_key(
    uint64_t id, std::vector<uint8_t> salt, const page_api::ZeroizingBuffer& password_key,
    std::span<const uint8_t> content_key);

// A contact slot wrapping the content key for the contact's public key.
[[nodiscard]] Result<KeySlot> make_hybrid_contact_slot(uint64_t id, const ContactPublicKey& contact,
                                                       std::span<const uint8_t> content_key);

// The content key of a password slot, in secure memory. A contact slot is InvalidKey at once;
// a wrong password or damaged slot is InvalidKey.
[[nodiscard]] Result<page_api::SecureVec> try_password(const KeySlot& slot,
                                                       const page_api::SecureString& password);

}  // namespace tarnel::keys
