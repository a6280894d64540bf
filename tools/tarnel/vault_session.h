#pragma once

// The vault opened without asking, and the key handles the vault's records give.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

// Reads a public key text from path (standard input for "-" or none) and stores it in the
// vault as the new contact name; its fingerprint code. A stored contact is never replaced.
Result<std::string> import_contact(Context& context, const std::string& name,
                                   const std::optional<std::string>& path);

// The vault's labels of a tarnel's access slots (slot id, label), for the tarnel's 16-byte id.
Result<std::vector<std::pair<uint64_t, std::string>>> slot_labels(VaultDirectoryHandle* vault,
                                                                  std::span<const uint8_t> id);
Status remember_label(VaultDirectoryHandle* vault, std::span<const uint8_t> id, uint64_t slot,
                      const std::string& label);

// The names of the vault's profiles, and of its contacts.
Result<std::vector<std::string>> profile_names(VaultDirectoryHandle* vault);
Result<std::vector<std::string>> contact_names(VaultDirectoryHandle* vault);

// The fingerprint code of a key pair's public half.
Result<std::string> pair_code(const ContactKeyHandle* key);

// The fingerprint's 20-symbol code ("xxxx-xxxx-xxxx-xxxx-xxxx").
Result<std::string> fingerprint_code(std::span<const uint8_t> fingerprint);
Result<std::string> fingerprint_code_of(const ContactPublicKeyHandle* key);

}  // namespace tarnel::tool
