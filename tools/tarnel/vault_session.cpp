#include "vault_session.h"

#include <sys/stat.h>

#include <cstdlib>

#include "secret_text.h"

namespace tarnel::tool {
namespace {

constexpr std::string_view kVaultFile = "local-vault.tnlx";

Result<VaultDirectoryPtr> open_with(const std::string& dir, const SecretText& password) {
  VaultDirectoryPtr vault(
      vault_directory_open(bytes_of(dir), dir.size(), password.data(), password.size()));
  if (!vault) return library_failure();
  return vault;
}

// The vault's directory, refused when it holds no vault: the library's open would create one.
Result<std::string> existing_vault_directory() {
  auto dir = vault_directory_path();
  if (!dir) return dir;
  const std::string file = *dir + "/" + std::string(kVaultFile);
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) {
    return failed("no vault in " + *dir + "; create it with tarnel vault init");
  }
  return dir;
}

}  // namespace

Result<std::string> vault_directory_path() {
  if (const char* dir = std::getenv("TARNEL_VAULT_DIR"); dir != nullptr && dir[0] != '\0') {
    return std::string(dir);
  }
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return std::string(data) + "/tarnel/vault";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::string(home) + "/.local/share/tarnel/vault";
  }
  return failed("no vault directory: set TARNEL_VAULT_DIR or HOME");
}

Result<VaultDirectoryPtr> open_vault(Context& context) {
  auto dir = existing_vault_directory();
  if (!dir) return std::unexpected(dir.error());
  auto password = context.vault_password("Vault password: ", PasswordUse::Existing);
  if (!password) return std::unexpected(password.error());
  return open_with(*dir, *password);
}

std::optional<VaultDirectoryPtr> open_vault_quietly() {
  const char* env = std::getenv("TARNEL_VAULT_PASSWORD");
  if (env == nullptr) return std::nullopt;
  auto dir = existing_vault_directory();
  if (!dir) return std::nullopt;
  auto password = SecretText::copy_of(env);
  if (!password) return std::nullopt;
  auto vault = open_with(*dir, *password);
  if (!vault) return std::nullopt;
  return std::move(*vault);
}

Result<ContactPublicKeyPtr> public_half(const ContactKeyHandle* key) {
  auto record = required(key_contact_public(key));
  if (!record) return std::unexpected(record.error());
  ContactPublicKeyPtr out(
      key_contact_public_from_bytes(record->bytes().data(), record->bytes().size()));
  if (!out) return library_failure();
  return out;
}

Result<ContactPublicKeyPtr> load_contact(VaultDirectoryHandle* vault, const std::string& name) {
  if (!vault_directory_contact_exists(vault, bytes_of(name), name.size())) {
    if (buffer_last_error()[0] != '\0') return library_failure();
    return failed("no contact " + name + "; add it with tarnel contact add");
  }
  ContactPublicKeyPtr key(vault_directory_load_contact(vault, bytes_of(name), name.size()));
  if (!key) return library_failure();
  return key;
}

Result<ContactKeyPtr> load_profile_key(VaultDirectoryHandle* vault, const std::string& name) {
  if (!vault_directory_private_key_exists(vault, bytes_of(name), name.size())) {
    if (buffer_last_error()[0] != '\0') return library_failure();
    return failed("no profile " + name + "; make one with tarnel key generate " + name);
  }
  ContactKeyPtr key(vault_directory_load_private_key(vault, bytes_of(name), name.size()));
  if (!key) return library_failure();
  return key;
}

Result<std::string> fingerprint_code(std::span<const uint8_t> fingerprint) {
  auto code = required(vault_key_format_crockford(fingerprint.data(), fingerprint.size()));
  if (!code) return std::unexpected(code.error());
  return std::string(code->text());
}

Result<std::string> fingerprint_code_of(const ContactPublicKeyHandle* key) {
  auto fingerprint = required(vault_key_fingerprint(key));
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return fingerprint_code(fingerprint->bytes());
}

}  // namespace tarnel::tool
