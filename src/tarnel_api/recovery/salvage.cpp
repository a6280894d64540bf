#include "tarnel_api/recovery/salvage.h"

#include <utility>

#include "page_api/secure_vec.h"
#include "tarnel_api/file_format/page_scanner.h"
#include "tarnel_api/keys/content_key.h"
#include "tarnel_api/recovery/recovered_content.h"
#include "tarnel_api/recovery/recovery_analysis.h"
#include "tarnel_api/recovery/salvage_forms.h"
#include "tarnel_api/tarnel/add_file.h"
#include "tarnel_api/tarnel/work_progress.h"

namespace tarnel::recovery {
namespace {

using engine::Tarnel;
using toc::TocEntry;
using toc::TocEntryKind;

// Content written since the last flush is flushed past this, so that pending small files and
// staged pages do not pile up beside the new tarnel's own store.
constexpr uint64_t kFlushBytes = uint64_t{32} << 20;

constexpr const char* kLengthMismatch = "recovered file length changed while it was salvaged";

// Writes the entries one at a time into the new tarnel.
class EntryWriter {
 public:
  EntryWriter(const file_format::PageScanner& scanner, const file_format::PageKey& key,
              Tarnel& target)
      : scanner_(scanner), key_(key), target_(target) {}

  Status write(const TocEntry& entry) {
    switch (entry.kind) {
      case TocEntryKind::Directory:
        return directory(entry);
      case TocEntryKind::Symlink:
        return symlink(entry);
      case TocEntryKind::File:
        break;
    }
    return file(entry);
  }

  Status flush_now() {
    if (auto r = target_.flush_pending_small_files(); !r) return r;
    unflushed_ = 0;
    return target_.flush_dirty_pages();
  }

 private:
  Status directory(const TocEntry& entry) {
    if (auto r = target_.create_parent_dirs_for(entry.path); !r) return r;
    if (!target_.exists(entry.path)) {
      if (auto r = target_.create_dir(entry.path, false); !r) return r;
    }
    return target_.set_permissions(entry.path, entry.mode);
  }

  Status symlink(const TocEntry& entry) {
    auto target = recover_symlink_target(scanner_, entry);
    if (!target) return skipped(target.error());
    if (auto r = target_.create_parent_dirs_for(entry.path); !r) return r;
    return target_.add_symlink(entry.path, *target, false);
  }

  Status file(const TocEntry& entry) {
    // With its directory in place the file is written as it is read, and dropped again if its
    // content stops reading. Otherwise it is read through once first, so that a file that does
    // not read leaves no directory made for it behind.
    if (!target_.ensure_parent_directory(entry.path)) {
      if (auto read = verify_file(scanner_, key_, entry, cache_); !read) {
        return skipped(read.error());
      }
      if (auto r = target_.create_parent_dirs_for(entry.path); !r) return r;
    }
    RecoveredFileReader reader(scanner_, key_, entry, cache_);
    RecoveredFileSource source(reader);
    auto added = engine::FileAdder(target_).add_from_source(entry.path, reader.size(), entry.mode,
                                                            source, kLengthMismatch);
    if (!added) {
      if (source.failure()) return skipped(*source.failure());
      return added;
    }
    unflushed_ += reader.size();
    engine::count_finished_file(reader.size());
    if (unflushed_ >= kFlushBytes) return flush_now();
    return {};
  }

  // An entry that does not read is left out; only a failed read of the image is an error.
  static Status skipped(const Error& why) {
    if (read_failed(why)) return std::unexpected(why);
    return {};
  }

  const file_format::PageScanner& scanner_;
  const file_format::PageKey& key_;
  Tarnel& target_;
  ContentCache cache_;
  uint64_t unflushed_ = 0;
};

// The files the entries below will try to bring back, for a host that shows progress.
void count_planned_files(const RecoveredImage& found) {
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (const auto& [path, entry] : found.entries) {
    if (entry.tombstone || entry.kind != TocEntryKind::File) continue;
    if (found.unknown_length.contains(entry.path)) continue;
    ++files;
    bytes += entry.size;
  }
  engine::count_planned_work(files, bytes);
}

}  // namespace

Result<Tarnel> salvage(file_format::ImageReader& image, std::span<const uint8_t> content_key,
                       const keys::OwnerSigningKeyPair& signing_key) {
  if (auto ok = keys::check_content_key_length(content_key.size()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto scanner = file_format::PageScanner::create(image, content_key);
  if (!scanner) return std::unexpected(std::move(scanner.error()));
  auto found = read_recovered_image(*scanner);
  if (!found) return std::unexpected(std::move(found.error()));

  auto key = page_api::SecureVec::try_from_slice(content_key);
  if (!key) return std::unexpected(Error(key.error()));
  auto owner = signing_key.try_clone();
  if (!owner) return std::unexpected(std::move(owner.error()));
  Tarnel target =
      Tarnel::create_with_secret_key_and_options(std::move(*key), scanner->tarnel_id(), {});
  target.install_owner_signing_key(std::move(*owner));
  // The new image is about as large as what it is salvaged from: room set aside at once
  // spares the copies (and the doubled peak) of growing it step by step.
  target.reserve_memory_storage(image.size() + image.size() / 4 + (uint64_t{1} << 20));

  file_format::PageKey page_key;
  if (auto loaded = scanner->load_page_key(page_key); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  EntryWriter writer(*scanner, page_key, target);
  count_planned_files(*found);
  for (const toc::TocEntry* entry : in_storage_order(found->entries)) {
    // A file that may go on past what was found is never written short.
    if (found->unknown_length.contains(entry->path)) continue;
    if (auto r = writer.write(*entry); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto& variables = found->metadata.variables) {
    for (auto& [name, value] : *variables) {
      if (auto r = target.set_variable_value(name, std::move(value)); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  if (auto& forms = found->metadata.forms) {
    if (auto r = restore_forms(target, std::move(*forms)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = target.commit(); !r) return std::unexpected(std::move(r.error()));
  return target;
}

Result<Tarnel> salvage_bytes(std::span<const uint8_t> image, std::span<const uint8_t> content_key,
                             const keys::OwnerSigningKeyPair& signing_key) {
  file_format::MemoryImage memory(image);
  return salvage(memory, content_key, signing_key);
}

}  // namespace tarnel::recovery
