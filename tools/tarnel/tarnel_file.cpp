#include "tarnel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host_io.h"
#include "lock_wait.h"
#include "messages.h"
#include "secret_text.h"
#include "vault_access.h"
#include "vault_session.h"

namespace tarnel::tool {
namespace {

constexpr std::string_view kOwnerUnavailable = "vault owner signing key is unavailable";
constexpr std::string_view kDefaultOwner = "default";
// Why a handle may not be committed.
constexpr std::string_view kSharedReadOnly = "it opens with a contact key, read-only";
constexpr std::string_view kReadingOnly = "opened for reading without the vault's owner key";

LocalVaultHandle* local_vault() {
  return vault_local();
}

// What the header tells without a key, from the inspection's message; nothing when it is no
// tarnel (the open says why).
std::optional<proto::FileInspection> tarnel_facts(proto::FileInspection info) {
  if (info.tarnel_id().size() != 16) return std::nullopt;
  return info;
}

std::optional<proto::FileInspection> inspect(const std::string& path) {
  Buffer inspected(tarnel_inspect_file(bytes_of(path), path.size()));
  if (!inspected) return std::nullopt;
  auto info = parse_message<proto::FileInspection>(inspected);
  if (!info) return std::nullopt;
  return tarnel_facts(std::move(*info));
}

bool has_slot(const proto::FileInspection& info, std::string_view kind) {
  return std::any_of(info.key_slots().begin(), info.key_slots().end(),
                     [&](const proto::KeySlot& slot) { return slot.kind() == kind; });
}

std::span<const uint8_t> id_of(const proto::FileInspection& info) {
  return {bytes_of(info.tarnel_id()), info.tarnel_id().size()};
}

// Whether the user lets hosts open tarnels with keys the agent remembers: the auto-open
// scope "tarnels". Under "vault" only the vault's own key is remembered for them.
bool tarnels_open_automatically() {
  Buffer status(vault_platform_status());
  if (!status) return false;
  auto info = parse_message<proto::PlatformStatus>(status);
  return info && info->scope() == "tarnels";
}

// The content key the session agent holds for the file, when the scope lets it be used. With
// no agent running the agent is not started: the answer is nothing.
Buffer agent_content_key(const proto::FileInspection& info) {
  if (!tarnels_open_automatically()) return {};
  Buffer key(vault_agent_get(bytes_of(info.tarnel_id()), info.tarnel_id().size()));
  if (!key || key.bytes().empty()) return {};
  return key;
}

// The agent's content key with the vault's owner key to sign with (any key stands in for a
// reading handle, which is never committed); nothing when either is missing.
std::optional<TarnelFile> open_with_agent_key(Context& context, const std::string& path,
                                              const proto::FileInspection& info, Access access) {
  Buffer key = agent_content_key(info);
  if (!key) return std::nullopt;
  SigningKeyPtr signing;
  if (auto container = default_vault_path()) {
    signing.reset(vault_agent_get_owner_signing_key(bytes_of(*container), container->size(),
                                                    bytes_of(kDefaultOwner), kDefaultOwner.size()));
  }
  const bool throwaway = !signing;
  if (throwaway && access == Access::Read) signing.reset(key_signing_generate());
  if (!signing) return std::nullopt;
  // Only an open that will take the lock waits for it: without a key, nothing is said.
  std::optional<LockWaitNotice> notice;
  notice.emplace(path, context.err, context.progress_enabled(), context.quiet);
  TarnelPtr handle(vault_open_tarnel_content_key(local_vault(), bytes_of(path), path.size(),
                                                 key.bytes().data(), key.bytes().size(),
                                                 signing.get()));
  notice.reset();
  // A key the agent kept for an older file at this path: the password is asked instead.
  if (!handle) return std::nullopt;
  return TarnelFile(std::move(handle), path, throwaway ? std::string(kReadingOnly) : "");
}

// What the file shows without a password: whether its header reads and names key slots, and
// the inspection itself when it names a tarnel.
struct FileFacts {
  bool header_valid = false;
  bool has_slots = false;
  std::optional<proto::FileInspection> info;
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
  if (!inspected) return facts;
  if (auto info = parse_message<proto::FileInspection>(inspected)) {
    facts.header_valid = info->header_valid();
    facts.has_slots = info->key_slots_size() > 0;
    facts.info = tarnel_facts(std::move(*info));
  }
  return facts;
}

bool last_error_has(std::string_view text) {
  return std::string_view(buffer_last_error()).find(text) != std::string_view::npos;
}

// Whether the library's last failure was the file's own damage (which its bytes share), not
// its lock or its permissions.
bool last_error_is_damage() {
  return last_error_has("corrupt tarnel") || last_error_has("truncated tarnel") ||
         last_error_has("key directory damaged") ||
         last_error_has("open failed or payload authentication failed");
}

std::unexpected<Failure> damaged(const std::string& path) {
  return failed(path + " is damaged (" + last_error_or("the tarnel could not be opened") +
                "); tarnel recover " + path + " shows what still reads");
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
  if (last_error_is_damage()) return damaged(path);
  return failed(std::move(message));
}

// A command that signs commits needs the vault's owner key. That no vault exists to give it
// is known before any password is asked.
Status check_owner_key() {
  auto container = default_vault_path();
  if (!container) return std::unexpected(container.error());
  // The vault's file first: asking the agent costs several exchanges.
  if (vault_exists(*container) || owner_key_at_hand(*container)) return {};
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

// A handle opened read-only from the file, or the library's failure to open it.
Result<TarnelFile> reading_only(TarnelHandle* opened, const std::string& path) {
  TarnelPtr handle(opened);
  if (!handle) return library_failure();
  return TarnelFile(std::move(handle), path, std::string(kReadingOnly));
}

// Reading without the vault's owner key: the password unlocks the content key into the
// session agent, which lets the file be opened file-backed with a throw-away signing key.
// With the auto-open scope "off" nothing may be cached, and a file on a read-only medium or
// locked by a writer has no lock to take: the file is opened read-only, without its lock.
Result<TarnelFile> open_for_reading(const std::string& path,
                                    const std::optional<proto::FileInspection>& info,
                                    const SecretText& password) {
  if (info && !vault_platform_disabled()) {
    if (vault_cache_tarnel_password(local_vault(), bytes_of(path), path.size(), password.data(),
                                    password.size(), kVaultUnlockSeconds)) {
      Buffer key(vault_agent_get(bytes_of(info->tarnel_id()), info->tarnel_id().size()));
      if (key && !key.bytes().empty()) {
        SigningKeyPtr throwaway(key_signing_generate());
        if (throwaway) {
          TarnelPtr handle(vault_open_tarnel_content_key(local_vault(), bytes_of(path), path.size(),
                                                         key.bytes().data(), key.bytes().size(),
                                                         throwaway.get()));
          if (handle) return TarnelFile(std::move(handle), path, std::string(kReadingOnly));
          // A damaged file reads no better without its lock; and the password was right, since
          // it unlocked the key.
          if (last_error_is_damage()) return damaged(path);
        }
        // Locked by a writer, or not writable by this user: read-only from the file, with the
        // key at hand.
        return reading_only(
            tarnel_open_path(bytes_of(path), path.size(), key.bytes().data(), key.bytes().size()),
            path);
      }
    } else if (!std::string_view(buffer_last_error()).starts_with("io error")) {
      // The password does not open it (an agent that cannot be reached is no reason to stop).
      return library_failure();
    }
  }
  return reading_only(
      tarnel_open_path_password(bytes_of(path), path.size(), password.data(), password.size()),
      path);
}

// Whether the vault's own labels show every contact slot of the file to be someone else's
// (slots this user made for a contact), so that trying the profiles' keys is no use.
bool slots_are_others(VaultDirectoryHandle* vault, const proto::FileInspection& info,
                      const std::vector<std::string>& profiles) {
  auto labels = slot_labels(vault, id_of(info));
  auto contacts = contact_names(vault);
  if (!labels || !contacts) return false;
  for (const proto::KeySlot& slot : info.key_slots()) {
    if (slot.kind() != "contact") continue;
    bool others = false;
    for (const proto::AccessSlotLabel& l : labels->labels()) {
      if (!labels_slot(l, slot)) continue;
      const std::string& label = l.label();
      const bool profile = std::find(profiles.begin(), profiles.end(), label) != profiles.end();
      const bool contact = std::find(contacts->begin(), contacts->end(), label) != contacts->end();
      others = others || (contact && !profile);
    }
    if (!others) return false;
  }
  return true;
}

// A profile's generations other than the current one, newest first.
std::vector<uint16_t> older_generations(VaultDirectoryHandle* vault, const std::string& name) {
  Buffer history(vault_directory_list_profile_generations(vault, bytes_of(name), name.size()));
  if (!history) return {};
  auto message = parse_message<proto::ProfileHistory>(history);
  if (!message) return {};
  std::vector<uint16_t> out;
  for (const proto::ProfileGeneration& g : message->generations()) {
    const uint64_t number = g.generation();
    if (number != message->current_generation() && number > 0 && number <= UINT16_MAX) {
      out.push_back(static_cast<uint16_t>(number));
    }
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Opens a tarnel shared with the user with one of the vault's profile keys (each profile,
// newest generation first), read-only from the file. Nothing when no vault is at hand without
// asking (unless ask) or none of its keys opens the file.
Result<std::optional<TarnelFile>> open_with_profile_keys(Context& context, const std::string& path,
                                                         const proto::FileInspection& info,
                                                         bool ask) {
  std::optional<VaultDirectoryPtr> vault = open_vault_quietly();
  if (!vault) {
    auto container = default_vault_path();
    if (!ask || !container || !vault_exists(*container)) return std::nullopt;
    auto opened = open_default_vault(context);
    if (!opened) return std::unexpected(opened.error());
    vault = std::move(*opened);
  }
  auto profiles = profile_names(vault->get());
  if (!profiles) return std::unexpected(profiles.error());
  if (profiles->empty() || (!ask && slots_are_others(vault->get(), info, *profiles))) {
    return std::nullopt;
  }
  // Each key is tried on the file itself, which the handle then reads as it needs: no copy of
  // it is made, whatever its size. A file that cannot be read stops the search, since no
  // other key reads it either.
  std::optional<std::string> unreadable;
  auto try_key = [&](ContactKeyHandle* key) -> std::optional<TarnelFile> {
    if (key == nullptr || unreadable) return std::nullopt;
    TarnelPtr handle(tarnel_open_path_contact(bytes_of(path), path.size(), key));
    if (!handle) {
      if (std::string_view(buffer_last_error()).starts_with("io error")) {
        unreadable = buffer_last_error();
      }
      return std::nullopt;
    }
    return TarnelFile(std::move(handle), path, std::string(kSharedReadOnly));
  };
  for (const std::string& name : *profiles) {
    ContactKeyPtr current(
        vault_directory_load_private_key(vault->get(), bytes_of(name), name.size()));
    if (auto opened = try_key(current.get())) return opened;
    for (uint16_t generation : older_generations(vault->get(), name)) {
      ContactKeyPtr older(vault_directory_load_private_key_generation(vault->get(), bytes_of(name),
                                                                      name.size(), generation));
      if (auto opened = try_key(older.get())) return opened;
    }
    if (unreadable) return failed(*unreadable);
  }
  return std::nullopt;
}

std::string shared_read_only(const std::string& path) {
  return path + " was shared with a contact key and opens read-only; nothing was changed";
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
  if (!read_only_.empty()) {
    return failed(path_ + " cannot be changed: " + read_only_ + "; nothing was changed");
  }
  if (!tarnel_commit(handle_.get())) return library_failure();
  return {};
}

Status TarnelFile::remove_key_slot(uint64_t slot) {
  if (!read_only_.empty()) {
    return failed(path_ + " cannot be changed: " + read_only_ + "; nothing was changed");
  }
  if (!tarnel_delete_key(handle_.get(), slot)) return library_failure();
  return {};
}

void TarnelFile::note_created() {
  struct stat st;
  if (stat(path_.c_str(), &st) == 0) {
    created_dev_ = st.st_dev;
    created_ino_ = st.st_ino;
  }
}

Status TarnelFile::publish_created() {
  if (!tarnel_publish_created(handle_.get())) {
    return failed(last_error_or("the tarnel could not be put in place") + " (" + path_ +
                  " was not created)");
  }
  note_created();
  return {};
}

void remove_created_tarnel(TarnelFile file) {
  file.handle_.reset();
  struct stat st;
  if (file.created_ino_ != 0 && lstat(file.path_.c_str(), &st) == 0 &&
      st.st_dev == file.created_dev_ && st.st_ino == file.created_ino_) {
    unlink(file.path_.c_str());
  }
}

Status check_writable(const std::string& path) {
  const auto info = inspect(path);
  if (!info || !has_slot(*info, "contact") || has_slot(*info, "password")) return {};
  if (agent_content_key(*info)) return {};
  return failed(shared_read_only(path));
}

Result<TarnelFile> open_tarnel_file(Context& context, const std::string& path, Access access,
                                    bool always_ask) {
  auto facts = check_tarnel_file(path);
  if (!facts) return std::unexpected(facts.error());
  const auto& info = facts->info;
  if (access == Access::Write) {
    if (info && has_slot(*info, "contact") && !has_slot(*info, "password") &&
        !agent_content_key(*info)) {
      return failed(shared_read_only(path));
    }
    if (auto checked = check_owner_key(); !checked) return std::unexpected(checked.error());
  }
  // A new lifetime for the tarnel's key in the agent needs its password (see keep_for_ttl).
  const bool ask = always_ask || context.ttl_seconds.has_value();
  if (info) {
    if (!ask) {
      if (auto opened = open_with_agent_key(context, path, *info, access)) {
        return std::move(*opened);
      }
    }
    const bool passworded = has_slot(*info, "password");
    if (has_slot(*info, "contact") && access == Access::Read) {
      auto opened = open_with_profile_keys(context, path, *info, /*ask=*/!passworded);
      if (!opened) return std::unexpected(opened.error());
      if (*opened) return std::move(**opened);
      if (!passworded) {
        return failed("no profile key of the vault opens " + path +
                      " (it was shared with contact keys only)");
      }
    }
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
    return TarnelFile(std::move(handle), path);
  }
  // A file on a read-only medium, or in a directory this user may not write, has no lock file
  // to take: reading goes through its bytes instead.
  const bool no_lock =
      last_error_has(".lock: Read-only file system") || last_error_has(".lock: Permission denied");
  if (access == Access::Read && (last_error_has(kOwnerUnavailable) || no_lock)) {
    auto opened = open_for_reading(path, info, *password);
    if (opened) return opened;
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

Result<CreatedWithPassword> create_tarnel_file_password(Context& context, const std::string& path) {
  if (auto checked = check_new_file(path); !checked) return std::unexpected(checked.error());
  if (auto checked = check_owner_key(); !checked) return std::unexpected(checked.error());
  auto password = context.password("New password for " + path + ": ", PasswordUse::New);
  if (!password) return std::unexpected(password.error());
  if (password->empty()) return failed("the password is empty; nothing was created");
  std::optional<VaultPasswordForLibrary> given;
  if (auto asked = ask_vault_password(context, given); !asked)
    return std::unexpected(asked.error());
  TarnelPtr handle(vault_create_tarnel_password_staged(local_vault(), bytes_of(path), path.size(),
                                                       password->data(), password->size()));
  if (!handle) {
    if (last_error_has(kOwnerUnavailable) && given) {
      return failed("the vault did not open: wrong vault password?");
    }
    return failed(last_error_or("the tarnel could not be created"));
  }
  return CreatedWithPassword{TarnelFile(std::move(handle), path), std::move(*password),
                             given.has_value()};
}

Status CreatedWithPassword::keep_key(const Context& context) {
  return keep_for_ttl(context, file.path(), password, vault_asked);
}

Result<CreatedForContacts> create_tarnel_file_contacts(Context& context, const std::string& path,
                                                       const std::vector<std::string>& recipients) {
  if (auto checked = check_new_file(path); !checked) return std::unexpected(checked.error());
  auto vault = open_default_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto profiles = profile_names(vault->get());
  if (!profiles) return std::unexpected(profiles.error());
  // Every name is resolved before anything is created.
  std::vector<ContactPublicKeyPtr> keys;
  for (const std::string& name : recipients) {
    const bool contact = vault_directory_contact_exists(vault->get(), bytes_of(name), name.size());
    if (!contact && buffer_last_error()[0] != '\0') return library_failure();
    if (contact) {
      auto key = load_contact(vault->get(), name);
      if (!key) return std::unexpected(key.error());
      keys.push_back(std::move(*key));
    } else if (std::find(profiles->begin(), profiles->end(), name) != profiles->end()) {
      auto pair = load_profile_key(vault->get(), name);
      if (!pair) return std::unexpected(pair.error());
      auto key = public_half(pair->get());
      if (!key) return std::unexpected(key.error());
      keys.push_back(std::move(*key));
    } else {
      return failed("no contact or profile " + name + " in the vault; nothing was created");
    }
  }
  SigningKeyPtr owner(vault_directory_load_owner_signing_key(vault->get(), bytes_of(kDefaultOwner),
                                                             kDefaultOwner.size()));
  if (!owner) return library_failure();
  TarnelPtr handle(vault_create_tarnel_contact_staged(local_vault(), bytes_of(path), path.size(),
                                                      keys.front().get(), nullptr, 0, owner.get()));
  if (!handle) return library_failure();
  TarnelFile file(std::move(handle), path);
  std::vector<std::pair<uint64_t, std::string>> labels;
  {
    auto slots = required(tarnel_list_key_slots(file.handle()));
    if (!slots) return std::unexpected(slots.error());
    auto list = parse_message<proto::KeySlotList>(*slots);
    if (!list || list->slots_size() != 1) {
      remove_created_tarnel(std::move(file));
      return failed("the new tarnel " + path + " does not list its slot; nothing was created");
    }
    labels.emplace_back(list->slots(0).id(), recipients.front());
  }
  for (size_t i = 1; i < keys.size(); ++i) {
    const uint64_t slot = tarnel_add_contact(file.handle(), keys[i].get(), nullptr, 0);
    if (slot == UINT64_MAX) {
      auto failure = library_failure();
      remove_created_tarnel(std::move(file));
      return failure;
    }
    labels.emplace_back(slot, recipients[i]);
  }
  return CreatedForContacts{std::move(file), std::move(*vault), std::move(labels)};
}

Status CreatedForContacts::remember_labels() {
  auto id = required(tarnel_id(file.handle()));
  if (!id) return std::unexpected(id.error());
  auto listed = required(tarnel_list_key_slots(file.handle()));
  if (!listed) return std::unexpected(listed.error());
  auto slots = parse_message<proto::KeySlotList>(*listed);
  if (!slots) return std::unexpected(slots.error());
  for (const auto& [id_of_slot, label] : labels) {
    const auto found = std::find_if(slots->slots().begin(), slots->slots().end(),
                                    [&](const proto::KeySlot& s) { return s.id() == id_of_slot; });
    if (found == slots->slots().end()) {
      return failed("no key slot " + std::to_string(id_of_slot) + " to label " + label);
    }
    if (auto stored = remember_label(vault.get(), id->bytes(), *found, label); !stored) {
      return stored;
    }
  }
  return {};
}

}  // namespace tarnel::tool
