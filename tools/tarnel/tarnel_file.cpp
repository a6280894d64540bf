#include "tarnel_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "host_io.h"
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

// What the header tells without a key; nothing when it is no tarnel (the open says why).
std::optional<proto::FileInspection> inspect(const std::string& path) {
  Buffer inspected(tarnel_inspect_file(bytes_of(path), path.size()));
  if (!inspected) return std::nullopt;
  auto info = parse_message<proto::FileInspection>(inspected);
  if (!info || info->tarnel_id().size() != 16) return std::nullopt;
  return std::move(*info);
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

// The content key the session agent holds for the file, when the scope lets it be used.
Buffer agent_content_key(const proto::FileInspection& info) {
  if (!vault_is_running() || !tarnels_open_automatically()) return {};
  Buffer key(vault_agent_get(bytes_of(info.tarnel_id()), info.tarnel_id().size()));
  if (!key || key.bytes().empty()) return {};
  return key;
}

// The agent's content key with the vault's owner key to sign with (any key stands in for a
// reading handle, which is never committed); nothing when either is missing.
std::optional<TarnelFile> open_with_agent_key(const std::string& path,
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
  TarnelPtr handle(vault_open_tarnel_content_key(local_vault(), bytes_of(path), path.size(),
                                                 key.bytes().data(), key.bytes().size(),
                                                 signing.get()));
  // A key the agent kept for an older file at this path: the password is asked instead.
  if (!handle) return std::nullopt;
  return TarnelFile(std::move(handle), path, throwaway ? std::string(kReadingOnly) : "");
}

// The library's text, with the command that mends a missing owner key.
std::unexpected<Failure> open_failure() {
  std::string message = last_error_or("the tarnel could not be opened");
  if (message.find(kOwnerUnavailable) != std::string::npos) {
    message += " (tarnel vault unlock, or tarnel vault init)";
  }
  return failed(std::move(message));
}

// Opens the mapped file's bytes with open (one of the in-memory exports, which copies them
// once); a file that shrank meanwhile is refused rather than read torn.
template <class Open>
Result<TarnelFile> open_mapped(const std::string& path, std::string read_only, Open open) {
  struct stat st;
  auto image = map_host_file(path, st);
  if (!image) return std::unexpected(image.error());
  TarnelPtr handle(open(image->bytes()));
  if (!handle) return library_failure();
  if (image->damaged()) return failed(path + " changed while it was being read");
  return TarnelFile(std::move(handle), path, std::move(read_only), /*in_memory=*/true);
}

// Reading without the vault's owner key: the password unlocks the content key into the
// session agent, which lets the file be opened file-backed with a throw-away signing key.
// With the auto-open scope "off" nothing may be cached, so the file is mapped and opened
// from its bytes instead.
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
        }
        // Locked by a writer, or not writable by this user: its bytes, with the key at hand.
        return open_mapped(path, std::string(kReadingOnly), [&](std::span<const uint8_t> image) {
          return tarnel_open(image.data(), image.size(), key.bytes().data(), key.bytes().size());
        });
      }
    } else if (!std::string_view(buffer_last_error()).starts_with("io error")) {
      // The password does not open it (an agent that cannot be reached is no reason to stop).
      return library_failure();
    }
  }
  return open_mapped(path, std::string(kReadingOnly), [&](std::span<const uint8_t> image) {
    return tarnel_open_password(image.data(), image.size(), password.data(), password.size());
  });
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
    for (const auto& [id, label] : *labels) {
      if (id != slot.id()) continue;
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
// newest generation first), from its mapped bytes: the C interface opens a contact's tarnel
// only from its bytes, and read-only. Every key tried costs one copy of the file in memory
// (freed before the next). Nothing when no vault is at hand without asking (unless ask) or
// none of its keys opens the file.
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
  struct stat st;
  auto image = map_host_file(path, st);
  if (!image) return std::unexpected(image.error());
  auto try_key = [&](ContactKeyHandle* key) -> std::optional<TarnelFile> {
    if (key == nullptr) return std::nullopt;
    TarnelPtr handle(tarnel_open_contact(image->bytes().data(), image->bytes().size(), key));
    if (!handle || image->damaged()) return std::nullopt;
    return TarnelFile(std::move(handle), path, std::string(kSharedReadOnly), /*in_memory=*/true);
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
  }
  if (image->damaged()) return failed(path + " changed while it was being read");
  return std::nullopt;
}

std::string shared_read_only(const std::string& path) {
  return path + " was shared with a contact key and opens read-only; nothing was changed";
}

}  // namespace

Status TarnelFile::commit() {
  if (!read_only_.empty()) {
    return failed(path_ + " cannot be changed: " + read_only_ + "; nothing was changed");
  }
  if (!tarnel_commit(handle_.get())) return library_failure();
  return {};
}

void TarnelFile::note_created() {
  struct stat st;
  if (stat(path_.c_str(), &st) == 0) {
    created_dev_ = st.st_dev;
    created_ino_ = st.st_ino;
  }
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

Result<TarnelFile> open_tarnel_file(Context& context, const std::string& path, Access access) {
  const auto info = inspect(path);
  if (info) {
    if (auto opened = open_with_agent_key(path, *info, access)) return std::move(*opened);
    const bool passworded = has_slot(*info, "password");
    if (has_slot(*info, "contact")) {
      if (access == Access::Write && !passworded) return failed(shared_read_only(path));
      if (access == Access::Read) {
        auto opened = open_with_profile_keys(context, path, *info, /*ask=*/!passworded);
        if (!opened) return std::unexpected(opened.error());
        if (*opened) return std::move(**opened);
        if (!passworded) {
          return failed("no profile key of the vault opens " + path +
                        " (it was shared with contact keys only)");
        }
      }
    }
  }
  auto password = context.password("Password for " + path + ": ", PasswordUse::Existing);
  if (!password) return std::unexpected(password.error());
  TarnelPtr handle(vault_open_tarnel_password(local_vault(), bytes_of(path), path.size(),
                                              password->data(), password->size()));
  if (handle) return TarnelFile(std::move(handle), path);
  if (access == Access::Read &&
      std::string_view(buffer_last_error()).find(kOwnerUnavailable) != std::string_view::npos) {
    return open_for_reading(path, info, *password);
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
  TarnelFile file(std::move(handle), path);
  file.note_created();
  return file;
}

Result<CreatedForContacts> create_tarnel_file_contacts(Context& context, const std::string& path,
                                                       const std::vector<std::string>& recipients) {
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
  TarnelPtr handle(vault_create_tarnel_contact(local_vault(), bytes_of(path), path.size(),
                                               keys.front().get(), nullptr, 0, owner.get()));
  if (!handle) return library_failure();
  TarnelFile file(std::move(handle), path);
  file.note_created();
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
  for (const auto& [slot, label] : labels) {
    if (auto stored = remember_label(vault.get(), id->bytes(), slot, label); !stored) return stored;
  }
  return {};
}

}  // namespace tarnel::tool
