// Compaction: the handle's whole current content written into a fresh container with the same
// identity in one commit, which then takes the old container's place.
#include "tarnel_api/tarnel/compaction.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <variant>

#include "crypto/unicode.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/model/security.h"
#include "tarnel_api/storage/file_lock.h"
#include "tarnel_api/tarnel/add_file.h"
#include "tarnel_api/tarnel/entry_content.h"
#include "tarnel_api/tarnel/file_page_writer.h"

namespace tarnel::engine {

namespace {

constexpr const char* kChunkOffsetMismatch = "tarnel file chunk offset mismatch during compaction";
constexpr const char* kLengthMismatch = "tarnel file length mismatch during compaction";
// The name a temporary file takes when the tarnel path has no usable one.
constexpr const char* kFallbackName = "tarnel";
constexpr uint32_t kModeBits = 07777;
// Copied content staged in the fresh container is written out once this much has gathered:
// nothing refers to it before the commit, and memory stays bounded whatever the tarnel's size.
constexpr uint64_t kCompactionFlushBytes = 32ull * 1024 * 1024;

// The directory that holds path: "." for a bare name, "/" for a name in the root.
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::vector<uint8_t> empty_header_image(const TarnelId& id) {
  std::vector<uint8_t> header(file_format::kFileHeaderSize, 0);
  file_format::write_header(header, {id, 0, 0, 0, 0});
  return header;
}

// Reads one file entry of the source back in file order: the chunks' bytes one chunk at a
// time, or the bytes of a small file still waiting in the handle. Gaps, overlaps and a wrong
// total are errors: a compacted file must be the same file, not a repaired one.
class FileEntryReader final : public TarnelCore::ByteSource {
 public:
  static Result<FileEntryReader> make(const TarnelCore& source, const TocEntry& entry,
                                      const PendingFileChunk* pending) {
    FileEntryReader reader(source, entry);
    if (pending != nullptr) {
      if (pending->data == nullptr || pending->data->size() != entry.size) {
        return std::unexpected(Error::corrupt_record());
      }
      reader.pending_ = pending->data;
      reader.view_ = pending->data->span();
      return reader;
    }
    if (entry.chunks.empty()) return std::unexpected(Error::corrupt_record());
    reader.chunks_ = chunks_by_offset(entry);
    return reader;
  }

  Result<size_t> read(std::span<uint8_t> out) override {
    while (true) {
      if (position_ < view_.size()) {
        const size_t n = std::min(out.size(), view_.size() - position_);
        std::copy_n(view_.begin() + static_cast<std::ptrdiff_t>(position_), n, out.begin());
        position_ += n;
        delivered_ = files::saturating_add(delivered_, n);
        return n;
      }
      if (next_chunk_ == chunks_.size()) {
        if (delivered_ == entry_->size) return size_t{0};
        return std::unexpected(Error::io(kLengthMismatch));
      }
      const toc::FileChunk& chunk = *chunks_[next_chunk_];
      if (chunk.file_offset != delivered_) return std::unexpected(Error::io(kChunkOffsetMismatch));
      auto bytes = source_->read_file_chunk_compression_frame(entry_->size, chunk);
      if (!bytes) return std::unexpected(Error::io(bytes.error().message()));
      buffer_ = std::move(*bytes);
      view_ = buffer_.span();
      position_ = 0;
      ++next_chunk_;
    }
  }

 private:
  FileEntryReader(const TarnelCore& source, const TocEntry& entry)
      : source_(&source), entry_(&entry) {}

