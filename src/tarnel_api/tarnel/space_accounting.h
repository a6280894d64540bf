#pragma once

// Free page slots, how many live records each page holds, and the records queued for wiping.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnel_api/model/fast_hash.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/storage/free_slot.h"
#include "tarnel_api/tarnel/entry_table.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// The objects of removed entries queued for wiping from one page at the next commit.
struct PendingRedaction {
  uint64_t length = 0;
  std::set<uint64_t> object_ids;
  friend bool operator==(const PendingRedaction&, const PendingRedaction&) = default;
};

// Free page slots and who refers to which page. A page's count is the number of live record
// segments that name it; pages share bytes, so a page is wiped only when the objects queued for
// it cover its count. Slots wiped by the running commit become free only once its header is
// durable, since the old header may still reach them until then.
class SpaceAccounting {
 public:
  using RefCounts = std::unordered_map<uint64_t, uint64_t, model::FastHash>;
  using RedactionQueue = std::map<uint64_t, PendingRedaction>;

  // --- free space ---
  // A free slot for a new page (best fit), noted as reused: a commit or an add that fails
  // zeroes what it wrote into such slots, since they lie inside the file.
  std::optional<storage::FreeSlot> allocate(uint64_t size) {
    auto slot = free_space_.allocate(size);
    if (slot) note_reused(slot->start, slot->length);
    return slot;
  }
  std::optional<storage::FreeSlot> allocate_away_from(uint64_t size, uint64_t avoided_start,
                                                      uint64_t distance) {
    auto slot = free_space_.allocate_away_from(size, avoided_start, distance);
    if (slot) note_reused(slot->start, slot->length);
    return slot;
  }
  storage::FreeSpace& free_space() noexcept { return free_space_; }
  const storage::FreeSpace& free_space() const noexcept { return free_space_; }
  // Frees the part below end of a page dropped before it was written, end being the virtual
  // end without it, and gives up every free byte from end on: a free range past the end would
  // be handed out twice, once from free space and once as the end itself, to two pages of the
  // same commit.
  void release_unwritten(uint64_t offset, uint64_t length, uint64_t end);
  // Cuts the free ranges at end and returns them in offset order: ranges freed past the last
  // page (staged content dropped before it was written) are not part of the file.
  std::vector<storage::FreeSlot> clip_free_space(uint64_t end);

  // --- reference counts ---
  const RefCounts& record_ref_counts() const noexcept { return record_ref_counts_; }
  // Counts the pages of a live entry's records; a tombstone counts nothing.
  void add_entry_refs(const toc::TocEntry& entry);
  // The same for the entries of one contents leaf, where neighbours mostly share a page.
  void add_leaf_entry_refs(std::span<const toc::TocEntry* const> entries);
  void add_chunk_refs(const toc::FileChunk& chunk);
  // Uncounts a chunk's pages; a page no segment names any more is forgotten.
  void drop_chunk_refs(const toc::FileChunk& chunk);
  void rebuild_ref_counts(const EntryTable& entries);
  // The page's count, when it has one.
  std::optional<uint64_t> ref_count(uint64_t page_offset) const;
  void set_ref_count(uint64_t page_offset, uint64_t count) {
    record_ref_counts_[page_offset] = count;
  }
  void forget_ref_count(uint64_t page_offset) { record_ref_counts_.erase(page_offset); }

  // --- the redaction queue ---
  const RedactionQueue& pending_redactions() const noexcept { return pending_redactions_; }
  bool has_pending_redactions() const noexcept { return !pending_redactions_.empty(); }
  // Queues one object of the page at page_offset for the next commit's redaction.
  void queue_redaction(uint64_t page_offset, uint64_t page_length, uint64_t object_id);
  std::optional<PendingRedaction> queued_redaction(uint64_t page_offset) const;
  // Puts a page's queue entry back as queued_redaction gave it (none: not queued).
  void restore_redaction(uint64_t page_offset, std::optional<PendingRedaction> queued);
  RedactionQueue take_pending_redactions() noexcept {
    return std::exchange(pending_redactions_, {});
  }

  // --- slots wiped by the running commit ---
  const std::vector<storage::FreeSlot>& redacted_slots() const noexcept { return redacted_slots_; }
  void note_redacted(uint64_t offset, uint64_t length) {
    redacted_slots_.push_back({offset, length});
  }
  // Frees the wiped slots: only once the header that no longer reaches them is durable.
  void publish_redacted_slots();

  // --- free slots the running commit writes new pages into ---
  // Kept apart from the saved state: a failed commit gives the slots back to free space and
  // wipes what it wrote there.
  void note_reused(uint64_t offset, uint64_t length) { reused_slots_.push_back({offset, length}); }
  std::vector<storage::FreeSlot> take_reused_slots() noexcept {
    return std::exchange(reused_slots_, {});
  }
  // How many are noted; an add that fails takes back those noted after its mark.
  size_t reused_mark() const noexcept { return reused_slots_.size(); }
  std::vector<storage::FreeSlot> take_reused_slots_after(size_t mark) {
    std::vector<storage::FreeSlot> taken;
    if (mark < reused_slots_.size()) {
      taken.assign(reused_slots_.begin() + static_cast<std::ptrdiff_t>(mark), reused_slots_.end());
      reused_slots_.resize(mark);
    }
    return taken;
  }

  // --- shared frames released since the last commit ---
  // The frames that held records of released entries. Other live files still in one of them
  // at the next commit are moved out then, once per frame, so that the frame can be wiped.
  void note_released_frame(uint64_t frame_id) { released_frames_.insert(frame_id); }
  bool has_released_frames() const noexcept { return !released_frames_.empty(); }
  std::set<uint64_t> take_released_frames() noexcept { return std::exchange(released_frames_, {}); }

  // What a failed commit puts back; the counts only when the commit may change them.
  struct Saved {
    storage::FreeSpace free_space;
    RedactionQueue pending_redactions;
    std::vector<storage::FreeSlot> redacted_slots;
    std::set<uint64_t> released_frames;
    std::optional<RefCounts> record_ref_counts;
  };
  Saved save(bool with_ref_counts) const;
  void restore(Saved saved);

 private:
  storage::FreeSpace free_space_;
  RefCounts record_ref_counts_;
  RedactionQueue pending_redactions_;
  std::vector<storage::FreeSlot> redacted_slots_;
  std::vector<storage::FreeSlot> reused_slots_;
  std::set<uint64_t> released_frames_;
};

// The record slots of an entry: (page offset, page length) of its symlink record or of each
// segment of each chunk, repeated pages listed once per segment.
std::vector<storage::FreeSlot> entry_record_slots(const toc::TocEntry& entry);

}  // namespace tarnel::engine
