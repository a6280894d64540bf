#include "tarnel_file.h"

#include "host_io.h"
#include "messages.h"
#include "secret_text.h"
#include "vault_access.h"

namespace tarnel::tool {
namespace {

constexpr std::string_view kOwnerUnavailable = "vault owner signing key is unavailable";
constexpr std::string_view kDefaultOwner = "default";

LocalVaultHandle* local_vault() {
  return vault_local();
}

// The content key the session agent still holds for the file, with the vault's owner key to
// sign with; nothing when either is missing or the scope does not allow it (then the
// password is asked).
struct CachedKeys {
  Buffer content_key;
  SigningKeyPtr signing_key;
};

// Whether the user lets hosts open tarnels with keys the agent remembers: the auto-open
// scope "tarnels". Under "vault" only the vault's own key is remembered for them.
bool tarnels_open_automatically() {
  Buffer status(vault_platform_status());
  if (!status) return false;
  auto info = parse_message<proto::PlatformStatus>(status);
  return info && info->scope() == "tarnels";
}

std::optional<CachedKeys> cached_keys(const std::string& path, Access access) {
  if (!vault_is_running() || !tarnels_open_automatically()) return std::nullopt;
  auto inspected = required(tarnel_inspect_file(bytes_of(path), path.size()));
  if (!inspected) return std::nullopt;
  auto info = parse_message<proto::FileInspection>(*inspected);
  if (!info || info->tarnel_id().size() != 16) return std::nullopt;
  CachedKeys keys;
  keys.content_key = Buffer(vault_agent_get(bytes_of(info->tarnel_id()), info->tarnel_id().size()));
  if (!keys.content_key || keys.content_key.bytes().empty()) return std::nullopt;
  if (auto container = default_vault_path()) {
    keys.signing_key.reset(vault_agent_get_owner_signing_key(
        bytes_of(*container), container->size(), bytes_of(kDefaultOwner), kDefaultOwner.size()));
  }
  // Nothing is committed through a reading handle, so any key may stand in for the owner's.
  if (!keys.signing_key && access == Access::Read) keys.signing_key.reset(key_signing_generate());
  if (!keys.signing_key) return std::nullopt;
  return keys;
}

// The library's text, with the command that mends a missing owner key.
std::unexpected<Failure> open_failure() {
  std::string message = last_error_or("the tarnel could not be opened");
  if (message.find(kOwnerUnavailable) != std::string::npos) {
    message += " (tarnel vault unlock, or tarnel vault init)";
  }
  return failed(std::move(message));
}

// Reading without the vault's owner key: the file's bytes through the in-memory exports.
Result<TarnelFile> open_image(const std::string& path, const SecretText& password) {
  auto image = read_host_file(path);
  if (!image) return std::unexpected(image.error());
  TarnelPtr handle(
      tarnel_open_password(image->data(), image->size(), password.data(), password.size()));
  if (!handle) return library_failure();
  return TarnelFile(std::move(handle), path, /*in_memory=*/true);
}

}  // namespace

Status TarnelFile::commit() {
  if (in_memory_) return failed("internal: a tarnel read from its bytes cannot be committed");
  if (!tarnel_commit(handle_.get())) return library_failure();
  return {};
}

Result<TarnelFile> open_tarnel_file(Context& context, const std::string& path, Access access) {
  if (auto keys = cached_keys(path, access)) {
    const auto key = keys->content_key.bytes();
    TarnelPtr handle(vault_open_tarnel_content_key(local_vault(), bytes_of(path), path.size(),
                                                   key.data(), key.size(),
                                                   keys->signing_key.get()));
    if (handle) return TarnelFile(std::move(handle), path, /*in_memory=*/false);
    // A key the agent kept for an older file at this path: ask for the password instead.
  }
  auto password = context.password("Password for " + path + ": ", PasswordUse::Existing);
  if (!password) return std::unexpected(password.error());
  TarnelPtr handle(vault_open_tarnel_password(local_vault(), bytes_of(path), path.size(),
                                              password->data(), password->size()));
  if (handle) return TarnelFile(std::move(handle), path, /*in_memory=*/false);
  if (access == Access::Read &&
      std::string_view(buffer_last_error()).find(kOwnerUnavailable) != std::string_view::npos) {
    return open_image(path, *password);
  }
  return open_failure();
}

Result<TarnelFile> create_tarnel_file_password(Context& context, const std::string& path) {
  auto password = context.password("New password for " + path + ": ", PasswordUse::New);
  if (!password) return std::unexpected(password.error());
  if (password->empty()) return failed("the password is empty; nothing was created");
  TarnelPtr handle(vault_create_tarnel_password(local_vault(), bytes_of(path), path.size(),
                                                password->data(), password->size()));
  if (!handle) return open_failure();
  return TarnelFile(std::move(handle), path, /*in_memory=*/false);
}

Result<TarnelFile> create_tarnel_file_contact(Context& context, const std::string& path,
                                              const std::string& contact) {
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  ContactPublicKeyPtr key(
      vault_directory_load_contact(vault->get(), bytes_of(contact), contact.size()));
  if (!key) return library_failure();
  SigningKeyPtr owner(vault_directory_load_owner_signing_key(vault->get(), bytes_of(kDefaultOwner),
                                                             kDefaultOwner.size()));
  if (!owner) return library_failure();
  TarnelPtr handle(vault_create_tarnel_contact(local_vault(), bytes_of(path), path.size(),
                                               key.get(), nullptr, 0, owner.get()));
  if (!handle) return library_failure();
  return TarnelFile(std::move(handle), path, /*in_memory=*/false);
}

}  // namespace tarnel::tool
