// The commit's redaction step: the records of removed entries leave their pages.
#include <set>
#include <vector>

#include "tarnel_api/file_format/page.h"
#include "tarnel_api/tarnel/commit_writer.h"
#include "tarnel_api/tarnel/entry_journal.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

// Pages that held records of removed entries: a page whose every record goes is wiped; a page
// shared with live records has the survivors moved to a new page first. Wipes themselves wait
// for the new header (zero_page_and_free), so the previous commit stays readable until then.
Status CommitWriter::process_pending_redactions(EntryJournal* journal) {
  auto pending = space_.take_pending_redactions();
  for (auto& [offset, redaction] : pending) {
    uint64_t count = 0;
    if (auto counted = space_.ref_count(offset)) {
      count = *counted;
    } else {
      auto page = t_.read_page(offset);
      if (!page) continue;
      count = page->objects.size();
    }
    if (count == 0) continue;
    const uint64_t removed = redaction.object_ids.size();
    if (count <= removed) {
      space_.forget_ref_count(offset);
      if (auto r = t_.zero_page_and_free(offset, redaction.length); !r) return r;
      continue;
    }
    auto page = t_.read_page(offset);
    if (!page) return std::unexpected(page.error());
    std::vector<PageObject> survivors;
    std::set<uint64_t> survivor_ids;
    for (auto& object : page->objects) {
      if (redaction.object_ids.contains(object.id)) continue;
      survivor_ids.insert(object.id);
      survivors.push_back(std::move(object));
    }
    page->objects.clear();
    if (survivors.empty()) {
      space_.forget_ref_count(offset);
      if (auto r = t_.zero_page_and_free(offset, redaction.length); !r) return r;
      continue;
    }
    ++commit_.page_sequence;
    auto sized = t_.size_page(survivors);
    if (!sized) return std::unexpected(sized.error());
    const uint64_t new_size = sized->size;
    uint64_t moved_to = 0;
    if (auto slot = space_.allocate(new_size)) {
      moved_to = slot->start;
    } else {
      auto end = t_.virtual_len();
      if (!end) return std::unexpected(end.error());
      moved_to = *end;
    }
    t_.stage_sized_page(moved_to, commit_.page_sequence, std::move(survivors), std::move(*sized),
                        false);
    auto moves = [&](const TocEntry& entry) {
      if (entry.chunks.empty()) {
        return entry.record_page_length != 0 && entry.record_page_offset == offset;
      }
      for (const auto& chunk : entry.chunks) {
        for (const auto& seg : chunk.segments) {
          if (seg.page_offset == offset && survivor_ids.contains(seg.object_id)) return true;
        }
      }
      return false;
    };
    for (auto& [path, entry] : ns_.entries) {
      if (entry.tombstone || !moves(entry)) continue;
      if (journal != nullptr) journal->keep(path, entry);
      if (entry.chunks.empty()) {
        entry.record_page_offset = moved_to;
        entry.record_page_length = new_size;
      } else {
        for (auto& chunk : entry.chunks) {
          for (auto& seg : chunk.segments) {
            if (seg.page_offset == offset && survivor_ids.contains(seg.object_id)) {
              seg.page_offset = moved_to;
              seg.page_length = new_size;
            }
          }
        }
        // The record fields name the first segment; left behind, they would name a wiped page.
        if (entry.record_page_offset == offset && survivor_ids.contains(entry.record_object_id)) {
          entry.record_page_offset = moved_to;
          entry.record_page_length = new_size;
        }
      }
      t_.mark_toc_dirty(path);
    }
    space_.forget_ref_count(offset);
    space_.set_ref_count(moved_to, count - removed);
    if (auto r = t_.zero_page_and_free(offset, redaction.length); !r) return r;
  }
  return {};
}

}  // namespace tarnel::engine
