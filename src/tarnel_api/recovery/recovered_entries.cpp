/*
 * Turns scanned records into contents entries and joins them with the segments that hold their
 * bytes. A manifest yields entries whose chunks know one segment only, and
 * attach_scanned_file_segments adds the others by frame id. A scan feeds visit first, and what it
 * stored is sorted and merged when asked for, since records may arrive in another order than they
 * were written. Merging runs through apply_scanned_entry and merge_recovered_chunk, which rely on
 * being given older records before newer ones.
 */
#include "tarnel_api/recovery/recovered_entries.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "tarnel_api/file_format/segment_payload.h"
#include "tarnel_api/file_format/symlink_payload.h"
#include "tarnel_api/model/stable_order.h"
#include "tarnel_api/toc/toc_btree.h"

namespace tarnel::recovery {
namespace {

using file_format::DecodedFileChunkView;
using file_format::RecordKind;
using file_format::RecordView;
using toc::FileChunk;
using toc::SegmentLocation;
using toc::TocEntry;
using toc::TocEntryKind;

TocEntry symlink_entry(const RecordView& record, model::TarnelPath link) {
  return TocEntry{std::move(link),
                  {},
                  0,
                  record.place.page_offset,
                  record.place.page_size,
                  record.place.object_id,
                  toc::kDefaultSymlinkMode,
                  false,
                  TocEntryKind::Symlink};
}

// One file entry per slice of the manifest the segment carries; none without one.
std::vector<TocEntry> file_entries(const RecordView& record, const DecodedFileChunkView& view) {
  std::vector<TocEntry> out;
  if (!view.manifest) return out;
  out.reserve(view.manifest->slices.size());
  for (const auto& slice : view.manifest->slices) {
    // The chunk starts with the segment that carried the manifest and nothing else. When that
    // segment holds bytes 0 to 40 of a frame stored in 100, the chunk cannot be read whole until
    // the segments for 40 to 100 are attached.
    FileChunk chunk{
        slice.path,
        slice.file_offset,
        slice.length,
        slice.frame_offset,
        view.frame_id,
        view.codec,
        view.plain_length,
        view.stored_length,
        view.checksum,
        {SegmentLocation{record.place.page_offset, record.place.page_size, record.place.object_id,
                         view.segment_offset, view.data.size()}}};
    toc::ChunkList chunks;
    chunks.push_back(std::move(chunk));
    out.push_back(TocEntry{slice.path, std::move(chunks), slice.file_size, record.place.page_offset,
                           record.place.page_size, record.place.object_id, slice.permissions, false,
                           TocEntryKind::File});
  }
  return out;
}

ScannedSegment segment_of(const RecordView& record, const DecodedFileChunkView& view) {
  return ScannedSegment{view.checksum,
                        view.frame_id,
                        view.plain_length,
                        view.stored_length,
                        record.place.page_offset,
                        record.place.page_size,
                        record.place.object_id,
                        view.segment_offset,
                        view.data.size(),
                        view.codec};
}

// Lengths are left out of the comparison. Two copies of the same frame part in different pages
// count as different locations, so both are kept and either can serve a read.
bool same_location(const SegmentLocation& a, const SegmentLocation& b) noexcept {
  return a.page_offset == b.page_offset && a.object_id == b.object_id &&
         a.offset_in_frame == b.offset_in_frame;
}

void add_location(FileChunk& chunk, const SegmentLocation& location) {
  const bool held =
      std::any_of(chunk.segments.begin(), chunk.segments.end(),
                  [&](const SegmentLocation& l) { return same_location(l, location); });
  if (!held) chunk.segments.push_back(location);
}

// The end of the last chunk, or 0 when an end does not fit 64 bits.
uint64_t end_of_chunks(const toc::ChunkList& chunks) noexcept {
  uint64_t end = 0;
  for (const FileChunk& c : chunks) {
    // Tested by subtraction so that the sum itself cannot wrap: with an offset 10 below 2^64 the
    // room left is 9, and a length of 20 is refused.
    if (c.length > std::numeric_limits<uint64_t>::max() - c.file_offset) return 0;
    // The maximum is taken over all chunks because the list need not be in file order: 100 to 150
    // followed by 0 to 100 still ends at 150.
    end = std::max(end, c.file_offset + c.length);
  }
  return end;
}

// Records of one page share its sequence, so the sort has to be stable to leave them in the order
// visit met them.
template <class T>
void in_record_order(std::vector<T>& found) {
  model::stable_sort_by(found, [](const T& a, const T& b) { return a.sequence < b.sequence; });
}

}  // namespace

Result<std::vector<TocEntry>> decode_index_records(const RecordView& record) {
  switch (record.place.kind) {
    case RecordKind::Symlink: {
      auto link = file_format::decode_symlink_payload(record.payload);
      if (!link) return std::unexpected(std::move(link.error()));
      return std::vector<TocEntry>{symlink_entry(record, std::move(link->link))};
    }
    case RecordKind::FileData: {
      auto view = file_format::decode_compression_frame_segment_payload_view(record.payload);
      if (!view) return std::unexpected(std::move(view.error()));
      return file_entries(record, *view);
    }
    default:
      return std::vector<TocEntry>{};
  }
}

// Frame, file offset, length and offset in the frame together identify a slice. The same slice of
// frame 7 found in two pages ends as one chunk with two locations, while the same file range read
// from frame 9 becomes a second chunk.
void merge_recovered_chunk(toc::ChunkList& chunks, FileChunk chunk) {
  for (FileChunk& held : chunks) {
    if (held.frame_id == chunk.frame_id && held.file_offset == chunk.file_offset &&
        held.length == chunk.length && held.offset_in_frame == chunk.offset_in_frame) {
      for (const SegmentLocation& location : chunk.segments)
        add_location(held, location);
      return;
    }
  }
  chunks.push_back(std::move(chunk));
}

void apply_scanned_entry(EntriesMap& entries, TocEntry entry) {
  if (entry.tombstone || entry.kind != TocEntryKind::File) {
    // Copied first, so that the key does not refer into an entry that is being moved away.
    model::TarnelPath path = entry.path;
    entries.insert_or_assign(std::move(path), std::move(entry));
    return;
  }
  // Zero stands for a size not given. It is filled in before the lookup so that the merge below
  // compares real ends: chunks ending at 300 and then at 500 give a size of 500, in either order.
  if (entry.size == 0) entry.size = end_of_chunks(entry.chunks);
  auto it = entries.find(entry.path);
  if (it == entries.end() || it->second.tombstone || it->second.kind != TocEntryKind::File) {
    model::TarnelPath path = entry.path;
    entries.insert_or_assign(std::move(path), std::move(entry));
    return;
  }
  TocEntry& held = it->second;
  held.size = std::max(held.size, entry.size);
  // The record moves with its page offset: a page offset and another page's object id would
  // name nothing.
  if (entry.record_page_offset < held.record_page_offset) {
    held.record_page_offset = entry.record_page_offset;
    held.record_object_id = entry.record_object_id;
  }
  held.record_page_length = std::max(held.record_page_length, entry.record_page_length);
  for (FileChunk& chunk : entry.chunks)
    merge_recovered_chunk(held.chunks, std::move(chunk));
}

std::optional<ScannedSegment> scanned_segment(const RecordView& record) {
  if (record.place.kind != RecordKind::FileData) return std::nullopt;
  auto view = file_format::decode_compression_frame_segment_payload_view(record.payload);
  if (!view) return std::nullopt;
  return segment_of(record, *view);
}

void attach_scanned_file_segments(EntriesMap& entries, const SegmentsMap& segments) {
  for (auto& [path, entry] : entries) {
    if (entry.tombstone || entry.kind != TocEntryKind::File) continue;
    for (FileChunk& chunk : entry.chunks) {
      if (auto found = segments.find(chunk.frame_id); found != segments.end()) {
        for (const ScannedSegment& s : found->second) {
          // The frame id alone is not enough. A segment that differs in length, codec or checksum
          // belongs to other frame content, and its bytes must not be mixed into this chunk's.
          if (s.plain_length != chunk.plain_length || s.stored_length != chunk.stored_length ||
              s.codec != chunk.codec || s.frame_checksum != chunk.checksum) {
            continue;
          }
          add_location(chunk, SegmentLocation{s.page_offset, s.page_length, s.object_id,
                                              s.offset_in_frame, s.length});
        }
      }
      // Runs even when the scan found nothing for the frame. Copies at the same offset keep their
      // order, so locations held before come ahead of those just added.
      model::stable_sort_by(chunk.segments, [](const SegmentLocation& a, const SegmentLocation& b) {
        return a.offset_in_frame < b.offset_in_frame;
      });
    }
  }
}

void ScannedRecords::visit(const RecordView& record) {
  // Without a path filter only segments are gathered: symlinks and contents nodes are passed over,
  // and file data that does not decode is not counted as failed.
  const bool rebuild = static_cast<bool>(wanted_.path);
  const uint64_t order = order_++;
  if (record.place.kind == RecordKind::Symlink && rebuild) {
    auto link = file_format::decode_symlink_payload(record.payload);
    if (!link) {
      ++failed_;
    } else if (wanted_.path(link->link.view(), record.place.sequence)) {
      entries_.push_back(
          {{record.place.sequence, order}, symlink_entry(record, std::move(link->link))});
    }
    return;
  }
  if (record.place.kind == RecordKind::TocNode && rebuild) {
    remember_listed(record);
    return;
  }
  if (record.place.kind != RecordKind::FileData) return;
  auto view = file_format::decode_compression_frame_segment_payload_view(record.payload);
  if (!view) {
    if (rebuild) ++failed_;
    return;
  }
  // Decided apart from the path filter and before the manifest is looked at: a segment without a
  // manifest, or of a file whose path is refused, can still supply bytes to a chunk known from
  // elsewhere.
  if (!wanted_.frame || wanted_.frame(view->frame_id, record.place.sequence)) {
    segments_.push_back({{record.place.sequence, order}, segment_of(record, *view)});
  }
  if (!rebuild || !view->manifest) return;
  for (TocEntry& entry : file_entries(record, *view)) {
    if (wanted_.path(entry.path.view(), record.place.sequence)) {
      // Must precede the move below, which takes the path with the entry. A manifest size of zero
      // does not count as given.
      if (entry.size != 0) sized_.insert(entry.path.text());
      entries_.push_back({{record.place.sequence, order}, std::move(entry)});
    }
  }
}

void ScannedRecords::remember_listed(const RecordView& record) {
  auto node = toc::decode_toc_node(record.payload);
  if (!node) return;
  auto* entries = std::get_if<0>(&node->value);
  if (entries == nullptr) return;
  for (TocEntry& entry : *entries) {
    // An entry without chunks could never match in listed_size, yet would displace an older one
    // that can.
    if (entry.tombstone || entry.kind != toc::TocEntryKind::File || entry.chunks.empty()) continue;
    auto it = listed_.find(entry.path.text());
    if (it == listed_.end()) {
      // Taken out before the entry moves, because the order in which call arguments are evaluated
      // is not fixed.
      std::string path = entry.path.text();
      listed_.emplace(std::move(path), std::pair(record.place.sequence, std::move(entry)));
    } else if (it->second.first <= record.place.sequence) {
      it->second = {record.place.sequence, std::move(entry)};
    }
  }
}

std::optional<uint64_t> ScannedRecords::listed_size(const TocEntry& rebuilt) const {
  auto it = listed_.find(rebuilt.path.text());
  // With no chunks to compare, the loop below would accept any listed entry.
  if (it == listed_.end() || rebuilt.chunks.empty()) return std::nullopt;
  const TocEntry& listed = it->second.second;
  // The match goes one way: each rebuilt chunk must be listed, but the leaf may list more. If it
  // lists 0 to 100 and 100 to 200 with size 200, a file rebuilt with just the first chunk gets
  // 200, which shows that its end is missing.
  for (const toc::FileChunk& chunk : rebuilt.chunks) {
    const bool same = std::any_of(listed.chunks.begin(), listed.chunks.end(), [&](const auto& c) {
      return c.frame_id == chunk.frame_id && c.checksum == chunk.checksum &&
             c.file_offset == chunk.file_offset && c.length == chunk.length;
    });
    if (!same) return std::nullopt;
  }
  return listed.size;
}

// Leaves the stored entries untouched, so it can be called again with another bound. The bound is
// exclusive: after 10, a record of sequence 10 is left out and one of 11 is taken.
EntriesMap ScannedRecords::rebuilt_entries(std::optional<uint64_t> after) const {
  std::vector<const FoundEntry*> found;
  found.reserve(entries_.size());
  for (const FoundEntry& e : entries_) {
    if (!after || e.sequence > *after) found.push_back(&e);
  }
  model::stable_sort_by(
      found, [](const FoundEntry* a, const FoundEntry* b) { return a->sequence < b->sequence; });
  EntriesMap out;
  for (const FoundEntry* e : found)
    apply_scanned_entry(out, e->entry);
  return out;
}

// Hands the segments over once: the store is emptied, so a second call gives an empty map. Sorting
// before grouping puts each frame's list in record order.
SegmentsMap ScannedRecords::segments() {
  in_record_order(segments_);
  SegmentsMap out;
  for (const FoundSegment& found : segments_)
    out[found.segment.frame_id].push_back(found.segment);
  segments_.clear();
  return out;
}

}  // namespace tarnel::recovery
