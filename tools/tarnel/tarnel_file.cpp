#include "tarnel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_io.h"
#include "lock_wait.h"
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

// What the file shows without a password: whether its header reads and names key slots.
struct FileFacts {
  bool header_valid = false;
  bool has_slots = false;
};

constexpr uint8_t kTarnelMagic[4] = {'T', 'N', 'X', '1'};

// Everything about an existing tarnel file that needs no secret, checked before any is asked:
// it exists, is a regular file and starts as a tarnel does.
Result<FileFacts> check_tarnel_file(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return failed(path + ": " + system_error(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return host_failure("stat", path);
  if (!S_ISREG(st.st_mode)) return failed(path + " is not a regular file");
  uint8_t magic[sizeof kTarnelMagic] = {};
  const ssize_t n = pread(fd.get(), magic, sizeof magic, 0);
  if (n != static_cast<ssize_t>(sizeof magic) ||
      std::memcmp(magic, kTarnelMagic, sizeof magic) != 0) {
    return failed(path + " is not a tarnel (if it was one, tarnel recover " + path +
                  " shows what still reads)");
  }
  FileFacts facts;
  Buffer inspected(tarnel_inspect_file(bytes_of(path), path.size()));
  if (auto info = parse_message<proto::FileInspection>(inspected)) {
    facts.header_valid = info->header_valid();
    facts.has_slots = info->key_slots_size() > 0;
  }
  return facts;
}

bool last_error_has(std::string_view text) {
  return std::string_view(buffer_last_error()).find(text) != std::string_view::npos;
}

// The library's failure to open a file that looked like a tarnel, told apart as far as the
// file allows: a wrong password (the header and key slots read, and none opened), a damaged
// file, or a vault whose owner key could not be had.
std::unexpected<Failure> open_failure(const std::string& path, const FileFacts& facts,
                                      bool vault_password_given) {
  std::string message = last_error_or("the tarnel could not be opened");
  if (message.find(kOwnerUnavailable) != std::string::npos) {
    if (vault_password_given) return failed("the vault did not open: wrong vault password?");
    return failed(message + " (tarnel vault unlock, or tarnel vault init)");
  }
  if (last_error_has("open failed or payload authentication failed")) {
    if (facts.header_valid && facts.has_slots) return failed("wrong password for " + path);
    return failed(path + " is damaged or the password is wrong (" + message + "); tarnel recover " +
                  path + " shows what still reads");
  }
  if (last_error_has("corrupt tarnel") || last_error_has("truncated tarnel") ||
      last_error_has("key directory damaged")) {
    return failed(path + " is damaged (" + message + "); tarnel recover " + path +
                  " shows what still reads");
  }
  return failed(std::move(message));
}

// A command that signs commits needs the vault's owner key. That no vault exists to give it
// is known before any password is asked.
Status check_owner_key() {
  auto container = default_vault_path();
  if (!container) return std::unexpected(container.error());
  if (owner_key_at_hand(*container) || vault_exists(*container)) return {};
  return failed("no vault at " + *container + "; run `tarnel vault init` first");
}

// The owner key found by the library without asking, or the vault's password asked now and
// handed to the library for this open (given is set then).
Status ask_vault_password(Context& context, std::optional<VaultPasswordForLibrary>& given) {
  auto container = default_vault_path();
  if (!container) return std::unexpected(container.error());
  if (owner_key_at_hand(*container)) return {};
  auto password = context.vault_password("Vault password: ", PasswordUse::Existing);
  if (!password) return std::unexpected(password.error());
  auto handed = VaultPasswordForLibrary::set(*password);
  if (!handed) return std::unexpected(handed.error());
  given.emplace(std::move(*handed));
  // The library leaves the vault unlocked in a running agent (unless the auto-open scope is
  // off), so that the next command does not ask again.
  if (!vault_platform_disabled()) (void)vault_agent_start();
  return {};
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

// With --ttl: the tarnel's key, which the open left in the agent for 15 minutes, is cached
// again for the given time, and so is the vault when this command asked for it. The C
// interface sets a tarnel key's lifetime only from its password, so this derives the key once
// more. Nothing is cached under the auto-open scope "off".
Status keep_for_ttl(const Context& context, const std::string& path, const SecretText& password,
                    bool vault_asked) {
  if (!context.ttl_seconds || vault_platform_disabled()) return {};
  if (!vault_cache_tarnel_password(local_vault(), bytes_of(path), path.size(), password.data(),
                                   password.size(), *context.ttl_seconds)) {
    return library_failure();
  }
  if (!vault_asked) return {};
  auto container = default_vault_path();
  if (!container) return std::unexpected(container.error());
  return renew_vault_in_agent(*container, *context.ttl_seconds);
}

}  // namespace

Status TarnelFile::commit() {
  if (in_memory_) return failed("internal: a tarnel read from its bytes cannot be committed");
  if (!tarnel_commit(handle_.get())) return library_failure();
  return {};
}

Result<TarnelFile> open_tarnel_file(Context& context, const std::string& path, Access access,
                                    bool always_ask) {
  auto facts = check_tarnel_file(path);
  if (!facts) return std::unexpected(facts.error());
  if (access == Access::Write) {
    if (auto checked = check_owner_key(); !checked) return std::unexpected(checked.error());
  }
  // A new lifetime for the tarnel's key in the agent needs its password (see keep_for_ttl).
  const bool ask = always_ask || context.ttl_seconds.has_value();
  if (auto keys = ask ? std::nullopt : cached_keys(path, access)) {
    const auto key = keys->content_key.bytes();
    LockWaitNotice notice(path, context.err, context.progress_enabled(), context.quiet);
    TarnelPtr handle(vault_open_tarnel_content_key(local_vault(), bytes_of(path), path.size(),
                                                   key.data(), key.size(),
                                                   keys->signing_key.get()));
    if (handle) return TarnelFile(std::move(handle), path, /*in_memory=*/false);
    // A key the agent kept for an older file at this path: ask for the password instead.
  }
  // The tarnel's password first, then the vault's when the owner key is not at hand: the
  // same order for every command.
  auto password = context.password("Password for " + path + ": ", PasswordUse::Existing);
  if (!password) return std::unexpected(password.error());
  std::optional<VaultPasswordForLibrary> given;
  if (access == Access::Write) {
    if (auto asked = ask_vault_password(context, given); !asked) {
      return std::unexpected(asked.error());
    }
  }
  std::optional<LockWaitNotice> notice;
  notice.emplace(path, context.err, context.progress_enabled(), context.quiet);
  TarnelPtr handle(vault_open_tarnel_password(local_vault(), bytes_of(path), path.size(),
                                              password->data(), password->size()));
  notice.reset();
  if (handle) {
    if (auto kept = keep_for_ttl(context, path, *password, given.has_value()); !kept) {
      return std::unexpected(kept.error());
    }
    return TarnelFile(std::move(handle), path, /*in_memory=*/false);
  }
  if (access == Access::Read && last_error_has(kOwnerUnavailable)) {
    auto image = open_image(path, *password);
    if (image) return image;
    return open_failure(path, *facts, false);
  }
  return open_failure(path, *facts, given.has_value());
}

Status check_new_file(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return failed(path + " exists; nothing was created");
  if (errno != ENOENT) return failed(path + ": " + system_error(errno));
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (stat(dir.empty() ? "/" : dir.c_str(), &st) != 0) {
    return failed(dir + ": " + system_error(errno) + "; nothing was created");
  }
  if (!S_ISDIR(st.st_mode)) return failed(dir + " is not a directory; nothing was created");
  return {};
}

Result<TarnelFile> create_tarnel_file_password(Context& context, const std::string& path) {
  if (auto checked = check_new_file(path); !checked) return std::unexpected(checked.error());
  if (auto checked = check_owner_key(); !checked) return std::unexpected(checked.error());
  auto password = context.password("New password for " + path + ": ", PasswordUse::New);
  if (!password) return std::unexpected(password.error());
  if (password->empty()) return failed("the password is empty; nothing was created");
  std::optional<VaultPasswordForLibrary> given;
  if (auto asked = ask_vault_password(context, given); !asked)
    return std::unexpected(asked.error());
  TarnelPtr handle(vault_create_tarnel_password(local_vault(), bytes_of(path), path.size(),
                                                password->data(), password->size()));
  if (!handle) {
    if (last_error_has(kOwnerUnavailable) && given) {
      return failed("the vault did not open: wrong vault password?");
    }
    return failed(last_error_or("the tarnel could not be created"));
  }
  if (auto kept = keep_for_ttl(context, path, *password, given.has_value()); !kept) {
    return std::unexpected(kept.error());
  }
  return TarnelFile(std::move(handle), path, /*in_memory=*/false);
}

Result<TarnelFile> create_tarnel_file_contact(Context& context, const std::string& path,
                                              const std::string& contact) {
  if (auto checked = check_new_file(path); !checked) return std::unexpected(checked.error());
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
