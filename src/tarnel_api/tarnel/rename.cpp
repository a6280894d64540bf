#include "tarnel_api/tarnel/tarnel.h"

#include <algorithm>
#include <map>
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
  if (e->kind != TocEntryKind::Directory) return rename_toc_entry(from, to);

  if (from == to) return {};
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
    auto moved =
        TarnelPath::from_api(to.text() + std::string(old_text.substr(from.text().size())), false);
    if (!moved) return std::unexpected(moved.error());
    moves.emplace_back(it->first, std::move(*moved));
  }
  for (const auto& [old_path, new_path] : moves) {
    if (live_entry(ns_.entries, new_path) != nullptr && new_path != old_path) {
      return std::unexpected(Error::already_exists(new_path.text()));
    }
  }
  if (workload_profile_ == storage::WorkloadProfile::BulkImport) {
    bool pending = false;
    for (const auto& [old_path, new_path] : moves)
      pending |= pending_.small_files.contains(old_path);
    if (pending) {
      if (auto r = flush_pending_small_files(); !r) return r;
    }
  }
  // What can fail is done before anything moves: reading the targets of stored symlinks (their
  // records name the old path, so they are written anew) and releasing those records.
  std::map<TarnelPath, TarnelPath> stored_targets;
  std::vector<TocEntry> old_records;
  for (const auto& [old_path, new_path] : moves) {
    const TocEntry& entry = ns_.entries.at(old_path);
    if (entry.kind != TocEntryKind::Symlink || pending_.symlinks.contains(old_path)) continue;
    auto target = symlink_target_for_entry(entry);
    if (!target) return std::unexpected(target.error());
    stored_targets.emplace(new_path, std::move(*target));
    old_records.push_back(entry);
  }
  if (auto r = EntryRelease(*this).release(old_records); !r) return r;

  for (const auto& [old_path, new_path] : moves) {
    std::optional<TarnelPath> target;
    if (auto it = stored_targets.find(new_path); it != stored_targets.end()) {
      target = std::move(it->second);
    }
    move_entry(old_path, new_path, std::move(target));
  }
  return {};
}

Status TarnelCore::rename_toc_entry(const TarnelPath& from, const TarnelPath& to) {
  if (from == to) return {};
  if (auto r = ensure_parent_directory(to); !r) return r;
  if (workload_profile_ == storage::WorkloadProfile::BulkImport &&
      (pending_.small_files.contains(from) || pending_.small_files.contains(to))) {
    if (auto r = flush_pending_small_files(); !r) return r;
  }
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

  // Everything this step changes, so that a failure can put it back.
  std::optional<TocEntry> replaced;
  std::optional<PendingFileChunk> replaced_file;
  std::optional<TarnelPath> replaced_target;
  auto restore_replaced = [&] {
    if (replaced_target) pending_.symlinks.insert_or_assign(to, std::move(*replaced_target));
    if (replaced_file) {
      pending_.small_file_bytes += replaced_file->size;
      pending_.small_files.insert_or_assign(to, std::move(*replaced_file));
    }
    if (replaced) ns_.entries.insert_or_assign(to, std::move(*replaced));
  };

  if (auto to_it = ns_.entries.find(to); to_it != ns_.entries.end() && !to_it->second.tombstone) {
    if (to_it->second.kind == TocEntryKind::Directory) {
      return std::unexpected(Error::invalid_operation(to.text() + " is a directory"));
    }
    if (auto it = pending_.symlinks.find(to); it != pending_.symlinks.end()) {
      replaced_target = std::move(it->second);
      pending_.symlinks.erase(it);
    }
    if (auto it = pending_.small_files.find(to); it != pending_.small_files.end()) {
      replaced_file = std::move(it->second);
      pending_.small_files.erase(it);
      pending_.small_file_bytes -= std::min(pending_.small_file_bytes, replaced_file->size);
    }
    replaced = std::move(to_it->second);
    ns_.entries.erase(to_it);
    if (auto r = free_entry_slots(*replaced); !r) {
      restore_replaced();
      return r;
    }
  }

  if (stored_target) {
    if (auto r = free_entry_slots(from_it->second); !r) {
      restore_replaced();
      return r;
    }
  }
  move_entry(from, to, std::move(stored_target));
  return {};
}

void TarnelCore::move_entry(const TarnelPath& from, const TarnelPath& to,
                            std::optional<TarnelPath> stored_target) {
  TocEntry entry = std::move(*ns_.entries.take(from));
  if (stored_target) {
    // The record was released: the link is written anew under its new path.
    entry.record_page_offset = 0;
    entry.record_page_length = 0;
    entry.record_object_id = 0;
    pending_.symlinks.insert_or_assign(to, std::move(*stored_target));
  } else if (auto it = pending_.symlinks.find(from); it != pending_.symlinks.end()) {
    TarnelPath target = std::move(it->second);
    pending_.symlinks.erase(it);
    pending_.symlinks.insert_or_assign(to, std::move(target));
  }
  if (auto it = pending_.small_files.find(from); it != pending_.small_files.end()) {
    PendingFileChunk moved = std::move(it->second);
    pending_.small_files.erase(it);
    moved.path = to;
    pending_.small_files.insert_or_assign(to, std::move(moved));
  }
  entry.path = to;
  ns_.entries.insert_or_assign(to, std::move(entry));
  mark_toc_dirty(from);
  mark_toc_dirty(to);
}

}  // namespace tarnel::engine
