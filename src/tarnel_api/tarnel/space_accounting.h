#pragma once

// Free page slots, how many live records each page holds, and the records queued for wiping.

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "tarnel_api/model/fast_hash.h"
#include "tarnel_api/storage/free_slot.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// The objects of removed entries queued for wiping from one page at the next commit.
struct PendingRedaction {
  uint64_t length = 0;
  std::set<uint64_t> object_ids;
  friend bool operator==(const PendingRedaction&, const PendingRedaction&) = default;
};

// Free page slots and who refers to which page.
struct SpaceState {
  storage::FreeSpace free_space;
  std::unordered_map<uint64_t, uint64_t, model::FastHash> record_ref_counts;
  std::map<uint64_t, PendingRedaction> pending_redactions;
  // Slots zeroed by the running commit; free only once its header is durable.
  std::vector<storage::FreeSlot> redacted_slots;
};

// The record slots of an entry: (page offset, page length) of its symlink record or of each
// segment of each chunk, repeated pages listed once per segment.
std::vector<storage::FreeSlot> entry_record_slots(const toc::TocEntry& entry);

}  // namespace tarnel::engine
