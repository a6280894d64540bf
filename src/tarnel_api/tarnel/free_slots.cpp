// Releasing the records of a removed or replaced entry: every page object of the entry is
// queued for the next commit, which moves other files out of the frames it shared with them,
// then wipes the page or moves its surviving objects. Nothing is written here.
#include "tarnel_api/tarnel/free_slots.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/space_accounting.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

namespace {

// One page object of an entry.
struct RecordSlot {
  uint64_t page_offset = 0;
  uint64_t page_length = 0;
  uint64_t object_id = 0;
};

// A record page written without an object id names its record by its first object, which must
// be an ordinary record: never a key directory or a node of a secure tree.
bool may_hold_entry_record(uint8_t kind) noexcept {
  return file_format::is_object_kind(kind) && !file_format::is_key_directory_kind(kind) &&
         !file_format::is_secure_node_kind(kind);
}

}  // namespace

Status TarnelCore::free_entry_slots(TocEntry entry) {
  return EntryRelease(*this).release(std::span<const TocEntry>(&entry, 1));
}

Status EntryRelease::release(std::span<const TocEntry> entries) {
  // Every record is located before anything changes, so that a failure changes nothing.
  std::vector<RecordSlot> slots;
  for (const TocEntry& entry : entries) {
    // A tombstone's records were released when it was made; releasing them again could wipe
    // a page that now holds someone else's records.
    if (entry.tombstone) continue;
    if (!entry.chunks.empty()) {
      for (const auto& chunk : entry.chunks) {
        for (const auto& segment : chunk.segments) {
          slots.push_back({segment.page_offset, segment.page_length, segment.object_id});
        }
      }
    } else if (entry.record_page_length != 0 && entry.record_object_id != 0) {
      slots.push_back({entry.record_page_offset, entry.record_page_length, entry.record_object_id});
    } else if (entry.record_page_length != 0) {
      auto page = t_.read_page(entry.record_page_offset);
      if (!page) return std::unexpected(std::move(page.error()));
      if (page->objects.empty() || !may_hold_entry_record(page->objects.front().kind)) {
        return std::unexpected(Error::corrupt_record());
      }
      const PageObject& first = page->objects.front();
      // Read once so that a record that cannot be read fails here rather than at the commit.
      if (auto read = first.with_payload([](std::span<const uint8_t>) {}); !read) {
        return std::unexpected(std::move(read.error()));
      }
      slots.push_back({entry.record_page_offset, entry.record_page_length, first.id});
    }
  }
  for (const TocEntry& entry : entries) {
    if (entry.tombstone || entry.kind != toc::TocEntryKind::File) continue;
    for (const auto& chunk : entry.chunks)
      t_.space_.note_released_frame(chunk.frame_id);
  }
  for (const RecordSlot& slot : slots) {
    t_.space_.queue_redaction(slot.page_offset, slot.page_length, slot.object_id);
  }
  return {};
}

}  // namespace tarnel::engine
