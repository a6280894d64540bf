#pragma once

// Rebuilding contents entries from the records a scan found: files from the manifests of their
// frames and symlinks from their records, merged as later records win, and every copy of a
// frame's segments the scan found attached to the chunks that read from that frame.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_api/file_format/page_scanner.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::recovery {

// Contents entries by path (the byte order of the path texts).
using EntriesMap = std::map<model::TarnelPath, toc::TocEntry>;

// One file-data segment a scan found.
struct ScannedSegment {
  toc::FrameChecksum frame_checksum{};
  uint64_t frame_id = 0;
  uint64_t plain_length = 0;
  uint64_t stored_length = 0;
  uint64_t page_offset = 0;
  uint64_t page_length = 0;
  uint64_t object_id = 0;
  uint64_t offset_in_frame = 0;
  uint64_t length = 0;
  uint8_t codec = 0;

  friend bool operator==(const ScannedSegment&, const ScannedSegment&) = default;
};

// The segments found of each frame, by frame id, in record order.
using SegmentsMap = std::map<uint64_t, std::vector<ScannedSegment>>;

// The entries one scanned record describes: a symlink record its link (size 0, mode 0777, its
// record's place); the segment that carries a frame's manifest one file entry per slice, each
// with one chunk naming that segment (the frame's other segments give none). Every other
// record gives none; so deletions are not applied, and a deleted file whose pages survive
// comes back. Errors are the record decoders'.
[[nodiscard]] Result<std::vector<toc::TocEntry>> decode_index_records(
    const file_format::RecordView& record);

// Later records win: a tombstone or a non-file replaces what is there; a file given without a
// size is as long as the end of its last chunk; a file over a live file merges into it (the
// larger size, the record of the lower page, each chunk merged), keeping its path and mode.
void apply_scanned_entry(EntriesMap& entries, toc::TocEntry entry);

// A chunk of the same frame slice as one held gives it the segment locations it lacks;
// another is added.
void merge_recovered_chunk(toc::ChunkList& chunks, toc::FileChunk chunk);

// The segment a file-data record holds, or nothing when it does not parse.
std::optional<ScannedSegment> scanned_segment(const file_format::RecordView& record);

// Gives every chunk of every live file each scanned segment of its frame (the same frame id,
// lengths, codec and checksum) that it does not hold yet, then orders the chunk's locations
// by their offset in the frame.
void attach_scanned_file_segments(EntriesMap& entries, const SegmentsMap& segments);

// What one scan gathers for rebuilding the entries: the segments, and, when asked for, the
// entries that scanned records describe. Records are taken in record order: by the write
// sequence of their pages, file order within one.
class ScannedRecords {
 public:
  struct Wanted {
    // Entries are rebuilt only for paths this accepts, told with the write sequence of the
    // record; none at all when it is empty.
    std::function<bool(std::string_view path, uint64_t sequence)> path;
    // Segments are kept only of frames this accepts; all of them when it is empty.
    std::function<bool(uint64_t frame_id, uint64_t sequence)> frame;
  };
  explicit ScannedRecords(Wanted wanted) : wanted_(std::move(wanted)) {}

  void visit(const file_format::RecordView& record);

  // The entries rebuilt from the records, applied in record order; only from records written
  // after the sequence `after` when it is given.
  EntriesMap rebuilt_entries(std::optional<uint64_t> after = std::nullopt) const;
  // Whether some manifest gave the file's size: a file stored in several frames has none,
  // and without a contents tree nothing tells where it ends.
  bool sized(const model::TarnelPath& path) const { return sized_.contains(path.text()); }
  // The size a contents-tree leaf the scan met (of any commit, or of one that is lost) gives
  // the file whose chunks read from the same frames: that leaf describes the same content.
  std::optional<uint64_t> listed_size(const toc::TocEntry& rebuilt) const;
  SegmentsMap segments();
  // Records that did not decode while entries were rebuilt.
  uint64_t failed_records() const noexcept { return failed_; }

 private:
  struct Found {
    uint64_t sequence = 0;
    uint64_t order = 0;
  };
  struct FoundEntry : Found {
    toc::TocEntry entry;
  };
  struct FoundSegment : Found {
    ScannedSegment segment;
  };

  void remember_listed(const file_format::RecordView& record);

  Wanted wanted_;
  std::vector<FoundEntry> entries_;
  std::vector<FoundSegment> segments_;
  uint64_t order_ = 0;
  uint64_t failed_ = 0;
  std::set<std::string> sized_;
  // The files of the contents-tree leaves met, the latest written for each path.
  std::map<std::string, std::pair<uint64_t, toc::TocEntry>> listed_;
};

}  // namespace tarnel::recovery
