/*
 * Adds symlinks to the entry table, resolves their targets and writes them into pages at commit. A
 * new link lives in two places until then: its entry in ns_.entries and its target in
 * pending_.symlinks. write_pending_symlinks packs the pending targets into groups, and
 * write_symlink_recovery_page stages one page per group and stores its location in the entries.
 * Lookups therefore ask the pending map first and otherwise read the page the entry names.
 */
#include "tarnel_api/tarnel/tarnel.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/symlink_payload.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/tarnel/commit_state.h"
#include "tarnel_api/tarnel/commit_writer.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/pending_content.h"
#include "tarnel_api/tarnel/space_accounting.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

namespace {

constexpr uint8_t kSymlinkKind = static_cast<uint8_t>(file_format::ObjectKind::Symlink);
// The object count that starts every object stream, and an object's header.
constexpr uint64_t kStreamHead = 4;
constexpr uint64_t kObjectHeader = 20;

// A tombstone counts as absent, so add_symlink without replace may create a link where an entry
// was deleted.
const TocEntry* live_entry(const EntryTable& entries, const TarnelPath& p) {
  auto it = entries.find(p);
  return it == entries.end() || it->second.tombstone ? nullptr : &it->second;
}

}  // namespace

// The target is checked only as a path and not looked up, so a link may point at nothing. With
// replace a live entry must exist, without it none may; anything live except a directory can be
// replaced.
Status TarnelCore::add_symlink(const TarnelPath& link, const TarnelPath& target, bool replace) {
  if (auto r = link.as_file_path(); !r) return std::unexpected(r.error());
  if (auto r = target.as_file_path(); !r) return std::unexpected(r.error());
  if (auto r = ensure_parent_directory(link); !r) return r;
  const TocEntry* live = live_entry(ns_.entries, link);
  if (!replace && live != nullptr) return std::unexpected(Error::already_exists(link.text()));
  if (replace && live == nullptr) return std::unexpected(Error::not_found(link.text()));
  // A directory's descendants would be left without a parent.
  if (live != nullptr && live->kind == toc::TocEntryKind::Directory) {
    return std::unexpected(Error::invalid_operation(
        link.text() + " is a directory; use remove_dir or remove_dir_recursive"));
  }
  if (workload_profile_ == storage::WorkloadProfile::BulkImport &&
      pending_.small_files.contains(link)) {
    if (auto r = flush_pending_small_files(); !r) return r;
  }
  // What can fail for want of memory comes first, the release of the old records last: the
  // pending link's node, the dirty mark and the entry's place.
  auto node = make_node<std::map<TarnelPath, TarnelPath>>(link, target);
  const bool placed = reserve_entry(link);
  auto place = ns_.entries.find(link);
  // An entry already in the table, a tombstone included, may still own records, which are released
  // before it is overwritten.
  if (!placed) {
    if (auto r = free_entry_slots(place->second); !r) {
      // Nothing changes when the old entry's records cannot be released.
      return r;
    }
  }
  if (auto it = pending_.small_files.find(link); it != pending_.small_files.end()) {
    // The clamp keeps the unsigned total from wrapping below zero.
    pending_.small_file_bytes -= std::min(pending_.small_file_bytes, it->second.size);
    pending_.small_files.erase(it);
  }
  // Inserting a node into a std::map leaves an existing key as it is, so the old target has to go
  // first or it would win over the new one.
  pending_.symlinks.erase(link);
  pending_.symlinks.insert(std::move(node));
  place->second =
      TocEntry{link, {}, 0, 0, 0, 0, toc::kDefaultSymlinkMode, false, toc::TocEntryKind::Symlink};
  return {};
}

// A missing path and a path of another kind both give not_found. Only one step is resolved: a
// target that is itself a symlink is returned as it stands.
Result<TarnelPath> TarnelCore::get_symlink_target(const TarnelPath& link) const {
  if (auto r = link.as_file_path(); !r) return std::unexpected(r.error());
  const TocEntry* e = live_entry(ns_.entries, link);
  if (e == nullptr || e->kind != toc::TocEntryKind::Symlink) {
    return std::unexpected(Error::not_found(link.text()));
  }
  return symlink_target_for_entry(*e);
}

