#pragma once

// The object behind a vault handle of the C interface, and the argument checks the vault
// families share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tarnel/tarnel.h"
#include "tarnel_api/model/tarnel_id.h"
#include "vault_api/vault_directory.h"

struct VaultDirectoryHandle {
  tarnel::vault::VaultDirectory value;
};

namespace tarnel::bindings {

inline constexpr const char* kVaultHandleNull = "vault handle is null";

// A tarnel id argument: exactly 16 bytes. "tarnel id pointer is null" for a NULL pointer with a
// positive length, "tarnel id must be 16 bytes" for any other length; the text is stored.
std::optional<model::TarnelId> tarnel_id_argument(const uint8_t* ptr, size_t len);

// Passwords are texts: bytes that are not UTF-8 are refused before anything is copied,
// stored or cached, with the refusal stored.
bool password_is_text(std::span<const uint8_t> password);

}  // namespace tarnel::bindings