  const TarnelCore* source_;
  const TocEntry* entry_;
  std::vector<const toc::FileChunk*> chunks_;  // into *entry_, by file offset
  std::shared_ptr<const PendingBytes> pending_;
  page_api::ZeroizingBuffer buffer_;
  std::span<const uint8_t> view_;
  size_t position_ = 0;
  size_t next_chunk_ = 0;
  uint64_t delivered_ = 0;
};

Error os_error(const std::string& what, const std::string& subject, int err) {
  return Error::io(what + " " + subject + ": " + storage::os_error_text(err));
}

Status rename_compacted(const std::string& temp_path, const std::string& path) {
  if (const int err = platform::replace_file(platform::kCurrentDirectory, temp_path.c_str(),
                                             platform::kCurrentDirectory, path.c_str());
      err != 0) {
    return std::unexpected(os_error("replace compacted tarnel", path, err));
  }
  return {};
}

Status sync_directory_of(const std::string& path) {
  const std::string dir = directory_of(path);
  auto fd = platform::open_directory(platform::kCurrentDirectory, dir.c_str(), true);
  if (!fd) return std::unexpected(os_error("open", dir, fd.error()));
  if (const int err = platform::sync_directory(fd->get()); err != 0) {
    return std::unexpected(os_error("sync", dir, err));
  }
  return {};
}

// Removes a file of the compaction's own, when it is there.
void remove_path(const std::string& path) {
  (void)platform::remove_file(platform::kCurrentDirectory, path.c_str());
}

// Removes what a failed compaction left of its temporary file: the file and its lock file.
void remove_temporary(const std::string& temp_path) {
  remove_path(temp_path);
  remove_path(storage::file_lock::lock_path_for(temp_path));
  (void)storage::sync_parent_directory(temp_path);
}

}  // namespace

std::string compact_temp_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !crypto::is_valid_utf8(name)) {
    name = kFallbackName;
  }
  return dir + "." + name + ".compact-" + std::to_string(platform::process_id());
}

Status Tarnel::compact() {
  return compact_with_store_wrapper(nullptr);
}

