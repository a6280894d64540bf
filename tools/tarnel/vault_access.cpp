/*
 * Locates the default vault, opens it, and manages what the session agent caches for it.
 * open_default_vault tries the agent's cached secret first; if that does not yield a vault, it
 * asks for the password, opens with it, and hands vault and password to remember_unlocked_vault.
 * renew_vault_in_agent later reads the cached items back and puts them again under a new lifetime.
 * The container path is the name under which these calls store and find the items.
 * VaultPasswordForLibrary is a separate route that supplies the password through the process
 * environment for as long as the object lives.
 */
#include "vault_access.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "messages.h"

namespace tarnel::tool {

Result<std::string> default_vault_path() {
  auto path = required(vault_default_path());
  if (!path) return std::unexpected(path.error());
  return std::string(path->text());
}

bool vault_exists(const std::string& container) {
  struct stat st;
  // lstat does not follow a link, so a dangling symlink at the path counts as an existing vault.
  // Any lstat failure, including a denied directory, reads as no vault.
  return lstat(container.c_str(), &st) == 0;
}

namespace {

constexpr std::string_view kPasswordVariable = "TARNEL_VAULT_PASSWORD";

// The vault path as the agent's entry names spell it: the directory with its links resolved.
std::string canonical_container(const std::string& container) {
  // Only the directory is resolved; the file name is kept as given, even if it is a link. With
  // /home/u/link pointing to /data, "/home/u/link/v" becomes "/data/v". For "/v" the directory
  // part is empty, so "/" is resolved and no second slash is added. A bare "v" resolves against
  // the current directory. When realpath fails the input comes back unchanged.
  const size_t slash = container.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : container.substr(0, slash);
  char resolved[PATH_MAX];
  if (realpath(dir.empty() ? "/" : dir.c_str(), resolved) == nullptr) return container;
  const std::string base = slash == std::string::npos ? container : container.substr(slash + 1);
  return std::string(resolved) + (std::string_view(resolved) == "/" ? "" : "/") + base;
}

}  // namespace

bool owner_key_at_hand(const std::string& container) {
  // Only presence is tested, so a variable set to an empty value also counts.
  if (std::getenv(kPasswordVariable.data()) != nullptr) return true;
  // With no agent running the listing is empty (and starts none); one that cannot be asked
  // lists nothing either.
  Buffer listed(vault_agent_list());
  if (auto entries = parse_message<proto::AgentEntryList>(listed)) {
    const std::string vault = canonical_container(container);
    // The name holds a NUL byte between path and owner. It is added as a one-character string
    // because a literal such as "\0default" would end at its first byte when appended.
    const std::string owner = "owner-signing:" + vault + std::string(1, '\0') + "default";
    const std::string unlock = "vault-unlock:" + vault;
    for (const proto::AgentEntry& entry : entries->entries())
      if (entry.name() == owner || entry.name() == unlock) return true;
  }
  Buffer stored(vault_platform_get_password());
  return stored && !stored.bytes().empty();
}

Result<VaultPasswordForLibrary> VaultPasswordForLibrary::set(const SecretText& password) {
  auto entry = SecretText::allocate();
  if (!entry) return std::unexpected(entry.error());
  bool fits = true;
  // Once a push fails, fits stays false and the && skips the remaining pushes. The name and '='
  // take 22 bytes and the terminator one more, so a password can have at most kCapacity - 23
  // bytes.
  for (const char c : kPasswordVariable)
    fits = fits && entry->push(static_cast<uint8_t>(c));
  fits = fits && entry->push('=');
  for (size_t i = 0; i < password.size(); ++i)
    fits = fits && entry->push(password.data()[i]);
  // The page is zeroed past the text, and one byte of it is always left: the terminator.
  if (!fits || entry->size() >= SecretText::kCapacity)
    return failed("the vault password is too long");
  // putenv stores this pointer itself instead of copying the text. The page must therefore stay
  // mapped at the same address while the variable is set, also across the moves of entry into the
  // returned object.
  if (putenv(const_cast<char*>(reinterpret_cast<const char*>(entry->data()))) != 0) {
    return failed("could not hand the vault password to the library");
  }
  return VaultPasswordForLibrary(std::move(*entry));
}

VaultPasswordForLibrary::~VaultPasswordForLibrary() {
  // A moved-from object has an empty entry_ and leaves the variable alone, so only the last holder
  // removes it. This body runs before entry_ is destroyed, which takes the pointer out of the
  // environment while its page still exists.
  if (entry_) unsetenv(kPasswordVariable.data());
}

Result<VaultDirectoryPtr> open_default_vault(Context& context, Result<bool>* remembered) {
  auto container = default_vault_path();
  if (!container) return std::unexpected(container.error());
  // The library call used below creates a vault when none is there. Without this check, a mistaken
  // path would produce a new, empty vault under whatever password was typed.
  if (!vault_exists(*container)) {
    return failed("no vault at " + *container + "; run `tarnel vault init` first");
  }
  // The agent may still hold the vault's password from an earlier command.
  if (!context.password_fd && vault_is_running()) {
    // Reached only without --password-fd, so that a password given explicitly is the one that gets
    // used. A cached secret that no longer opens the vault is not an error: control falls through
    // to asking.
    Buffer cached(vault_agent_get_vault_unlock_key(bytes_of(*container), container->size()));
    if (cached && !cached.bytes().empty()) {
      VaultDirectoryPtr vault(
          vault_directory_open_or_create_default(cached.bytes().data(), cached.bytes().size()));
      if (vault) {
        if (remembered != nullptr) *remembered = true;
        return vault;
      }
    }
  }
  auto password = context.vault_password("Vault password: ", PasswordUse::Existing);
  if (!password) return std::unexpected(password.error());
  VaultDirectoryPtr vault(
      vault_directory_open_or_create_default(password->data(), password->size()));
  if (!vault) {
    const std::string message = last_error_or("the vault did not open");
    // The library reports a failed authentication only as text, so this match depends on its exact
    // wording. If the wording changes, the user sees the raw message instead.
    if (message.find("open failed or payload authentication failed") != std::string::npos) {
      return failed("wrong vault password for " + *container);
    }
    return failed(message);
  }
  auto kept = remember_unlocked_vault(vault.get(), *container, *password,
                                      context.ttl_seconds.value_or(kVaultUnlockSeconds));
  // A failure to cache goes into remembered, or is dropped when the caller passed null; the opened
  // vault is returned either way.
  if (remembered != nullptr) *remembered = std::move(kept);
  return vault;
}

Result<bool> remember_unlocked_vault(VaultDirectoryHandle* vault, const std::string& container,
                                     const SecretText& password, uint64_t ttl_seconds) {
  if (vault_platform_disabled()) {
    // The question itself failing counts as off, with its text kept.
    if (buffer_last_error()[0] != '\0') return library_failure();
    return false;
  }
  if (!vault_agent_start()) return library_failure();
  static constexpr std::string_view kOwner = "default";
  SigningKeyPtr key(vault_directory_load_owner_signing_key(vault, bytes_of(kOwner), kOwner.size()));
  if (!key) return library_failure();
  // The owner key goes first, and if that put fails the unlock secret is not offered. If only the
  // second put fails, the call reports failure although the key was already accepted.
  if (!vault_agent_put_owner_signing_key(bytes_of(container), container.size(), bytes_of(kOwner),
                                         kOwner.size(), key.get(), ttl_seconds) ||
      !vault_agent_put_vault_unlock_key(bytes_of(container), container.size(), password.data(),
                                        password.size(), ttl_seconds)) {
    return library_failure();
  }
  return true;
}

Status renew_vault_in_agent(const std::string& container, uint64_t ttl_seconds) {
  // Nothing to renew counts as success. The same holds below for an item the agent does not
  // return: it is skipped, and the other one is still renewed.
  if (vault_platform_disabled() || !vault_is_running()) return {};
  static constexpr std::string_view kOwner = "default";
  SigningKeyPtr key(vault_agent_get_owner_signing_key(bytes_of(container), container.size(),
                                                      bytes_of(kOwner), kOwner.size()));
  if (key &&
      !vault_agent_put_owner_signing_key(bytes_of(container), container.size(), bytes_of(kOwner),
                                         kOwner.size(), key.get(), ttl_seconds)) {
    return library_failure();
  }
  Buffer secret(vault_agent_get_vault_unlock_key(bytes_of(container), container.size()));
  if (secret && !vault_agent_put_vault_unlock_key(bytes_of(container), container.size(),
                                                  secret.bytes().data(), secret.bytes().size(),
                                                  ttl_seconds)) {
    return library_failure();
  }
  return {};
}

void warn_if_not_remembered(const Context& context, const Result<bool>& remembered) {
  // This tests whether a value is present, not the bool inside it. Remembered as false, meaning
  // the scope is off, therefore prints nothing; only an error does.
  if (remembered) return;
  std::fprintf(context.err, "tarnel: the vault is not left unlocked in the session agent: %s\n",
               remembered.error().message.c_str());
}

}  // namespace tarnel::tool
