#include "tarnel_api/tarnel/tarnel.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "page_api/secure_string.h"
#include "platform/files.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/keys/content_key.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/tarnel/unlock.h"

namespace tarnel::engine {

namespace {

// The name under which the vault keeps the owner key of its own tarnels.
constexpr std::string_view kVaultOwnerName = "default";

// An independent pair rebuilt from the given pair's private key record.
Result<OwnerSigningKeyPair> copy_signing_key(const OwnerSigningKeyPair& pair) {
  auto record = pair.private_key_record();
  if (!record) return std::unexpected(record.error());
  return OwnerSigningKeyPair::from_private_key_record(std::move(*record));
}

Status check_raw_key(TarnelOpen& how) {
  if (const auto* key = how.as_key()) return keys::check_content_key_length(key->len());
  return {};
}

}  // namespace

Result<Tarnel> Tarnel::open_file_opened(const std::string& path, TarnelOpen how) {
  if (auto r = check_raw_key(how); !r) return std::unexpected(r.error());
  if (auto* key = how.as_key()) {
    return open_path_with_secret_key_options(path, std::move(*key), TarnelOptions{});
  }
  auto opened = how.as_password() != nullptr ? open_path_with_password(path, *how.as_password())
                                             : open_path_with_contact(path, *how.as_contact());
  if (!opened) return std::unexpected(opened.error());
  auto t = open_path_with_secret_key_options(path, std::move(opened->key), TarnelOptions{});
  if (!t) return t;
  if (opened->read_only) t->contact_opened_ = true;
  return t;
}

Result<ReadOnlyTarnel> Tarnel::open(const std::string& path, TarnelOpen how) {
  auto t = open_file_opened(path, std::move(how));
  if (!t) return std::unexpected(t.error());
  return std::move(*t).into_read_only();
}

Result<Tarnel> Tarnel::open_with_password(std::vector<uint8_t> image,
                                          const page_api::SecureString& password) {
  auto opened = open_bytes_with_password(image, password);
  if (!opened) return std::unexpected(opened.error());
  auto t = open_storage_with_secret_key(StorageBackend(storage::MemoryStore(std::move(image))),
                                        std::move(opened->key), TarnelOptions{});
  if (t && opened->read_only) t->contact_opened_ = true;
  return t;
}

Result<Tarnel> Tarnel::open_with_contact(std::vector<uint8_t> image,
                                         const keys::ContactKeyPair& pair) {
  auto opened = open_bytes_with_contact(image, pair);
  if (!opened) return std::unexpected(opened.error());
  auto t = open_storage_with_secret_key(StorageBackend(storage::MemoryStore(std::move(image))),
                                        std::move(opened->key), TarnelOptions{});
  if (t) t->contact_opened_ = true;
  return t;
}

Result<Tarnel> Tarnel::open_file_opened_for_write(const std::string& path, TarnelOpen how) {
  if (auto r = check_raw_key(how); !r) return std::unexpected(r.error());
  // The lock first, so that the unlock and the open see a file no other writer changes.
  auto storage = StorageBackend::file_for_write(path);
  if (!storage) return std::unexpected(storage.error());
  if (auto* key = how.as_key()) {
    return open_storage_with_secret_key(std::move(*storage), std::move(*key), TarnelOptions{});
  }
  // Unlocked from the locked file itself, page by page: a copy of the whole file in memory
  // would make opening cost as much as the file is large, and fail on one larger than memory.
  auto opened = how.as_password() != nullptr
                    ? unlock_storage_with_password(*storage, *how.as_password())
                    : unlock_storage_with_contact(*storage, *how.as_contact());
  if (!opened) return std::unexpected(opened.error());
  auto t =
      open_storage_with_secret_key(std::move(*storage), std::move(opened->key), TarnelOptions{});
  if (t && opened->read_only) t->contact_opened_ = true;
  return t;
}

Result<Tarnel> Tarnel::open_for_write(const std::string& path, TarnelOpen how,
                                      const OwnerSigningKeyPair& signing_key) {
  auto t = open_file_opened_for_write(path, std::move(how));
  if (!t) return t;
  auto copy = copy_signing_key(signing_key);
  if (!copy) return std::unexpected(copy.error());
  t->install_owner_signing_key(std::move(*copy));
  return t;
}

Result<Tarnel> OpenedContentKey::open_path_for_write(const std::string& path,
                                                     const OwnerSigningKeyPair& signing_key) && {
  if (auto r = keys::check_content_key_length(key.len()); !r) return std::unexpected(r.error());
  auto t =
      Tarnel::open_path_with_secret_key_options_for_write(path, std::move(key), TarnelOptions{});
  if (!t) return t;
  if (read_only || t->contact_opened()) {
    return std::unexpected(Error::invalid_operation("tarnel was opened read-only"));
  }
  auto copy = copy_signing_key(signing_key);
  if (!copy) return std::unexpected(copy.error());
  t->install_owner_signing_key(std::move(*copy));
  return t;
}

Result<Tarnel> Tarnel::open_for_write_with_signing_key_assuming_locked(
    const std::string& path, TarnelOpen how, const OwnerSigningKeyLoader& loader) {
  // Opened for reading and writing without a lock of its own: the vault's lock on this path
  // is the same lock and keeps other writers out.
  if (auto r = check_raw_key(how); !r) return std::unexpected(r.error());
  std::optional<OpenedContentKey> opened;
  if (how.as_key() == nullptr) {
    auto unlocked = how.as_password() != nullptr ? open_path_with_password(path, *how.as_password())
                                                 : open_path_with_contact(path, *how.as_contact());
    if (!unlocked) return std::unexpected(unlocked.error());
    opened = std::move(*unlocked);
  }
  auto store = storage::FileStore::open(path);
  if (!store) return std::unexpected(store.error());
  auto t = open_storage_with_secret_key(StorageBackend(std::move(*store)),
                                        opened ? std::move(opened->key) : std::move(*how.as_key()),
                                        TarnelOptions{});
  if (!t) return t;
  if (opened && opened->read_only) t->contact_opened_ = true;
  // The loader only reads, through a const view of the handle itself: the variables it loads
  // on the way stay loaded for the handle's later use.
  const TarnelCore& view = *t;
  auto owner = loader(view, kVaultOwnerName);
  if (!owner) {
    if (owner.error().kind() != model::ErrorKind::NotFound) {
      return std::unexpected(owner.error());
    }
    owner = OwnerSigningKeyPair::generate();
    if (!owner) return std::unexpected(owner.error());
  }
  t->install_owner_signing_key(std::move(*owner));
  return t;
}

namespace {

// Whether the store's path names another file than the one it has open, as after a container
// was replaced by rename. Only for a store without a lock of its own: one that holds the lock
// is replaced by nobody else.
Result<bool> replaced_at_path(const StorageBackend& storage) {
  const auto* file = std::get_if<storage::FileStore>(&storage.variant());
  if (file == nullptr || file->holds_lock()) return false;
  auto open = platform::file_info(file->descriptor());
  if (!open) return std::unexpected(Error::io(storage::os_error_text(open.error())));
  auto named = platform::entry_info(platform::kCurrentDirectory, file->path().c_str(), true);
  // Nothing at the path (a container not yet put in place): there is no other file to take.
  if (!named && named.error() == ENOENT) return false;
  if (!named) return std::unexpected(Error::io(storage::os_error_text(named.error())));
  return named->device != open->device || named->inode != open->inode;
}

}  // namespace

Result<bool> Tarnel::committed_elsewhere() const {
  auto replaced = replaced_at_path(storage_);
  if (!replaced) return std::unexpected(replaced.error());
  if (*replaced) return true;
  auto same = durable_header_.matches(storage_);
  if (!same) return std::unexpected(same.error());
  return !*same;
}

Result<Tarnel> Tarnel::reopen() const {
  // A creation yet to commit has nothing durable to go back to, and its first slot is this
  // handle's alone: the fresh handle would commit and publish a tarnel no password opens.
  if (creation_uncommitted_) {
    return std::unexpected(Error::invalid_input("the new tarnel has nothing committed yet"));
  }
  auto key = content_key_.try_clone();
  if (!key) return std::unexpected(Error(key.error()));
  std::optional<OwnerSigningKeyPair> owner;
  if (owner_signing_key_) {
    auto copy = owner_signing_key_->try_clone();
    if (!copy) return std::unexpected(copy.error());
    owner = std::move(*copy);
  }
  auto replaced = replaced_at_path(storage_);
  if (!replaced) return std::unexpected(replaced.error());
  StorageBackend storage = storage_;
  if (*replaced) {
    // The file now at the path, with the same content key: a container replaced by another
    // process (a restore, a password change) keeps its key.
    const auto& file = std::get<storage::FileStore>(storage_.variant());
    auto store = storage_read_only_ ? storage::FileStore::open_read_only(file.path())
                                    : storage::FileStore::open(file.path());
    if (!store) return std::unexpected(store.error());
    storage = StorageBackend(std::move(*store));
  }
  auto t = open_storage(std::move(storage), std::move(*key), options(), storage_read_only_);
  if (!t) {
    // Not damage: another file (a new vault, another tarnel) now has the name, under a key
    // this handle does not hold.
    if (*replaced) {
      const auto& file = std::get<storage::FileStore>(storage_.variant());
      return std::unexpected(Error::invalid_operation(
          file.path() +
          " was replaced by another process with a file this handle's key does "
          "not open; open it again"));
    }
    return t;
  }
  t->owner_signing_key_ = std::move(owner);
  t->contact_opened_ = contact_opened_;
  t->worker_policy_ = worker_policy_;
  t->workload_profile_ = workload_profile_;
  return t;
}

Status Tarnel::discard_staged_changes() {
  auto fresh = reopen();
  if (!fresh) return std::unexpected(fresh.error());
  *this = std::move(*fresh);
  return {};
}

Result<page_api::SecureVec> Tarnel::try_clone_content_key() const {
  auto key = content_key_.try_clone();
  if (!key) return std::unexpected(Error(key.error()));
  return std::move(*key);
}

Result<TarnelId> Tarnel::read_tarnel_id(const std::string& path) {
  // Only reads: a file the caller may not write (0400, a read-only mount) still gives its id.
  auto store = storage::FileStore::open_read_only(path);
  if (!store) return std::unexpected(store.error());
  auto bytes = store->read_at(0, file_format::kFileHeaderSize);
  if (!bytes) return std::unexpected(bytes.error());
  auto header = file_format::read_header(*bytes);
  if (!header) return std::unexpected(header.error());
  return header->id;
}

}  // namespace tarnel::engine
