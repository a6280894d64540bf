/*
 * Builds, opens, clones and exports tarnels over either a memory store or a file store. The
 * creation paths start from a header-only image; the path-based ones then open that image through
 * the same routine as an existing file. Clones come in two strengths: a full copy with the entry
 * table and pending work, and a reader with little more than the key, the commit state and a page
 * cache. The export functions work on storage alone, so pages that are only staged are not part of
 * what they return.
 */
#include "tarnel_api/tarnel/tarnel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include "tarnel_api/file_format/header.h"
#include "tarnel_api/keys/content_key.h"

// Every constructor taking a raw content key refuses one shorter than 16 bytes before it does
// anything else: such a key (an empty one above all) would make the page keys guessable.

namespace tarnel::engine {

namespace {

// Ends the process; it serves callers that have no error value to return.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "tarnel: %s\n", message);
  std::abort();
}

std::vector<uint8_t> empty_header_image(const TarnelId& id) {
  std::vector<uint8_t> header(file_format::kFileHeaderSize, 0);
  file_format::write_header(header, {id, 0, 0, 0, 0});
  return header;
}

}  // namespace

// Only fills members from the arguments and the options; nothing is read from storage here.
TarnelCore::TarnelCore(StorageBackend storage, page_api::SecureVec content_key, TarnelId id,
                       const TarnelOptions& options)
    : storage_(std::move(storage)),
      content_key_(std::move(content_key)),
      page_cache_(options.cache()),
      tarnel_id_(id),
      worker_policy_(options.workers()),
      workload_profile_(options.workload) {}

// Rebuilt from the live members, not kept from construction, so a clone made with options() gets
// the settings in force now.
TarnelOptions TarnelCore::options() const noexcept {
  TarnelOptions o;
  o.cache_mode = page_cache_.mode().kind;
  o.cache_bytes = page_cache_.mode().bytes;
  o.worker_policy = worker_policy_.kind;
  o.worker_threads = worker_policy_.threads;
  o.workload = workload_profile_;
  return o;
}

PageCacheStats TarnelCore::page_cache_stats() const noexcept {
  return PageCacheStats{page_cache_.capacity(), page_cache_.used(), page_cache_.entries(),
                        page_cache_.hits(), page_cache_.misses()};
}

// The copies that can fail, of the content key, the page cache and the owner key, are made before
// the clone is built, so an error returns with no half-filled object. A field added to the class
// must be copied here by hand or it silently keeps its constructed value in the clone.
Result<TarnelCore> TarnelCore::try_clone_core() const {
  auto key = content_key_.try_clone();
  if (!key) return std::unexpected(Error(key.error()));
  auto cache = page_cache_.try_clone();
  if (!cache) return std::unexpected(cache.error());
  std::optional<OwnerSigningKeyPair> owner;
  if (owner_signing_key_) {
    auto copy = owner_signing_key_->try_clone();
    if (!copy) return std::unexpected(copy.error());
    owner = std::move(*copy);
  }
  // The constructor makes a fresh cache from the options; the line after it puts the cloned cache
  // in its place.
  TarnelCore clone(storage_, std::move(*key), tarnel_id_, options());
  clone.page_cache_ = std::move(*cache);
  clone.commit_ = commit_;
  clone.owner_signing_key_ = std::move(owner);
  clone.key_slots_ = key_slots_;
  clone.ns_ = ns_;
  clone.forms_ = forms_;
  clone.variables_ = variables_;
  clone.space_ = space_;
  clone.pending_ = pending_;
  clone.key_directory_dirty_ = key_directory_dirty_;
  clone.contact_opened_ = contact_opened_;
  clone.storage_read_only_ = storage_read_only_;
  clone.failed_write_ = failed_write_;
  clone.durable_header_ = durable_header_;
  // The decoded-frame cache and the import statistics start empty in every clone.
  return clone;
}

// Carries a copy of the page cache along, so unlike try_clone_page_reader it has no need to refuse
// while pages are staged.
Result<TarnelCore> TarnelCore::try_clone_reader() const {
  auto cache = page_cache_.try_clone();
  if (!cache) return std::unexpected(cache.error());
  return clone_reader_with(std::move(*cache));
}

Result<TarnelCore> TarnelCore::try_clone_page_reader() const {
  // The clone gets a disabled cache and can read only from storage. Pages held unwritten in this
  // object's cache would be out of its reach, so the request is refused instead.
  if (page_cache_.holds_unwritten_pages()) {
    return std::unexpected(Error::invalid_input("staged pages are not in storage yet"));
  }
  return clone_reader_with(storage::PageCache(storage::CacheMode::disabled()));
}