Status Tarnel::compact_with_store_wrapper(const CompactionStoreWrapper* wrap) {
  // A handle that may not commit may not rewrite its container either.
  if (auto may = check_may_write_container(); !may) return may;
  // The fresh container replaces the file at the path: one not yet put there has none.
  if (const auto* file = std::get_if<storage::FileStore>(&storage_.variant());
      file != nullptr && file->unpublished()) {
    return std::unexpected(Error::invalid_input("the new tarnel is not in place yet"));
  }
  if (auto settled = settle_first_slot(); !settled) return settled;

  std::vector<TocEntry> entries;
  entries.reserve(ns_.entries.size());
  for (const auto& [path, entry] : ns_.entries) {
    if (!entry.tombstone) entries.push_back(entry);
  }
  if (auto r = ensure_variables_loaded(); !r) return r;
  auto forms = forms_.clone_all(*this);
  if (!forms) return std::unexpected(forms.error());
  CompactedState state{*variables_.map(), std::move(*forms)};

  TarnelOptions options;
  options.workload = workload_profile_;

  auto* file = std::get_if<storage::FileStore>(&storage_.variant());
  if (file == nullptr) {
    auto key = content_key_.try_clone();
    if (!key) return std::unexpected(Error::security_limit(Error(key.error()).text()));
    auto owner = require_owner_signing_key();
    if (!owner) return std::unexpected(owner.error());
    auto owner_copy = (*owner)->try_clone();
    if (!owner_copy) return std::unexpected(owner_copy.error());
    Tarnel fresh = create_with_secret_key_and_options(std::move(*key), tarnel_id_, options);
    if (wrap != nullptr) fresh.storage_ = wrap->wrap(std::move(fresh.storage_));
    fresh.install_owner_signing_key(std::move(*owner_copy));
    if (auto r =
            CompactionCopy::populate_compacted(*this, fresh, std::move(entries), std::move(state));
        !r) {
      return r;
    }
    if (auto r = fresh.commit(); !r) return r;
    *this = std::move(fresh);
    return {};
  }

  const std::string path = file->path();
  const std::string temp = compact_temp_path(path);
  // Leftovers of compactions and creations that were killed midway (each a whole encrypted
  // copy) go now, under the lock this handle holds; one of the same name must not block this
  // compaction either.
  storage::remove_abandoned_temporaries(path);
  remove_path(temp);
  auto owner = require_owner_signing_key();
  if (!owner) return std::unexpected(owner.error());
  auto fresh_owner = (*owner)->try_clone();
  if (!fresh_owner) return std::unexpected(fresh_owner.error());
  auto kept_owner = (*owner)->try_clone();
  if (!kept_owner) return std::unexpected(kept_owner.error());
  auto fresh_key = content_key_.try_clone();
  if (!fresh_key) return std::unexpected(Error::security_limit(Error(fresh_key.error()).text()));
  auto reopen_key = content_key_.try_clone();
  if (!reopen_key) return std::unexpected(Error::security_limit(Error(reopen_key.error()).text()));
  auto st = platform::file_info(file->descriptor());
  if (!st) return std::unexpected(os_error("metadata", path, st.error()));

  auto created = storage::FileStore::create_exclusive(temp, empty_header_image(tarnel_id_), true);
  if (!created) {
    // The lock file is ours unless another holder kept us from taking it.
    if (created.error().kind() != model::ErrorKind::LockUnavailable) {
      remove_path(storage::file_lock::lock_path_for(temp));
    }
    return std::unexpected(created.error());
  }
  // The compacted file is readable by exactly whom the old one was.
  if (const int err = platform::set_mode(created->descriptor(), st->mode & kModeBits); err != 0) {
    { storage::FileStore closing = std::move(*created); }
    remove_temporary(temp);
    return std::unexpected(os_error("chmod", temp, err));
  }
  StorageBackend fresh_store(std::move(*created));
  if (wrap != nullptr) fresh_store = wrap->wrap(std::move(fresh_store));

  // The fresh handle lives only in here: leaving the block closes the temporary file and
  // releases its lock.
  auto built = [&]() -> Status {
    auto fresh =
        open_storage_with_secret_key(std::move(fresh_store), std::move(*fresh_key), options);
    if (!fresh) return std::unexpected(fresh.error());
    fresh->install_owner_signing_key(std::move(*fresh_owner));
    if (auto r =
            CompactionCopy::populate_compacted(*this, *fresh, std::move(entries), std::move(state));
        !r) {
      return r;
    }
    if (auto r = fresh->commit(); !r) return r;
    // The mode set above is metadata the commit's sync may not have covered on every file
    // system; one more sync makes the file whole before it is renamed into place.
    if (auto r = fresh->storage_.sync(); !r) return r;
    // Nobody but this compaction ever locks the temporary path: its lock file goes while the
    // lock is still held, so that no other holder can be cut off.
    remove_path(storage::file_lock::lock_path_for(temp));
    return {};
  }();
  if (!built) {
    remove_temporary(temp);
    return built;
  }
  if (auto r = rename_compacted(temp, path); !r) {
    remove_temporary(temp);
    return r;
  }

  // From here on the file at the path is the compacted one: a failure leaves the handle bound to
  // the old, replaced file, which it must never commit to again.
  auto fail_after_swap = [&](Error e) -> Status {
    note_failed_write(e.message());
    return std::unexpected(std::move(e));
  };
  // Memory running out is such a failure too.
  try {
    if (auto r = sync_directory_of(path); !r) return fail_after_swap(r.error());
    // Opened without a lock of its own: the lock the handle holds on the path carries over.
    auto reopened_file = storage::FileStore::open(path);
    if (!reopened_file) return fail_after_swap(reopened_file.error());
    const int reopened_fd = reopened_file->descriptor();
    auto reopened = open_storage_with_secret_key(StorageBackend(std::move(*reopened_file)),
                                                 std::move(*reopen_key), options);
    if (!reopened) return fail_after_swap(reopened.error());
    // The compacted file moves under the descriptor of the handle's own store, which keeps
    // the tarnel lock: the lock is held throughout, and the replaced file is closed at once.
    if (const int err = platform::replace_descriptor(reopened_fd, file->descriptor()); err != 0) {
      return fail_after_swap(os_error("replace compacted tarnel", path, err));
    }
    reopened->storage_ = storage_;
    reopened->install_owner_signing_key(std::move(*kept_owner));
    *this = std::move(*reopened);
  } catch (const std::bad_alloc&) {
    try {
      note_failed_write(Error::out_of_memory().text());
    } catch (const std::bad_alloc&) {
      // Without its text: the handle refuses all the same.
      failed_write_.emplace();
      if (auto* kept = std::get_if<storage::FileStore>(&storage_.variant())) {
        kept->keep_on_close();
      }
    }
    throw;
  }
  note_committed_end();
  return {};
}

Status CompactionCopy::populate_compacted(const Tarnel& source, Tarnel& target,
                                          std::vector<TocEntry> entries, CompactedState state) {
  target.key_slots_ = source.key_slots_;
  target.commit_.key_directory_generation = source.commit_.key_directory_generation;
  // A tarnel without slots gets no key directory.
  target.key_directory_dirty_ = !target.key_slots_.empty();
  return populate_compacted_content(source, target, std::move(entries), std::move(state));
}

