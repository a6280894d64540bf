/*
 * Moves entries to new paths in two phases: a reserving phase that may fail and be undone, and a
 * moving phase that reports no failure. A directory is expanded into a list of moves for itself
 * and its live descendants, while any other entry takes a shorter way that may replace its target.
 * Both use EntryMove: reserve_move prepares it, then either undo_move drops the preparation or
 * move_entry carries it out. Records of stored symlinks and of a replaced entry are released
 * between the two phases, while undoing is still possible.
 */
#include "tarnel_api/tarnel/tarnel.h"

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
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

// A tombstone counts as absent, so a removed path is free to be renamed to.
const TocEntry* live_entry(const EntryTable& entries, const TarnelPath& p) {
  auto it = entries.find(p);
  return it == entries.end() || it->second.tombstone ? nullptr : &it->second;
}

}  // namespace

Status TarnelCore::rename(const TarnelPath& from, const TarnelPath& to) {
  if (auto r = from.as_file_path(); !r) return std::unexpected(r.error());
  if (auto r = to.as_file_path(); !r) return std::unexpected(r.error());
  const TocEntry* e = live_entry(ns_.entries, from);
  if (e == nullptr) return std::unexpected(Error::not_found(from.text()));
  // A file or symlink may replace a live target that is not a directory; a directory, handled
  // below, never replaces a live entry.
  if (e->kind != TocEntryKind::Directory) return rename_toc_entry(from, to);

  if (from == to) return {};
  // A directory moved below itself would be its own ancestor.
  if (to.is_descendant_of(from)) return std::unexpected(Error::invalid_path(to.text()));
  if (auto r = ensure_parent_directory(to); !r) return r;
  if (live_entry(ns_.entries, to) != nullptr) {
    return std::unexpected(Error::already_exists(to.text()));
  }
  std::vector<std::pair<TarnelPath, TarnelPath>> moves;
  moves.emplace_back(from, to);
  const std::string prefix = from.descendant_prefix();
  for (auto it = ns_.entries.upper_bound(from); it != ns_.entries.end(); ++it) {
    std::string_view old_text = it->first.view();
    if (!old_text.starts_with(prefix)) {
      if (old_text > prefix) break;
      continue;
    }
    if (it->second.tombstone) continue;
    // Renaming "a/b" to "x" cuts three characters from "a/b/c.txt" and gives "x/c.txt". The joined
    // path is checked anew, and a refusal comes before any entry has moved.
    auto moved =
        TarnelPath::from_api(to.text() + std::string(old_text.substr(from.text().size())), false);
    if (!moved) return std::unexpected(moved.error());
    moves.emplace_back(it->first, std::move(*moved));
  }
  // The target itself was found free above, but live entries may still lie at the descendants' new
  // paths.
  for (const auto& [old_path, new_path] : moves) {
    if (live_entry(ns_.entries, new_path) != nullptr && new_path != old_path) {
      return std::unexpected(Error::already_exists(new_path.text()));
    }
  }
  if (workload_profile_ == storage::WorkloadProfile::BulkImport) {
    bool pending = false;
    for (const auto& [old_path, new_path] : moves)
      pending |= pending_.small_files.contains(old_path);
    // One flush serves the whole subtree. The moves hold copies of the paths, so they stay valid
    // whatever the flush does to the table.
    if (pending) {
      if (auto r = flush_pending_small_files(); !r) return r;
    }
  }
  // What can fail is done before anything moves: reading the targets of stored symlinks (their
  // records name the old path, so they are written anew), reserving every move, and
  // releasing those records.
  std::map<TarnelPath, TarnelPath> stored_targets;
  std::vector<TocEntry> old_records;
  for (const auto& [old_path, new_path] : moves) {
    const TocEntry& entry = ns_.entries.at(old_path);
    // A link still pending has no record to read or release; move_entry carries its map node over
    // as it is.
    if (entry.kind != TocEntryKind::Symlink || pending_.symlinks.contains(old_path)) continue;
    auto target = symlink_target_for_entry(entry);
    if (!target) return std::unexpected(target.error());
    // Keyed by the new path, which is how the reserving loop looks it up.
    stored_targets.emplace(new_path, std::move(*target));
    old_records.push_back(entry);
  }
  std::vector<EntryMove> reserved;
  reserved.reserve(moves.size());
  const auto undo = [&] {
    for (EntryMove& m : reserved)
      undo_move(m);
  };
  try {
    for (const auto& [old_path, new_path] : moves) {
      // Listed before it is reserved, so that undo covers it too. If reserve_move throws it has
      // already undone this move, and undoing it twice does no harm.
      reserved.push_back(EntryMove{old_path, new_path, false, {}});
      std::optional<TarnelPath> target;
      if (auto it = stored_targets.find(new_path); it != stored_targets.end()) {
        target = std::move(it->second);
      }
      reserve_move(reserved.back(), std::move(target));
    }
    // Comes after the reservations: once the records are released, no step is left that reports a
    // failure.
    if (auto r = EntryRelease(*this).release(old_records); !r) {
      undo();
      return r;
    }
  } catch (const std::bad_alloc&) {
    undo();
    return std::unexpected(Error::out_of_memory());
  }
  for (EntryMove& m : reserved)
    move_entry(m);
  return {};
}

