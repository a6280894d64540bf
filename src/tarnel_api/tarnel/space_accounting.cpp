// Free page slots, page reference counts and the redaction queue of one handle.
#include "tarnel_api/tarnel/space_accounting.h"

#include <algorithm>
#include <utility>

namespace tarnel::engine {

// An entry without chunks and with a zero record length names no page and gives an empty list. Two
// segments at page 4096 give that slot twice, so the result says how often a page is named, not
// which distinct pages exist.
std::vector<storage::FreeSlot> entry_record_slots(const toc::TocEntry& entry) {
  std::vector<storage::FreeSlot> slots;
  if (entry.chunks.empty()) {
    if (entry.record_page_length != 0) {
      slots.push_back({entry.record_page_offset, entry.record_page_length});
    }
    return slots;
  }
  for (const auto& chunk : entry.chunks) {
    for (const auto& seg : chunk.segments)
      slots.push_back({seg.page_offset, seg.page_length});
  }
  return slots;
}

// With offset 100, length 50 and end 120, only the 20 bytes from 100 to 120 are added. The cut
// comes last so that it also covers what was just added. An offset at or past end adds nothing,
// which keeps end - offset from wrapping.
void SpaceAccounting::release_unwritten(uint64_t offset, uint64_t length, uint64_t end) {
  if (offset < end) free_space_.add(offset, std::min(length, end - offset));
  free_space_.truncate(end);
}

std::vector<storage::FreeSlot> SpaceAccounting::clip_free_space(uint64_t end) {
  std::vector<storage::FreeSlot> slots;
  for (const auto& slot : free_space_.slots()) {
    // Skipping these slots first keeps end - slot.start above zero: with end 1000, {1000, 50} goes
    // and {900, 300} becomes {900, 100}.
    if (slot.start >= end) continue;
    slots.push_back({slot.start, std::min(slot.length, end - slot.start)});
  }
  free_space_.replace_slots(slots);
  return slots;
}

// Counts per segment, not per entry: an entry with two segments in one page raises that page by
// two. drop_chunk_refs takes away in the same unit, so the two must stay matched.
void SpaceAccounting::add_entry_refs(const toc::TocEntry& entry) {
  if (entry.tombstone) return;
  if (entry.chunks.empty()) {
    if (entry.record_page_length != 0) ++record_ref_counts_[entry.record_page_offset];
    return;
  }
  for (const auto& chunk : entry.chunks)
    add_chunk_refs(chunk);
}

void SpaceAccounting::add_leaf_entry_refs(std::span<const toc::TocEntry* const> entries) {
  // Small files packed together share their page: one count stays at hand while the offset
  // repeats. Counts are never moved by a rehash, so the pointer stays good.
  uint64_t last_offset = 0;
  // Null marks that no page is held yet; last_offset alone could not, since 0 may be a real page
  // offset.
  uint64_t* last = nullptr;
  auto count = [&](uint64_t page_offset) {
    if (last == nullptr || page_offset != last_offset) {
      // A page not seen before is inserted with count 0 and raised to 1 below. Offsets 8192, 8192,
      // 4096 cost two lookups and three increments.
      last = &record_ref_counts_[page_offset];
      last_offset = page_offset;
    }
    ++*last;
  };
  for (const toc::TocEntry* entry : entries) {
    if (entry->tombstone) continue;
    if (entry->chunks.empty()) {
      if (entry->record_page_length != 0) count(entry->record_page_offset);
      continue;
    }
    for (const auto& chunk : entry->chunks) {
      for (const auto& segment : chunk.segments)
        count(segment.page_offset);
    }
  }
}

void SpaceAccounting::add_chunk_refs(const toc::FileChunk& chunk) {
  for (const auto& segment : chunk.segments)
    ++record_ref_counts_[segment.page_offset];
}

void SpaceAccounting::drop_chunk_refs(const toc::FileChunk& chunk) {
  for (const auto& segment : chunk.segments) {
    const auto it = record_ref_counts_.find(segment.page_offset);
    // A page without a count is passed over, so the decrement below never starts from a missing
    // entry.
    if (it == record_ref_counts_.end()) continue;
    // Erasing at zero makes ref_count answer nullopt for a page whose last segment was dropped,
    // not 0.
    if (--it->second == 0) record_ref_counts_.erase(it);
  }
}

// Starts from nothing, so counts set by set_ref_count or left from dropped entries do not survive;
// tombstones are skipped in add_entry_refs.
void SpaceAccounting::rebuild_ref_counts(const EntryTable& entries) {
  record_ref_counts_.clear();
  for (const auto& [path, entry] : entries)
    add_entry_refs(entry);
}

std::optional<uint64_t> SpaceAccounting::ref_count(uint64_t page_offset) const {
  if (const auto it = record_ref_counts_.find(page_offset); it != record_ref_counts_.end()) {
    return it->second;
  }
  return std::nullopt;
}

void SpaceAccounting::queue_redaction(uint64_t page_offset, uint64_t page_length,
                                      uint64_t object_id) {
  // Creates the page's queue entry on first use. Later calls overwrite the length and add to the
  // ids; queuing the same object twice keeps one id, so it cannot cover two counts of the page.
  PendingRedaction& queued = pending_redactions_[page_offset];
  queued.length = page_length;
  queued.object_ids.insert(object_id);
}

std::optional<PendingRedaction> SpaceAccounting::queued_redaction(uint64_t page_offset) const {
  if (const auto it = pending_redactions_.find(page_offset); it != pending_redactions_.end()) {
    return it->second;
  }
  return std::nullopt;
}

void SpaceAccounting::restore_redaction(uint64_t page_offset,
                                        std::optional<PendingRedaction> queued) {
  if (queued) {
    pending_redactions_.insert_or_assign(page_offset, std::move(*queued));
  } else {
    pending_redactions_.erase(page_offset);
  }
}

void SpaceAccounting::publish_redacted_slots() {
  // The list is emptied before the slots are freed, so a second call finds nothing and frees no
  // slot twice.
  auto slots = std::exchange(redacted_slots_, {});
  for (const auto& s : slots)
    free_space_.add(s.start, s.length);
}

SpaceAccounting::Saved SpaceAccounting::save(bool with_ref_counts) const {
  Saved saved{free_space_, pending_redactions_, redacted_slots_, released_frames_, std::nullopt};
  if (with_ref_counts) saved.record_ref_counts = record_ref_counts_;
  return saved;
}

void SpaceAccounting::restore(Saved saved) {
  free_space_ = std::move(saved.free_space);
  pending_redactions_ = std::move(saved.pending_redactions);
  redacted_slots_ = std::move(saved.redacted_slots);
  released_frames_ = std::move(saved.released_frames);
  // Without saved counts the current ones stay, so save(false) fits only work that leaves the
  // counts alone.
  if (saved.record_ref_counts) record_ref_counts_ = std::move(*saved.record_ref_counts);
}

}  // namespace tarnel::engine