// Copies what reading pages takes: storage, key, id, commit state and the status flags. The entry
// table, pending content, key slots and owner key stay as constructed, so symlink_target_for_entry
// on such a clone finds links already written to a page, not pending ones.
Result<TarnelCore> TarnelCore::clone_reader_with(storage::PageCache cache) const {
  auto key = content_key_.try_clone();
  if (!key) return std::unexpected(Error(key.error()));
  TarnelCore clone(storage_, std::move(*key), tarnel_id_, options());
  clone.page_cache_ = std::move(cache);
  clone.commit_ = commit_;
  clone.contact_opened_ = contact_opened_;
  clone.storage_read_only_ = storage_read_only_;
  clone.failed_write_ = failed_write_;
  return clone;
}

// The same header image seeds the memory store and is noted as the durable header, so the two
// agree from the start. No owner signing key is set here; try_create_with_options adds it.
Tarnel Tarnel::create_with_secret_key_and_options(page_api::SecureVec content_key, TarnelId id,
                                                  const TarnelOptions& options) {
  std::vector<uint8_t> header = empty_header_image(id);
  Tarnel t(StorageBackend(storage::MemoryStore(header)), std::move(content_key), id, options);
  t.durable_header_.note(header);
  return t;
}

// The key length is checked before random bytes are drawn or secure memory is taken. The caller's
// key is copied, so its span need not outlive the call.
Result<Tarnel> Tarnel::try_create_with_options(std::span<const uint8_t> content_key,
                                               const TarnelOptions& options) {
  if (auto ok = keys::check_content_key_length(content_key.size()); !ok) {
    return std::unexpected(ok.error());
  }
  auto id = TarnelId::new_random();
  if (!id) return std::unexpected(Error::io("system random source failed"));
  auto key = page_api::SecureVec::try_from_slice(content_key);
  if (!key) {
    return std::unexpected(Error::security_limit("secure allocation failed while creating tarnel"));
  }
  Tarnel t = create_with_secret_key_and_options(std::move(*key), *id, options);
  auto owner = OwnerSigningKeyPair::generate();
  if (!owner) return std::unexpected(Error::io("system random source failed"));
  t.owner_signing_key_ = std::move(*owner);
  return t;
}

// Turns every error of try_create_with_options, a short key included, into an abort. Callers that
// want to handle failure use that function directly.
Tarnel Tarnel::create_with_options(std::span<const uint8_t> content_key,
                                   const TarnelOptions& options) {
  auto t = try_create_with_options(content_key, options);
  if (!t) fatal(t.error().text().c_str());
  return std::move(*t);
}

// Takes over the bytes as the memory store and copies the key into secure memory.
Result<Tarnel> Tarnel::open_bytes_with_key_options(std::vector<uint8_t> bytes,
                                                   std::span<const uint8_t> content_key,
                                                   const TarnelOptions& options) {
  if (auto ok = keys::check_content_key_length(content_key.size()); !ok) {
    return std::unexpected(ok.error());
  }
  auto key = page_api::SecureVec::try_from_slice(content_key);
  if (!key) return std::unexpected(Error(key.error()));
  auto t = open_storage_with_secret_key(StorageBackend(storage::MemoryStore(std::move(bytes))),
                                        std::move(*key), options);
  if (!t) return t;
  // The owner signing key is generated anew for this handle and set only after the open has
  // succeeded.
  auto owner = OwnerSigningKeyPair::generate();
  if (!owner) fatal("system random source failed");
  t->owner_signing_key_ = std::move(*owner);
  return t;
}

// The key length is checked before the path is touched, so a short key is reported even when the
// file does not exist.
Result<Tarnel> Tarnel::open_path_with_secret_key_options(const std::string& path,
                                                         page_api::SecureVec content_key,
                                                         const TarnelOptions& options) {
  if (auto ok = keys::check_content_key_length(content_key.len()); !ok) {
    return std::unexpected(ok.error());
  }
  auto store = StorageBackend::file(path);
  if (!store) return std::unexpected(store.error());
  return open_storage(std::move(*store), std::move(content_key), options, true);
}

// Differs from the function above in getting its store from file_for_write and in the open routine
// it hands that store to.
Result<Tarnel> Tarnel::open_path_with_secret_key_options_for_write(const std::string& path,
                                                                   page_api::SecureVec content_key,
                                                                   const TarnelOptions& options) {
  if (auto ok = keys::check_content_key_length(content_key.len()); !ok) {
    return std::unexpected(ok.error());
  }
  auto store = StorageBackend::file_for_write(path);
  if (!store) return std::unexpected(store.error());
  return open_storage_with_secret_key(std::move(*store), std::move(content_key), options);
}

namespace {

// Shared by the three creation functions below. The key is checked before the file is created, so
// a key that is too short leaves nothing on disk.
Result<Tarnel> create_path(const std::string& path, page_api::SecureVec content_key, TarnelId id,
                           const TarnelOptions& options, bool take_lock, bool publish) {
  if (auto ok = keys::check_content_key_length(content_key.len()); !ok) {
    return std::unexpected(ok.error());
  }
  // With publish false the new file stays unpublished until publish_created_file is called, which
  // in turn needs a first commit.
  auto store =
      publish ? storage::FileStore::create(path, empty_header_image(id), take_lock)
              : storage::FileStore::create_unpublished(path, empty_header_image(id), take_lock);
  if (!store) return std::unexpected(store.error());
  return Tarnel::open_storage_with_secret_key(StorageBackend(std::move(*store)),
                                              std::move(content_key), options);
}

}  // namespace