Result<TarnelPath> TarnelCore::symlink_target_for_entry(const TocEntry& entry) const {
  // A pending link has no record yet, so the map must be asked before the zero check below, which
  // would report the link as corrupt.
  if (auto it = pending_.symlinks.find(entry.path); it != pending_.symlinks.end()) {
    return it->second;
  }
  if (entry.record_page_offset == 0 || entry.record_object_id == 0) {
    return std::unexpected(Error::corrupt_record());
  }
  auto page = read_page_shared(entry.record_page_offset);
  if (!page) return std::unexpected(page.error());
  for (const auto& object : (*page)->objects) {
    if (object.id != entry.record_object_id) continue;
    if (object.kind != kSymlinkKind || object.payload.plain_bytes() == nullptr) break;
    auto decoded = file_format::decode_symlink_payload(object.payload.plain_bytes()->span());
    if (!decoded) return std::unexpected(decoded.error());
    // The record names its own link, which catches an entry that points at another link's object.
    if (decoded->link != entry.path) return std::unexpected(Error::corrupt_record());
    return std::move(decoded->target);
  }
  return std::unexpected(Error::corrupt_record());
}

// Fills pages greedily in path order. The estimate counts the stream head once, then payload plus
// header per link: payloads of 100 and 50 bytes give 4 + 120 + 70 = 194. When the next link would
// not fit, the group is written and the count restarts at 4.
Status CommitWriter::write_pending_symlinks() {
  if (t_.pending_.symlinks.empty()) return {};
  auto pending = std::exchange(t_.pending_.symlinks, {});
  std::vector<PendingSymlinkObject> group;
  uint64_t estimate = kStreamHead;
  for (const auto& [link, target] : pending) {
    // The raised sequence becomes this link's object id. Raising it before use means a count
    // starting at 0 yields 1, and id 0 stands for no record in symlink_target_for_entry.
    ++commit_.page_sequence;
    auto payload = file_format::encode_symlink_payload(link, target);
    const uint64_t len = payload.size();
    const uint64_t encoded = len + kObjectHeader;
    if (!group.empty() &&
        !file_format::uncompressed_objects_fit(file_format::kMaxPageSize, estimate + encoded)) {
      if (auto r = write_symlink_recovery_page(std::exchange(group, {})); !r) return r;
      estimate = kStreamHead;
    }
    // Tests the link against an empty page, because the check above is skipped while the group is
    // empty.
    if (!file_format::uncompressed_objects_fit(file_format::kMaxPageSize,
                                               len + kObjectHeader + kStreamHead)) {
      return std::unexpected(Error::security_limit("symlink payload exceeds metadata page size"));
    }
    group.push_back(PendingSymlinkObject{PageObject{file_format::PagePayload(std::move(payload)),
                                                    commit_.page_sequence, kSymlinkKind},
                                         link});
    estimate += encoded;
  }
  if (!group.empty()) return write_symlink_recovery_page(std::move(group));
  return {};
}

Status CommitWriter::write_symlink_recovery_page(std::vector<PendingSymlinkObject> group) {
  std::vector<PageObject> objects;
  objects.reserve(group.size());
  // The clones are moved into the staged page, while group keeps the ids and links needed to
  // update the entries afterwards.
  for (auto& item : group) {
    auto copy = item.object.try_clone();
    if (!copy) return std::unexpected(copy.error());
    objects.push_back(std::move(*copy));
  }
  auto sized = t_.size_page(objects);
  if (!sized) return std::unexpected(sized.error());
  const uint64_t size = sized->size;
  uint64_t offset = 0;
  // A free range of the right size is reused first; otherwise the page goes at the current virtual
  // end.
  if (auto slot = space_.allocate(size)) {
    offset = slot->start;
  } else {
    auto end = t_.virtual_len();
    if (!end) return std::unexpected(end.error());
    offset = *end;
  }
  t_.stage_sized_page(offset, commit_.page_sequence, std::move(objects), std::move(*sized), false);
  // Links of one group share the page offset and length and differ only in object id. The entries
  // change only after staging, and each is marked dirty so that its new location gets written.
  for (auto& item : group) {
    if (auto it = ns_.entries.find(item.link); it != ns_.entries.end()) {
      it->second.record_page_offset = offset;
      it->second.record_page_length = size;
      it->second.record_object_id = item.object.id;
      t_.add_entry_record_refs(it->second);
      t_.mark_toc_dirty(item.link);
    }
  }
  return {};
}

}  // namespace tarnel::engine
