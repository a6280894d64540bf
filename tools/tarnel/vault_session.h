#pragma once

// The vault opened without asking, and the key handles the vault's records give.

#include <optional>
#include <string>

#include "command.h"
#include "library.h"
#include "vault_access.h"

namespace tarnel::tool {

// The default vault when it opens without asking (the session agent's cached unlock secret,
// or TARNEL_VAULT_PASSWORD); nothing otherwise. For what a command only adds to its work,
// such as slot labels.
std::optional<VaultDirectoryPtr> open_vault_quietly();

// The public key of a contact key pair.
Result<ContactPublicKeyPtr> public_half(const ContactKeyHandle* key);
// A stored contact's public key; a name that is no contact is "no contact NAME".
Result<ContactPublicKeyPtr> load_contact(VaultDirectoryHandle* vault, const std::string& name);
// A profile's current contact key pair; "no profile NAME" when there is none.
Result<ContactKeyPtr> load_profile_key(VaultDirectoryHandle* vault, const std::string& name);

// The fingerprint's 20-symbol code ("xxxx-xxxx-xxxx-xxxx-xxxx").
Result<std::string> fingerprint_code(std::span<const uint8_t> fingerprint);
Result<std::string> fingerprint_code_of(const ContactPublicKeyHandle* key);

}  // namespace tarnel::tool