// Takes the lock and publishes the file at once.
Result<Tarnel> Tarnel::create_path_with_secret_key_and_options(const std::string& path,
                                                               page_api::SecureVec content_key,
                                                               TarnelId id,
                                                               const TarnelOptions& options) {
  return create_path(path, std::move(content_key), id, options, true, true);
}

Result<Tarnel> Tarnel::create_path_with_secret_key_and_options_unlocked(
    const std::string& path, page_api::SecureVec content_key, TarnelId id,
    const TarnelOptions& options) {
  return create_path(path, std::move(content_key), id, options, false, true);
}

// The caller chooses the lock and must call publish_created_file after the first commit.
Result<Tarnel> Tarnel::create_path_unpublished(const std::string& path,
                                               page_api::SecureVec content_key, TarnelId id,
                                               const TarnelOptions& options, bool take_lock) {
  return create_path(path, std::move(content_key), id, options, take_lock, false);
}

Status Tarnel::publish_created_file() {
  // Before its first commit the file holds no slot that opens it.
  if (creation_uncommitted_) {
    return std::unexpected(Error::invalid_input("the new tarnel has nothing committed yet"));
  }
  // Only a file store has anything to publish; for other storage the call succeeds without doing
  // anything.
  auto* file = std::get_if<storage::FileStore>(&storage_.variant());
  if (file == nullptr) return {};
  return file->publish();
}

Result<Tarnel> Tarnel::try_clone() const {
  // Nor may a clone of a creation yet to commit: it would have neither the first slot nor the
  // refusal to publish before a commit.
  if (creation_uncommitted_) {
    return std::unexpected(Error::invalid_input("the new tarnel has nothing committed yet"));
  }
  auto core = try_clone_core();
  if (!core) return std::unexpected(core.error());
  return Tarnel(std::move(*core));
}

// Callable only on an rvalue, because the tarnel is moved into the read-only wrapper and must not
// be used afterwards.
ReadOnlyTarnel Tarnel::into_read_only() && {
  return ReadOnlyTarnel(std::move(*this));
}

Result<ReadOnlyTarnel> ReadOnlyTarnel::try_clone() const {
  auto core = try_clone_core();
  if (!core) return std::unexpected(core.error());
  return ReadOnlyTarnel(std::move(*core));
}

// Holds the whole image in one new vector, next to the original when storage is in memory. For
// large images write_stored_image_to_new_file needs only one piece at a time.
Result<std::vector<uint8_t>> Tarnel::try_to_bytes() const {
  auto len = storage_.len();
  if (!len) return std::unexpected(len.error());
  return storage_.read_at(0, *len);
}

// A hint that may go unheeded: storage other than memory, a size above max_size and a failed
// allocation all leave things as they were.
void TarnelCore::reserve_memory_storage(uint64_t bytes) noexcept {
  auto* memory = std::get_if<storage::MemoryStore>(&storage_.variant());
  // The max_size test also keeps the cast to size_t from cutting off high bits.
  if (memory == nullptr || bytes > memory->bytes().max_size()) return;
  try {
    memory->bytes().reserve(static_cast<size_t>(bytes));
  } catch (const std::exception&) {
    // Growing by doubling still works, only with a larger peak.
  }
}

// Gives the size a buffer needs for read_stored_image to fetch the whole image.
Result<uint64_t> Tarnel::stored_length() const {
  return storage_.len();
}

Status Tarnel::write_stored_image_to_new_file(const std::string& path) const {
  // A piece at a time, so that an image held in memory is never held twice.
  constexpr uint64_t kPiece = uint64_t{8} << 20;
  auto len = storage_.len();
  if (!len) return std::unexpected(len.error());
  // The file starts empty and unpublished, so an error on the way returns before the publish at
  // the end.
  auto file = storage::FileStore::create_unpublished(path, {}, true);
  if (!file) return std::unexpected(file.error());
  // The buffer is no larger than the image, so a small image takes no 8 MiB allocation. For an
  // empty image it has size zero, and the loop below is not entered.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min(kPiece, *len)));
  for (uint64_t at = 0; at < *len; at += piece.size()) {
    // The last piece is cut to what is left: a 20 MiB image goes out as 8, 8 and 4 MiB.
    const auto n = static_cast<size_t>(std::min<uint64_t>(piece.size(), *len - at));
    if (auto r = storage_.read_at_into(at, std::span(piece).first(n)); !r) return r;
    if (auto r = file->append(std::span(piece).first(n)); !r) return std::unexpected(r.error());
  }
  return file->publish();
}

// The size of out sets how much is read, counted from the start of storage.
Status Tarnel::read_stored_image(std::span<uint8_t> out) const {
  return storage_.read_at_into(0, out);
}

}  // namespace tarnel::engine
