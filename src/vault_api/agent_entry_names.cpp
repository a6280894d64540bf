#include "vault_api/agent_entry_names.h"

#include "tarnel_api/model/utf8.h"
#include "tarnel_api/storage/file_lock.h"

namespace tarnel::vault {

std::string vault_path_text(std::string_view container_path) {
  // The file lock keys a path the same way: the real directory joined with the final name.
  return model::utf8_lossy(storage::file_lock::canonical_lock_key(container_path));
}

std::string vault_unlock_entry_name(std::string_view container_path) {
  std::string name(kVaultUnlockEntryPrefix);
  name += vault_path_text(container_path);
  return name;
}

std::string owner_signing_entry_name(std::string_view container_path, std::string_view owner) {
  std::string name(kOwnerSigningEntryPrefix);
  name += vault_path_text(container_path);
  name += '\0';
  name += owner;
  return name;
}

std::string read_only_content_entry_name(const model::TarnelId& id) {
  std::string name(kReadOnlyContentEntryPrefix);
  name += id.to_string();
  return name;
}

}  // namespace tarnel::vault
