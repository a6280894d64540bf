/*
 * Takes files, symlinks and directories out of the entry table together with their content still
 * pending. The path checks come first and change no entry; the work then goes to remove_entries,
 * which acts as one transaction. It copies the entries, takes their nodes out of the maps,
 * releases their records in one call and relinks the nodes if that release fails. A caller
 * therefore sees either the whole set gone or the namespace as it was.
 */
#include "tarnel_api/tarnel/tarnel.h"

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <span>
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

// A tombstone counts as absent, so null means either that the path has no entry or that its entry
// was removed.
const TocEntry* live_entry(const EntryTable& entries, const TarnelPath& p) {
  auto it = entries.find(p);
  return it == entries.end() || it->second.tombstone ? nullptr : &it->second;
}

Error not_a_directory(const TarnelPath& p) {
  return Error::invalid_operation(p.text() + " is not a directory");
}

}  // namespace

// What a removal took out of the namespace and the pending content, held so that a failure
// puts it back without allocating.
struct TarnelCore::TakenEntry {
  EntryTable::Held entry;
  std::map<TarnelPath, TarnelPath>::node_type symlink;
  std::map<TarnelPath, PendingFileChunk>::node_type small_file;
  // What was really taken off the pending total, which may be less than the file's size.
  uint64_t small_file_bytes = 0;
};

TarnelCore::TakenEntry TarnelCore::take_entry(const TarnelPath& path) noexcept {
  TakenEntry taken{ns_.entries.take_held(path), pending_.symlinks.extract(path),
                   pending_.small_files.extract(path), 0};
  if (!taken.small_file.empty()) {
    // The clamp keeps the unsigned total from wrapping: with 100 bytes counted and a file of 300,
    // 100 are taken and the total is 0. put_back then adds 100, not 300.
    taken.small_file_bytes = std::min(pending_.small_file_bytes, taken.small_file.mapped().size);
    pending_.small_file_bytes -= taken.small_file_bytes;
  }
  return taken;
}

// Inserting an extracted map node links the same node again, so undoing a removal needs no memory
// even after an allocation failure.
void TarnelCore::put_back(TakenEntry&& taken) noexcept {
  ns_.entries.put_back(std::move(taken.entry));
  if (!taken.symlink.empty()) pending_.symlinks.insert(std::move(taken.symlink));
  if (!taken.small_file.empty()) {
    pending_.small_file_bytes += taken.small_file_bytes;
    pending_.small_files.insert(std::move(taken.small_file));
  }
}

// Paths must be in the table, tombstones excluded by the callers. If memory runs out before the
// first take_entry, the exception passes to the caller with the namespace still whole.
Status TarnelCore::remove_entries(std::span<const TarnelPath> paths) {
  // Everything that can fail for want of memory comes before anything leaves: the copies
  // the release reads and the paths' dirty marks (a mark with nothing changed only rewrites
  // a leaf as it was).
  std::vector<TocEntry> released;
  released.reserve(paths.size());
  for (const auto& p : paths)
    released.push_back(ns_.entries.at(p));
  std::vector<TakenEntry> taken;
  // With the room reserved, the push_back calls below cannot reallocate and throw while entries
  // are half taken out.
  taken.reserve(paths.size());
  mark_toc_dirty_paths(paths);
  // They all leave the namespace before they are released together: files sharing frames only
  // with each other need no rewrite, and every survivor is moved once.
  for (const auto& p : paths)
    taken.push_back(take_entry(p));
  Status r;
  try {
    r = EntryRelease(*this).release(released);
  } catch (const std::bad_alloc&) {
    // Turned into a status so that running out of memory takes the same way back as a failed
    // release.
    r = std::unexpected(Error::out_of_memory());
  }
  if (!r) {
    for (auto& t : taken)
      put_back(std::move(t));
  }
  return r;
}

// Does not look at the entry's kind: callers must already have refused a directory that still has
// live descendants.
Status TarnelCore::remove_toc_entry(const TarnelPath& path) {
  auto entry_it = ns_.entries.find(path);
  if (entry_it == ns_.entries.end() || entry_it->second.tombstone) {
    return std::unexpected(Error::not_found(path.text()));
  }
  return remove_entries(std::span<const TarnelPath>(&path, 1));
}

Status TarnelCore::delete_entry(const TarnelPath& path) {
  if (auto r = path.as_file_path(); !r) return std::unexpected(r.error());
  if (workload_profile_ == storage::WorkloadProfile::BulkImport &&
      pending_.small_files.contains(path)) {
    if (auto r = flush_pending_small_files(); !r) return r;
  }
  // Looked up after the flush, so that the pointer and the kind come from the table as the flush
  // left it.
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
  // For "docs" the prefix is "docs/". "docs-old" sorts between the two and is stepped over, while
  // "docs0" sorts after the prefix and ends the scan.
  for (auto it = ns_.entries.upper_bound(path); it != ns_.entries.end(); ++it) {
    if (!it->first.view().starts_with(prefix)) {
      if (it->first.view() > prefix) break;
      continue;
    }
    // Tombstones below the directory do not keep it from being empty.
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
  // The paths are copied out first, because removing entries during the scan would pull nodes from
  // under the iterator.
  std::vector<TarnelPath> doomed{path};
  std::string prefix = path.descendant_prefix();
  for (auto it = ns_.entries.upper_bound(path); it != ns_.entries.end(); ++it) {
    if (!it->first.view().starts_with(prefix)) {
      if (it->first.view() > prefix) break;
      continue;
    }
    if (!it->second.tombstone) doomed.push_back(it->first);
  }
  // One call for the whole subtree, so a failure brings back the directory and its descendants
  // together.
  return remove_entries(doomed);
}

}  // namespace tarnel::engine
