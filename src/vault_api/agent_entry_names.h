#pragma once

// The names under which the session agent caches each kind of key. The agent treats names as
// opaque texts; these fix them:
//
//   content key of a tarnel   the tarnel id's text ("0a1b2c3d-...")
//   the same, unlocked by a   "read-only:" + the tarnel id's text: whoever holds only a
//   contact key pair          contact's key may read the tarnel but not commit to it, and
//                             reopening by this entry keeps that
//   vault unlock key          "vault-unlock:" + vault path text
//   owner signing key         "owner-signing:" + vault path text + one 0x00 byte + owner name
//
// The vault path text names the vault's container by its canonical absolute path, so that
// every spelling of one vault (relative, through a link, with "..") reaches the same entries
// and two vaults never share one.

#include <string>
#include <string_view>

#include "tarnel_api/model/tarnel_id.h"

namespace tarnel::vault {

inline constexpr std::string_view kVaultUnlockEntryPrefix = "vault-unlock:";
inline constexpr std::string_view kOwnerSigningEntryPrefix = "owner-signing:";
inline constexpr std::string_view kReadOnlyContentEntryPrefix = "read-only:";

// The container path made absolute, with every link in its directory resolved (the final name
// is not followed, and directories that do not exist yet are kept as written), then made UTF-8
// with each ill-formed sequence replaced by U+FFFD.
std::string vault_path_text(std::string_view container_path);

std::string vault_unlock_entry_name(std::string_view container_path);
std::string owner_signing_entry_name(std::string_view container_path, std::string_view owner);
std::string read_only_content_entry_name(const model::TarnelId& id);

}  // namespace tarnel::vault
