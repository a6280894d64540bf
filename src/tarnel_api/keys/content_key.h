#pragma once

// Content keys: their sizes, creation and checks.

#include <cstdint>

#include "page_api/secure_vec.h"
#include "tarnel_api/model/error.h"

namespace tarnel::keys {

inline constexpr uint64_t kContentKeySize = 32;
// A shorter raw content key would leave the page key guessable.
inline constexpr uint64_t kMinContentKeySize = 16;

// A fresh 32-byte content key from the system entropy source, in secure memory.
[[nodiscard]] Result<page_api::SecureVec> random_content_key();

// Refuses raw content keys shorter than 16 bytes with InvalidKeyMaterial; entry points that
// take a caller's key run it before anything else.
[[nodiscard]] Status check_content_key_length(uint64_t key_len);

}  // namespace tarnel::keys
