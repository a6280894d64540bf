// Entries rebuilt from scanned records: how later records merge into earlier ones and how the
// scanned copies of a frame's segments join the chunks that read from it.
#include "tarnel_api/recovery/recovered_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/file_format/segment_payload.h"
#include "tarnel_api/file_format/symlink_payload.h"

namespace tarnel::recovery {
namespace {

using model::TarnelPath;
using toc::FileChunk;
using toc::SegmentLocation;
using toc::TocEntry;
using toc::TocEntryKind;

TarnelPath P(std::string_view text) {
  return TarnelPath::from_api(text, false).value();
}

FileChunk chunk(uint64_t frame, uint64_t file_offset, uint64_t length,
                std::vector<SegmentLocation> segments) {
  return FileChunk{P("/f"), file_offset, length, 0,  frame,
                   0,       length,      length, {}, std::move(segments)};
}

TocEntry file(uint64_t size, std::vector<FileChunk> chunks, uint64_t record_at = 1000) {
  return TocEntry{P("/f"), std::move(chunks), size, record_at, 1024, 7, 0640,
                  false,   TocEntryKind::File};
}

TEST(RecoveredEntries, LaterRecordsMergeIntoTheFileTheyContinue) {
  EntriesMap entries;
  // A file in three frames, met out of order; sizes come from the ends of the chunks.
  apply_scanned_entry(entries, file(0, {chunk(2, 2048, 2048, {{5000, 4096, 7, 0, 2048}})}, 5000));
  apply_scanned_entry(entries, file(0, {chunk(1, 0, 2048, {{1000, 4096, 7, 0, 2048}})}, 1000));
  apply_scanned_entry(entries, file(0, {chunk(3, 4096, 100, {{9000, 1024, 8, 0, 100}})}, 9000));
  // A second copy of the first frame's segment joins its chunk.
  apply_scanned_entry(entries, file(0, {chunk(1, 0, 2048, {{7000, 4096, 9, 0, 2048}})}, 7000));
  ASSERT_EQ(entries.size(), 1u);
  const TocEntry& f = entries.at(P("/f"));
  EXPECT_EQ(f.size, 4196u);
  EXPECT_EQ(f.chunks.size(), 3u);
  EXPECT_EQ(f.chunks[0].segments.size(), 1u);
  EXPECT_EQ(f.chunks[1].segments.size(), 2u);
  // The record is the lowest page's, with that page's object.
  EXPECT_EQ(f.record_page_offset, 1000u);
  EXPECT_EQ(f.mode, 0640u);

  // A symlink or a tombstone replaces whatever was there, and a file replaces those.
  TocEntry link{P("/f"), {}, 0, 300, 1024, 4, 0777, false, TocEntryKind::Symlink};
  apply_scanned_entry(entries, link);
  EXPECT_EQ(entries.at(P("/f")).kind, TocEntryKind::Symlink);
  apply_scanned_entry(entries, file(10, {chunk(4, 0, 10, {})}));
  EXPECT_EQ(entries.at(P("/f")).kind, TocEntryKind::File);
  EXPECT_EQ(entries.at(P("/f")).chunks.size(), 1u);
}

TEST(RecoveredEntries, ScannedCopiesJoinTheChunksOfTheirFrameInFrameOrder) {
  EntriesMap entries;
  FileChunk c = chunk(1, 0, 300, {{1000, 1024, 7, 100, 200}});
  c.stored_length = c.plain_length = 300;
  entries.emplace(P("/f"), file(300, {c}));
  entries.emplace(P("/dead"),
                  TocEntry{P("/dead"), {c}, 300, 0, 0, 0, 0600, true, TocEntryKind::File});
  SegmentsMap segments;
  const ScannedSegment first{{}, 1, 300, 300, 2000, 1024, 3, 0, 100, 0};
  ScannedSegment other_frame = first;
  other_frame.frame_checksum[0] = 1;  // another frame under the same id
  ScannedSegment again{{}, 1, 300, 300, 1000, 1024, 7, 100, 200, 0};  // the one held
  segments[1] = {first, other_frame, again};
  segments[2] = {ScannedSegment{{}, 2, 300, 300, 3000, 1024, 1, 0, 300, 0}};
  attach_scanned_file_segments(entries, segments);
  const auto& got = entries.at(P("/f")).chunks.front().segments;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (SegmentLocation{2000, 1024, 3, 0, 100}));
  EXPECT_EQ(got[1], (SegmentLocation{1000, 1024, 7, 100, 200}));
  // Tombstones are left as they are.
  EXPECT_EQ(entries.at(P("/dead")).chunks.front().segments.size(), 1u);
}

TEST(RecoveredEntries, RecordsDescribeSymlinksAndTheFilesOfAFrameManifest) {
  auto link = file_format::encode_symlink_payload(P("/l"), P("/t"));
  const file_format::RecordView symlink{link.span(),
                                        {4, 1024, 500, 9, file_format::RecordKind::Symlink}};
  auto entries = decode_index_records(symlink).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0],
            (TocEntry{P("/l"), {}, 0, 500, 1024, 9, 0777, false, TocEntryKind::Symlink}));

  file_format::CompressionFrameManifest manifest{
      8, 0, 30, 30, {}, {{P("/a"), 0640, 10, 0, 0, 10}, {P("/b"), 0600, 0, 4096, 10, 20}}};
  const std::vector<uint8_t> data(20, 1);
  auto with_manifest =
      file_format::encode_compression_frame_segment_payload(manifest, 0, data).value();
  const file_format::RecordView head{with_manifest.span(),
                                     {6, 2048, 700, 3, file_format::RecordKind::FileData}};
  entries = decode_index_records(head).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, P("/a"));
  EXPECT_EQ(entries[0].size, 10u);
  EXPECT_EQ(entries[0].mode, 0640u);
  EXPECT_EQ(entries[1].size, 0u);  // a piece of a file stored in several frames
  EXPECT_EQ(entries[1].chunks.front().file_offset, 4096u);
  EXPECT_EQ(entries[1].chunks.front().offset_in_frame, 10u);
  EXPECT_EQ(entries[1].chunks.front().segments,
            (std::vector<SegmentLocation>{{700, 2048, 3, 0, 20}}));
  auto tail =
      file_format::encode_compression_frame_segment_payload(manifest, 20, std::span(data).first(10))
          .value();
  EXPECT_TRUE(
      decode_index_records({tail.span(), {6, 2048, 800, 4, file_format::RecordKind::FileData}})
          .value()
          .empty());

  // A record that does not decode is an error, counted by whoever rebuilds from it.
  const std::vector<uint8_t> junk{1, 2, 3};
  EXPECT_FALSE(decode_index_records({junk, {1, 1024, 1, 1, file_format::RecordKind::Symlink}}));
  ScannedRecords records({[](std::string_view, uint64_t) { return true; }, {}});
  records.visit({junk, {1, 1024, 1, 1, file_format::RecordKind::Symlink}});
  records.visit({junk, {1, 1024, 1, 2, file_format::RecordKind::FileData}});
  records.visit(symlink);
  EXPECT_EQ(records.failed_records(), 2u);
  EXPECT_EQ(records.rebuilt_entries().size(), 1u);
}

}  // namespace
}  // namespace tarnel::recovery