Status CompactionCopy::populate_compacted_content(const Tarnel& source, Tarnel& target,
                                                  std::vector<TocEntry> entries,
                                                  CompactedState state) {
  // Variables and forms are taken over as they are; the commit writes (and checks) them.
  target.variables_.replace_all(std::move(state.variables));
  std::vector<TarnelPath> record_paths;
  record_paths.reserve(state.forms.records.size());
  for (const auto& [path, record] : state.forms.records)
    record_paths.push_back(path);
  target.forms_.replace_all(std::move(state.forms));

  for (const TocEntry& entry : entries) {
    if (entry.kind != toc::TocEntryKind::Directory) continue;
    if (auto r = target.create_dir(entry.path, true); !r) return r;
    if (auto r = target.set_permissions(entry.path, entry.mode); !r) return r;
  }

  uint64_t unflushed = 0;
  std::vector<uint64_t> written_pages;
  std::vector<TarnelPath> waiting;  // small files copied since the last flush
  auto written = [&](const TarnelPath& path) {
    const TocEntry& entry = target.ns_.entries.at(path);
    for (const auto& chunk : entry.chunks) {
      for (const auto& segment : chunk.segments)
        written_pages.push_back(segment.page_offset);
    }
  };
  for (const TocEntry& entry : entries) {
    if (entry.kind == toc::TocEntryKind::Directory) continue;
    if (entry.kind == toc::TocEntryKind::Symlink) {
      auto found = source.ns_.entries.find(entry.path);
      if (found == source.ns_.entries.end() || found->second.tombstone ||
          found->second.kind != toc::TocEntryKind::Symlink) {
        return std::unexpected(Error::not_found(entry.path.text()));
      }
      auto link_target = source.symlink_target_for_entry(found->second);
      if (!link_target) return std::unexpected(link_target.error());
      if (auto r = target.create_parent_dirs_for(entry.path); !r) return r;
      if (auto r = target.add_symlink(entry.path, *link_target, false); !r) return r;
      // A link keeps the mode it was given, as files and directories do.
      if (auto r = target.set_permissions(entry.path, entry.mode); !r) return r;
      continue;
    }
    auto pending = source.pending_.small_files.find(entry.path);
    auto reader = FileEntryReader::make(
        source, entry, pending == source.pending_.small_files.end() ? nullptr : &pending->second);
    if (!reader) return std::unexpected(reader.error());
    if (auto r = target.create_parent_dirs_for(entry.path); !r) return r;
    if (auto r = add_compacted_file(target, entry, *reader); !r) return r;
    const TarnelPath path = *entry.path.file_path();
    if (target.pending_.small_files.contains(path)) {
      waiting.push_back(path);
    } else {
      written(path);
    }
    unflushed = files::saturating_add(unflushed, entry.size);
    if (unflushed >= kCompactionFlushBytes) {
      // The small files copied so far go into shared frames now, which keeps the bytes they
      // hold in memory bounded too.
      if (auto r = target.flush_pending_small_files(); !r) return r;
      for (const TarnelPath& small : waiting)
        written(small);
      waiting.clear();
      if (auto r = target.flush_dirty_pages(); !r) return r;
      // Written once and never read again before the commit: keeping them cached would only
      // double the memory the source's cache already takes.
      for (uint64_t offset : written_pages) {
        if (!target.page_cache_.is_dirty(offset)) target.page_cache_.evict_cached(offset);
      }
      written_pages.clear();
      unflushed = 0;
    }
  }
  // Every record gets a directory to sit in, made once the entries are in place: records live
  // beside entries, so the directory a record was made in may since have become a file or a
  // link, and such a record keeps its path without one.
  for (const TarnelPath& path : record_paths) {
    if (!target.check_parent_dirs_for(path)) continue;
    if (auto r = target.create_parent_dirs_for(path); !r) return r;
  }
  return {};
}

Status CompactionCopy::add_compacted_file(Tarnel& target, const TocEntry& entry,
                                          ByteSource& source) {
  return FileAdder(target).add_from_source(entry.path, entry.size, entry.mode, source,
                                           kLengthMismatch);
}

}  // namespace tarnel::engine
