#pragma once

// The user's vault opened for one command, and the key handles the vault's records give.

#include <optional>
#include <string>

#include "command.h"
#include "library.h"

namespace tarnel::tool {

// The vault directory: TARNEL_VAULT_DIR, else the default location under the user's data
// directory.
Result<std::string> vault_directory_path();

// Opens the existing vault with its password (--password-fd, TARNEL_VAULT_PASSWORD or the
// terminal). A missing vault is refused, never created.
Result<VaultDirectoryPtr> open_vault(Context& context);

// The vault when it opens without asking (TARNEL_VAULT_PASSWORD); nothing otherwise. For
// what a command only adds to its output, such as slot labels.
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
