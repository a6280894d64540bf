#include "tarnel_api/tarnel/tarnel.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/tarnel/free_slots.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/pending_content.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

namespace {

using toc::TocEntryKind;

const TocEntry* live_entry(const EntryTable& entries, const TarnelPath& p) {
  auto it = entries.find(p);
  return it == entries.end() || it->second.tombstone ? nullptr : &it->second;
}

Error not_a_directory(const TarnelPath& p) {
  return Error::invalid_operation(p.text() + " is not a directory");
}

}  // namespace

Status TarnelCore::remove_toc_entry(const TarnelPath& path) {
  auto entry_it = ns_.entries.find(path);
  if (entry_it == ns_.entries.end() || entry_it->second.tombstone) {
    return std::unexpected(Error::not_found(path.text()));
  }
  std::optional<TarnelPath> symlink_target;
  if (auto it = pending_.symlinks.find(path); it != pending_.symlinks.end()) {
    symlink_target = std::move(it->second);
    pending_.symlinks.erase(it);
  }
  std::optional<PendingFileChunk> small_file;
  if (auto it = pending_.small_files.find(path); it != pending_.small_files.end()) {
    small_file = std::move(it->second);
    pending_.small_files.erase(it);
    pending_.small_file_bytes -= std::min(pending_.small_file_bytes, small_file->size);
  }
  TocEntry entry = std::move(entry_it->second);
  ns_.entries.erase(entry_it);
  if (auto r = free_entry_slots(entry); !r) {
    // A removal that cannot release the records leaves the entry and its pending data as
    // they were.
    if (symlink_target) pending_.symlinks.emplace(path, std::move(*symlink_target));
    if (small_file) {
      pending_.small_file_bytes += small_file->size;
      pending_.small_files.emplace(path, std::move(*small_file));
    }
    ns_.entries.emplace(path, std::move(entry));
    return r;
  }
  mark_toc_dirty(path);
  return {};
}

Status TarnelCore::delete_entry(const TarnelPath& path) {
  if (auto r = path.as_file_path(); !r) return std::unexpected(r.error());
  if (workload_profile_ == storage::WorkloadProfile::BulkImport &&
      pending_.small_files.contains(path)) {
    if (auto r = flush_pending_small_files(); !r) return r;
  }
  const TocEntry* e = live_entry(ns_.entries, path);
  if (e == nullptr) return std::unexpected(Error::not_found(path.text()));
  if (e->kind == TocEntryKind::Directory) {
    return std::unexpected(Error::invalid_operation(
        path.text() + " is a directory; use remove_dir or remove_dir_recursive"));
  }
  return remove_toc_entry(path);
}

Status TarnelCore::remove_dir(const TarnelPath& path) {
  if (auto r = path.as_file_path(); !r) return std::unexpected(r.error());
  const TocEntry* e = live_entry(ns_.entries, path);
  if (e == nullptr) return std::unexpected(Error::not_found(path.text()));
  if (e->kind != TocEntryKind::Directory) return std::unexpected(not_a_directory(path));
  // Descendants sort right after the prefix "path/".
  std::string prefix = path.descendant_prefix();
  for (auto it = ns_.entries.upper_bound(path); it != ns_.entries.end(); ++it) {
    if (!it->first.view().starts_with(prefix)) {
      if (it->first.view() > prefix) break;
      continue;
    }
    if (!it->second.tombstone) {
      return std::unexpected(Error::invalid_operation("directory is not empty: " + path.text()));
    }
  }
  return remove_toc_entry(path);
}

Status TarnelCore::remove_dir_recursive(const TarnelPath& path) {
  if (auto r = path.as_file_path(); !r) return std::unexpected(r.error());
  const TocEntry* e = live_entry(ns_.entries, path);
  if (e == nullptr) return std::unexpected(Error::not_found(path.text()));
  if (e->kind != TocEntryKind::Directory) return std::unexpected(not_a_directory(path));
  std::vector<TarnelPath> doomed{path};
  std::string prefix = path.descendant_prefix();
  for (auto it = ns_.entries.upper_bound(path); it != ns_.entries.end(); ++it) {
    if (!it->first.view().starts_with(prefix)) {
      if (it->first.view() > prefix) break;
      continue;
    }
    if (!it->second.tombstone) doomed.push_back(it->first);
  }
  // All of them leave the namespace first and are released together: files sharing frames
  // only with each other need no rewrite, every survivor is moved once, and a failure puts
  // everything back.
  struct Taken {
    TocEntry entry;
    std::optional<TarnelPath> symlink_target;
    std::optional<PendingFileChunk> small_file;
  };
  std::vector<Taken> taken;
  taken.reserve(doomed.size());
  std::vector<TocEntry> released;
  released.reserve(doomed.size());
  for (const auto& p : doomed) {
    Taken t{std::move(*ns_.entries.take(p)), std::nullopt, std::nullopt};
    if (auto it = pending_.symlinks.find(p); it != pending_.symlinks.end()) {
      t.symlink_target = std::move(it->second);
      pending_.symlinks.erase(it);
    }
    if (auto it = pending_.small_files.find(p); it != pending_.small_files.end()) {
      t.small_file = std::move(it->second);
      pending_.small_files.erase(it);
      pending_.small_file_bytes -= std::min(pending_.small_file_bytes, t.small_file->size);
    }
    released.push_back(t.entry);
    taken.push_back(std::move(t));
  }
  if (auto r = EntryRelease(*this).release(released); !r) {
    for (auto& t : taken) {
      const TarnelPath key = t.entry.path;
      if (t.symlink_target) pending_.symlinks.emplace(key, std::move(*t.symlink_target));
      if (t.small_file) {
        pending_.small_file_bytes += t.small_file->size;
        pending_.small_files.emplace(key, std::move(*t.small_file));
      }
      ns_.entries.emplace(key, std::move(t.entry));
    }
    return r;
  }
  mark_toc_dirty_paths(doomed);
  return {};
}

}  // namespace tarnel::engine