Status TarnelCore::rename_toc_entry(const TarnelPath& from, const TarnelPath& to) {
  if (from == to) return {};
  if (auto r = ensure_parent_directory(to); !r) return r;
  if (workload_profile_ == storage::WorkloadProfile::BulkImport &&
      (pending_.small_files.contains(from) || pending_.small_files.contains(to))) {
    if (auto r = flush_pending_small_files(); !r) return r;
  }
  // Looked up after the parent check and the flush, so that the iterator reflects what they did to
  // the table.
  auto from_it = ns_.entries.find(from);
  if (from_it == ns_.entries.end() || from_it->second.tombstone) {
    return std::unexpected(Error::not_found(from.text()));
  }
  // A stored symlink is read before anything changes: its record names the old path, so the
  // link is written anew under the new one.
  std::optional<TarnelPath> stored_target;
  if (from_it->second.kind == TocEntryKind::Symlink && !pending_.symlinks.contains(from)) {
    auto target = symlink_target_for_entry(from_it->second);
    if (!target) return std::unexpected(target.error());
    stored_target = std::move(*target);
  }

  const TocEntry* replaced = nullptr;
  // A directory is refused as target because replacing it would leave its descendants without a
  // parent.
  if (auto to_it = ns_.entries.find(to); to_it != ns_.entries.end() && !to_it->second.tombstone) {
    if (to_it->second.kind == TocEntryKind::Directory) {
      return std::unexpected(Error::invalid_operation(to.text() + " is a directory"));
    }
    replaced = &to_it->second;
  }
  // What can fail is done before anything moves: the records released (the replaced entry's,
  // and a stored link's, whose record names the old path) and the move reserved.
  std::vector<TocEntry> released;
  // Copied, because the release needs the old entry's records and move_entry later overwrites the
  // entry in place.
  if (replaced != nullptr) released.push_back(*replaced);
  if (stored_target) released.push_back(from_it->second);
  EntryMove move{from, to, false, {}};
  try {
    // Before the release, so that running out of memory here leaves the records of both paths
    // untouched.
    reserve_move(move, std::move(stored_target));
    if (!released.empty()) {
      if (auto r = EntryRelease(*this).release(released); !r) {
        undo_move(move);
        return r;
      }
    }
  } catch (const std::bad_alloc&) {
    undo_move(move);
    return std::unexpected(Error::out_of_memory());
  }
  if (replaced != nullptr) {
    // The replaced entry's pending content goes with it.
    pending_.symlinks.erase(to);
    // Must go before move_entry: inserting a map node whose key is already present changes
    // nothing, so the moved file's pending bytes would be lost and the replaced ones kept.
    if (auto it = pending_.small_files.find(to); it != pending_.small_files.end()) {
      // Clamped against wrapping below zero. With 500 bytes pending and 200 replaced, 300 stay
      // counted, the moved file's own among them.
      pending_.small_file_bytes -= std::min(pending_.small_file_bytes, it->second.size);
      pending_.small_files.erase(it);
    }
  }
  move_entry(move);
  return {};
}

// Sets up the new link's node, the dirty mark and the entry at the new path. On an allocation
// failure it clears its own part and throws on, so that the caller can undo the moves reserved
// earlier.
void TarnelCore::reserve_move(EntryMove& move, std::optional<TarnelPath> stored_target) {
  try {
    if (stored_target) {
      move.stored_target =
          make_node<std::map<TarnelPath, TarnelPath>>(move.to, std::move(*stored_target));
    }
    mark_toc_dirty(move.from);
    // Set last: while placed is false, undo_move leaves whatever stands at the new path alone,
    // such as an entry about to be replaced.
    move.placed = reserve_entry(move.to);
  } catch (const std::bad_alloc&) {
    undo_move(move);
    throw;
  }
}

void TarnelCore::undo_move(EntryMove& move) noexcept {
  // Dirty marks stay: a leaf rewritten as it was costs only the writing.
  if (move.placed) ns_.entries.erase(move.to);
  // Cleared so that a second call finds nothing to erase.
  move.placed = false;
  move.stored_target = {};
}

// Needs a successful reserve_move first: the entry at the new path is looked up below without a
// check for its absence.
void TarnelCore::move_entry(EntryMove& move) noexcept {
  EntryTable::Held held = ns_.entries.take_held(move.from);
  TocEntry entry = std::move(held.entry());
  if (!move.stored_target.empty()) {
    // The record was released: the link is written anew under its new path.
    entry.record_page_offset = 0;
    // The redaction takes a length of zero as having no record, so it will not match this entry to
    // a page.
    entry.record_page_length = 0;
    entry.record_object_id = 0;
    pending_.symlinks.erase(move.to);
    pending_.symlinks.insert(std::move(move.stored_target));
  } else if (auto node = pending_.symlinks.extract(move.from); !node.empty()) {
    // Keys inside a map are const; on an extracted node the key can be changed while the target
    // stays in place.
    node.key() = move.to;
    pending_.symlinks.insert(std::move(node));
  }
  if (auto node = pending_.small_files.extract(move.from); !node.empty()) {
    node.key() = move.to;
    // The path is held both as key and in the value, and the two must agree. The pending byte
    // total stays, since the content only changes its name.
    node.mapped().path = move.to;
    pending_.small_files.insert(std::move(node));
  }
  entry.path = move.to;
  // The placeholder, or the entry the move replaces.
  ns_.entries.find(move.to)->second = std::move(entry);
  // The entry here is now the moved one, and an undo_move that still saw the flag would erase it.
  move.placed = false;
}

}  // namespace tarnel::engine
