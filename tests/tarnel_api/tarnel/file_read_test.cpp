// Reading stored file content: chunk checks against the frame's segments, whole files with
// holes, and the decoded-frame cache.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tarnel_api/file_format/compression_frame.h"
#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/segment_payload.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using model::ErrorKind;
using storage::WorkloadProfile;
using toc::FileChunk;
using toc::TocEntryKind;

constexpr std::array<uint8_t, 32> kKey{9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr uint64_t kMiB = 1048576;

// The result is unwrapped unchecked, so the tests may only pass texts that from_api accepts.
TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// Compressible content: seven equal bytes in a row, each run 31 above the one before, modulo 256.
// With seed 1, bytes 0 to 6 are 1, bytes 7 to 13 are 32 and bytes 14 to 20 are 63. As 31 is odd,
// the sequence repeats only after 256 runs, which is 1792 bytes.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>((i / 7) * 31 + seed);
  return v;
}

// Bytes that do not compress (a simple generator is enough to defeat zstd).
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // The product wraps modulo 2^32. The + 1 gives seed 0 a start of 1, because the xorshift steps
  // below never leave a state of 0 and would fill the buffer with zeros.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

std::vector<uint8_t> bytes_of(const page_api::ZeroizingBuffer& b) {
  // The two pointers select the vector's range constructor, so the result is a copy that can be
  // compared with the expected vectors and outlives the buffer.
  return {b.data(), b.data() + b.size()};
}

Tarnel fresh(WorkloadProfile profile = WorkloadProfile::Interactive) {
  TarnelOptions options;
  options.workload = profile;
  return Tarnel::create_with_options(kKey, options);
}

// One slice of a frame under construction.
struct SliceSpec {
  // The path goes into the manifest slice and from there into the chunk's owner_path, so a test
  // that wants a mismatch has to change the chunk afterwards.
  std::string path;
  std::vector<uint8_t> data;
  // Where the data starts in the file, not in the frame; the place in the frame follows from the
  // order of the specs.
  uint64_t file_offset = 0;
  uint64_t recorded_size = 0;  // what the manifest records as the file's size
};

// How a frame is encoded and spread over pages. In these tests level 0 gives codec 0 (stored) and
// level 1 gives codec 1 for compressible data. The segment count must not be 0, since stage_frame
// divides by it.
struct FrameLayout {
  int32_t level = 1;
  size_t segments = 1;
  bool page_per_segment = false;
};

// Frames the slices with the format's encoders, stages the segment pages and returns one
// chunk per slice; object ids are frame_id * 100 + segment number.
std::vector<FileChunk> stage_frame(Tarnel& t, uint64_t frame_id,
                                   const std::vector<SliceSpec>& specs, FrameLayout layout = {}) {
  std::vector<uint8_t> plain;
  file_format::CompressionFrameManifest manifest;
  for (const auto& s : specs) {
    // The frame offset is the length of plain before this slice is appended, so slices lie end to
    // end and the insert has to come second. Slices of 3000 and 5000 bytes get the offsets 0 and
    // 3000.
    manifest.slices.push_back(
        {P(s.path), 0600, s.recorded_size, s.file_offset, plain.size(), s.data.size()});
    plain.insert(plain.end(), s.data.begin(), s.data.end());
  }
  // The codec, stored length and checksum are known only after encoding, so the manifest is
  // completed here, before any segment payload is made from it.
  auto frame = file_format::encode_compression_frame_with_level(plain, layout.level);
  manifest.frame_id = frame_id;
  manifest.codec = frame.codec;
  manifest.plain_length = plain.size();
  manifest.stored_length = frame.stored.size();
  // The checksum covers the stored bytes, not the plain ones, so a damaged frame can be told
  // without decoding it.
  manifest.checksum = file_format::strong_checksum(frame.stored.span());

  const size_t stored = frame.stored.size();
  // Rounded up, so that the segments together cover all stored bytes: 8000 bytes in three segments
  // give 2667 each, and the last one holds the remaining 2666.
  const size_t per = (stored + layout.segments - 1) / layout.segments;
  std::vector<toc::SegmentLocation> locations;
  std::vector<PageObject> pending;
  // Indexes into locations of the segments whose objects wait in pending; both lists are filled
  // and cleared together.
  std::vector<size_t> pending_segments;
  // Writes the waiting objects as one page. The size is taken first because the allocation needs
  // it, and the segments' locations are filled in before the objects are moved away.
  auto stage = [&]() {
    auto size = file_format::page_size_for_encoded_objects(pending).value();
    uint64_t at = t.allocate_page_offset(size).value();
    for (size_t i : pending_segments) {
      // Segments are recorded with page offset and length 0 until their page has been allocated;
      // here they get the real place.
      locations[i].page_offset = at;
      locations[i].page_length = size;
    }
    EXPECT_TRUE(t.write_decoded_page_at_with_policy(at, 1, std::move(pending), false));
    // A moved-from vector has no specified content, so it is cleared before the next segment is
    // pushed.
    pending.clear();
    pending_segments.clear();
  };
  for (size_t i = 0; i < layout.segments; ++i) {
    // Rounding up can put a late segment's start past the end: 5 stored bytes in four segments
    // give 2 each, and the fourth would start at 6. Held at 5 it becomes an empty segment;
    // otherwise stored - from would wrap to a huge length.
    const size_t from = std::min(stored, i * per);
    const size_t n = std::min(per, stored - from);
    auto payload = file_format::encode_compression_frame_segment_payload(
                       manifest, from, frame.stored.span().subspan(from, n))
                       .value();
    // Frame 7000 gets the object ids 700000, 700001 and so on. Frames staged in one container need
    // different frame ids, and fewer than 101 segments each, for their object ids to stay apart.
    const uint64_t id = frame_id * 100 + i;
    pending.push_back(PageObject{file_format::PagePayload(std::move(payload)), id, 4});
    // Taken before the push_back below, so it is the index that the new location is about to get.
    pending_segments.push_back(locations.size());
    locations.push_back({0, 0, id, from, n});
    if (layout.page_per_segment) stage();
  }
  // Without a page per segment, all objects are still waiting here and share one page; with it,
  // nothing is left to write.
  if (!pending.empty()) stage();

  std::vector<FileChunk> chunks;
  // Runs after the last page is staged, since each chunk copies the complete location list. The
  // chunks come in the order of the specs, and all of them name all segments of the frame,
  // whichever part of it they use.
  for (const auto& slice : manifest.slices) {
    chunks.push_back(FileChunk{slice.path, slice.file_offset, slice.length, slice.frame_offset,
                               frame_id, manifest.codec, manifest.plain_length,
                               manifest.stored_length, manifest.checksum, locations});
  }
  return chunks;
}

// Enters a file directly into the table, past the adding code, so that a test decides its size and
// chunk list freely, also where they contradict each other.
void put_file(Tarnel& t, const std::string& path, uint64_t size, std::vector<FileChunk> chunks) {
  TocEntry e{P(path), std::move(chunks), size, 0, 0, 0, 0600, false, TocEntryKind::File};
  // The entry's record fields repeat the place of the first chunk's first segment. A file without
  // chunks or segments keeps zeros there. The chunks were moved into the entry, so they are read
  // from it and no longer from the parameter.
  if (!e.chunks.empty() && !e.chunks.front().segments.empty()) {
    const auto& s = e.chunks.front().segments.front();
    e.record_page_offset = s.page_offset;
    e.record_page_length = s.page_length;
    e.record_object_id = s.object_id;
  }
  t.put_entry(std::move(e));
}

// Counts page lookups whether or not the page cache could answer them. If the sum does not grow
// during a read, the read asked for no page at all and was served from a decoded frame.
uint64_t page_reads(const Tarnel& t) {
  auto s = t.page_cache_stats();
  return s.hits + s.misses;
}

TEST(FileRead, FramesOfEveryLayoutReadBackAndSurviveCommit) {
  struct Case {
    const char* what;
    int32_t level;
    size_t segments;
    bool page_per_segment;
  } cases[] = {
      {"compressed, one segment", 1, 1, false},
      {"stored, one segment", 0, 1, false},
      {"compressed, three segments in one page", 1, 3, false},
      {"stored, three segments in three pages", 0, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tarnel t = fresh();
    auto a = pattern(3000, 1);
    // The stored cases mix in bytes that do not compress; the compressed ones need content that
    // does, or the codec expected below would not be chosen.
    auto b = c.level == 0 ? noise(5000, 2) : pattern(5000, 2);
    // Both files share one frame, so reading /b also shows that its slice is cut out at offset
    // 3000 and not at the start.
    auto chunks = stage_frame(t, 7000, {{"/a", a, 0, a.size()}, {"/b", b, 0, b.size()}},
                              {c.level, c.segments, c.page_per_segment});
    EXPECT_EQ(chunks[0].codec, c.level == 0 ? 0 : 1);
    put_file(t, "/a", a.size(), {chunks[0]});
    put_file(t, "/b", b.size(), {chunks[1]});
    EXPECT_EQ(bytes_of(t.get_file(P("/a")).value()), a);
    EXPECT_EQ(bytes_of(t.get_file(P("/b")).value()), b);
    // Reads the chunk directly as well, without the entry. The first argument is the size of the
    // owning file, which the slice records here.
    EXPECT_EQ(bytes_of(t.read_file_chunk_compression_frame(b.size(), chunks[1]).value()), b);

    ASSERT_TRUE(t.commit());
    // The reopened handle has only the committed bytes to work from, so these reads cover the
    // stored pages and the chunk lists in the contents tree.
    auto reopened = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {});
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(bytes_of(reopened->get_file(P("/a")).value()), a);
    EXPECT_EQ(bytes_of(reopened->get_file(P("/b")).value()), b);
  }
}

TEST(FileRead, ChunksThatDisagreeWithTheirFrameAreRefused) {
  Tarnel t = fresh();
  auto a = pattern(4000, 3);
  // Two segments on two pages, so that a case can break the second one alone. The recorded size is
  // 0, which leaves the file size out of the comparison.
  auto base = stage_frame(t, 7100, {{"/a", a, 0, 0}}, {1, 2, true})[0];
  // A damaged copy of the frame: one stored byte flipped, the chunk keeps the true checksum.
  auto damaged = stage_frame(t, 7200, {{"/a", a, 0, 0}})[0];
  {
    auto page = t.read_page(damaged.segments[0].page_offset).value();
    auto view = file_format::decode_compression_frame_segment_payload_view(
                    page.objects[0].payload.plain_bytes()->span())
                    .value();
    // A copy that can be changed; the frame has one segment, so this is all of its stored data.
    std::vector<uint8_t> stored(view.data.begin(), view.data.end());
    stored[stored.size() / 2] ^= 0x40;
    // Everything except the data is carried over, including the checksum of the undamaged bytes,
    // so the chunk and the manifest still agree with each other.
    file_format::CompressionFrameManifest m{view.frame_id,     view.codec,
                                            view.plain_length, view.stored_length,
                                            view.checksum,     view.manifest->slices};
    auto payload = file_format::encode_compression_frame_segment_payload(m, 0, stored).value();
    std::vector<PageObject> objects;
    objects.push_back(
        PageObject{file_format::PagePayload(std::move(payload)), damaged.segments[0].object_id, 4});
    // Written back at the same offset under the same object id and with the same data length, so
    // the chunk's segment still finds it and only the checksum can give the damage away.
    ASSERT_TRUE(t.write_decoded_page_at_with_policy(damaged.segments[0].page_offset, 1,
                                                    std::move(objects), false));
  }

  struct Case {
    const char* what;
    std::function<void(FileChunk&)> change;
    uint64_t file_size;
    ErrorKind kind;
  } cases[] = {
      {"intact", [](FileChunk&) {}, 4000, ErrorKind::CorruptRecord /* unused */},
      {"frame checksum", [](FileChunk& c) { c.checksum[0] ^= 1; }, 4000, ErrorKind::CorruptRecord},
      {"frame id", [](FileChunk& c) { c.frame_id += 1; }, 4000, ErrorKind::CorruptRecord},
      {"codec", [](FileChunk& c) { c.codec = 0; }, 4000, ErrorKind::CorruptRecord},
      {"object id not in page", [](FileChunk& c) { c.segments[1].object_id = 1; }, 4000,
       ErrorKind::CorruptRecord},
      {"segment place", [](FileChunk& c) { c.segments[1].offset_in_frame += 1; }, 4000,
       ErrorKind::CorruptRecord},
      {"segment length", [](FileChunk& c) { c.segments[0].length -= 1; }, 4000,
       ErrorKind::CorruptRecord},
      {"missing segment", [](FileChunk& c) { c.segments.pop_back(); }, 4000,
       ErrorKind::CorruptRecord},
      {"slice not in manifest", [](FileChunk& c) { c.length -= 1; }, 4000,
       ErrorKind::CorruptRecord},
      {"other recorded path", [](FileChunk& c) { c.owner_path = P("/b"); }, 4000,
       ErrorKind::CorruptRecord},
      {"stored above plain", [](FileChunk& c) { c.stored_length = c.plain_length + 1; }, 4000,
       ErrorKind::CorruptRecord},
      // Refused before any page is read: the segments point nowhere.
      {"frame above 4 MiB",
       [](FileChunk& c) {
         // One byte above the limit. A frame of exactly 4 MiB is read in
         // WholeFramePiecesOfEveryCodecRead, so the two tests hold the boundary from both sides.
         c.plain_length = 4 * kMiB + 1;
         c.segments[0].page_offset = 1u << 30;
       },
       4000, ErrorKind::SecurityLimitExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes a copy of its own, so that a refusal comes from that case's change and not
    // from an earlier one.
    FileChunk chunk = base;
    c.change(chunk);
    auto r = t.read_file_chunk_compression_frame(c.file_size, chunk);
    // The unchanged chunk has to read, or the refusals of the other cases would prove nothing.
    if (std::string(c.what) == "intact") {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(bytes_of(*r), a);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == ErrorKind::SecurityLimitExceeded) {
      EXPECT_EQ(r.error().text(), "compression-frame exceeds safety limit");
    }
  }
  // The chunk and the manifest match here; it is the stored bytes that contradict the checksum.
  auto r = t.read_file_chunk_compression_frame(4000, damaged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
}

TEST(FileRead, RecordedFileSizeMustMatchTheOwner) {
  Tarnel t = fresh();
  auto data = pattern(500, 4);
  // The slice of /s records the size 500, while the slice of /p records 0, as a piece of a larger
  // file does. The first accepts only an owner of 500 bytes; the second is read for 500 and for
  // 123456 alike.
  auto sized = stage_frame(t, 7300, {{"/s", data, 0, 500}})[0];
  auto piece = stage_frame(t, 7400, {{"/p", data, 0, 0}})[0];
  EXPECT_TRUE(t.read_file_chunk_compression_frame(500, sized));
  EXPECT_EQ(t.read_file_chunk_compression_frame(501, sized).error().kind(),
            ErrorKind::CorruptRecord);
  EXPECT_TRUE(t.read_file_chunk_compression_frame(500, piece));
  EXPECT_TRUE(t.read_file_chunk_compression_frame(123456, piece));
}

TEST(FileRead, WholeFramePiecesOfEveryCodecRead) {
  Tarnel t = fresh();
  // A frame of exactly 4 MiB, compressed, and a stored one in two segments.
  std::vector<uint8_t> big(4 * kMiB);
  // Gives only the letters a to g in a pattern that shifts every 4096 bytes, so the frame
  // compresses well although its plain length is at the limit.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>('a' + (i % 5) + (i / 4096) % 3);
  auto big_chunk = stage_frame(t, 7500, {{"/big", big, 0, 0}})[0];
  ASSERT_EQ(big_chunk.codec, 1);
  put_file(t, "/big", big.size(), {big_chunk});
  EXPECT_EQ(bytes_of(t.get_file(P("/big")).value()), big);

  auto raw = noise(kMiB, 11);
  // Level 0 with two segments on two pages: the stored bytes have to be joined across pages before
  // they can be checked as one frame.
  auto raw_chunk = stage_frame(t, 7550, {{"/raw", raw, 0, 0}}, {0, 2, true})[0];
  ASSERT_EQ(raw_chunk.codec, 0);
  put_file(t, "/raw", raw.size(), {raw_chunk});
  EXPECT_EQ(bytes_of(t.get_file(P("/raw")).value()), raw);
  // The buffer starts with three bytes so that a failed append can be seen to have kept the
  // earlier content and added nothing of its own.
  page_api::ZeroizingBuffer out(std::vector<uint8_t>{1, 2, 3});
  // Changes the local chunk only; the entry of /raw was given a copy before.
  raw_chunk.checksum[3] ^= 1;
  EXPECT_FALSE(t.append_file_chunk(raw.size(), raw_chunk, out));
  EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(FileRead, HolesReadAsZerosAndBadChunkListsAreRefused) {
  Tarnel t = fresh();
  t.put_entry(TocEntry{P("/empty"), {}, 0, 0, 0, 0, 0600, false, TocEntryKind::File});
  // With no chunks at all the whole file is one hole, so the 100 bytes come from the entry's size
  // alone.
  t.put_entry(TocEntry{P("/zeros"), {}, 100, 0, 0, 0, 0600, false, TocEntryKind::File});
  EXPECT_TRUE(t.get_file(P("/empty")).value().empty());
  EXPECT_EQ(bytes_of(t.get_file(P("/zeros")).value()), std::vector<uint8_t>(100, 0));

  auto first = pattern(10, 6);
  auto second = pattern(10, 7);
  // Three slices for the same path, covering [0, 10), [20, 30) and [5, 15) of the file. Each list
  // below picks two of them.
  auto chunks =
      stage_frame(t, 7600, {{"/h", first, 0, 0}, {"/h", second, 20, 0}, {"/h", second, 5, 0}});
  // With a size of 40 the file has a hole between the chunks, [10, 20), and one after the last,
  // [30, 40).
  std::vector<uint8_t> expected(40, 0);
  std::copy(first.begin(), first.end(), expected.begin());
  std::copy(second.begin(), second.end(), expected.begin() + 20);
  put_file(t, "/h", 40, {chunks[0], chunks[1]});
  EXPECT_EQ(bytes_of(t.get_file(P("/h")).value()), expected);
  // The same chunks in reverse order: the content follows their file offsets, not their order in
  // the list.
  put_file(t, "/h", 40, {chunks[1], chunks[0]});
  EXPECT_EQ(bytes_of(t.get_file(P("/h")).value()), expected);

  // [0, 10) and [5, 15) overlap; [20, 30) ends past a size of 25.
  put_file(t, "/h", 40, {chunks[0], chunks[2]});
  EXPECT_EQ(t.get_file(P("/h")).error().kind(), ErrorKind::CorruptRecord);
  put_file(t, "/h", 25, {chunks[0], chunks[1]});
  EXPECT_EQ(t.get_file(P("/h")).error().kind(), ErrorKind::CorruptRecord);
}

// Sizes are recorded by whoever wrote the container: one that no process could hold in memory
// gives an error from the whole-file and range reads instead of escaping as an exception.
TEST(FileRead, SizesBeyondMemoryAreRefusedNotThrown) {
  Tarnel t = fresh();
  // The second size is the largest a uint64_t holds, so offset sums close to it wrap around unless
  // they are guarded.
  for (uint64_t size : {uint64_t{1} << 50, ~uint64_t{0}}) {
    SCOPED_TRACE(size);
    t.put_entry(TocEntry{P("/huge"), {}, size, 0, 0, 0, 0600, false, TocEntryKind::File});
    auto whole = t.get_file(P("/huge"));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind(), ErrorKind::SecurityLimitExceeded);
    EXPECT_EQ(whole.error().message(),
              "security limit exceeded: file content does not fit in memory: /huge");
    // Offset 1 plus this length wraps to 0. The request has to be cut to what remains of the file,
    // which is still too much to hold.
    auto range = t.read_file_range(P("/huge"), 1, ~uint64_t{0});
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().kind(), ErrorKind::SecurityLimitExceeded);
    // What counts is how much is asked for, not how large the file is: three bytes before the end
    // the range is cut from 100 to 3 and read as zeros. For the largest size, size - 3 + 100 would
    // wrap to 96.
    EXPECT_EQ(t.read_file_range(P("/huge"), size - 3, 100).value().size(), 3u);
  }
}

TEST(FileRead, OnlyLiveFilesRead) {
  Tarnel t = fresh();
  ASSERT_TRUE(t.create_dir(P("/d"), false));
  t.put_entry(TocEntry{P("/gone"), {}, 5, 0, 0, 0, 0600, true, TocEntryKind::File});
  t.put_entry(TocEntry{P("/link"), {}, 0, 4096, 1024, 9, 0777, false, TocEntryKind::Symlink});
  for (const char* path : {"/d", "/gone", "/link", "/absent"}) {
    SCOPED_TRACE(path);
    auto r = t.get_file(P(path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    // The error carries the path that was asked for, the same for a directory, a deleted file, a
    // symlink and an absent name.
    EXPECT_EQ(r.error().text(), path);
  }
  EXPECT_EQ(t.get_file(TarnelPath::root()).error().kind(), ErrorKind::InvalidPath);

  auto data = pattern(700, 8);
  // Neither flushed nor committed, so the content has to come from the pending files.
  ASSERT_TRUE(t.add_file_with_permissions(P("/pending"), data, 0600, false));
  EXPECT_EQ(bytes_of(t.get_file(P("/pending")).value()), data);
}

TEST(FileRead, FrameCacheServesRepeatReads) {
  struct Case {
    WorkloadProfile profile;
    bool caches;
  } cases[] = {{WorkloadProfile::Interactive, false},
               {WorkloadProfile::BulkImport, false},
               {WorkloadProfile::ReadMostly, true},
               {WorkloadProfile::ExtractMany, true}};
  for (int level : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.profile)) + " level " + std::to_string(level));
      Tarnel t = fresh(c.profile);
      auto a = level == 0 ? noise(2000, 9) : pattern(2000, 9);
      auto b = level == 0 ? noise(3000, 10) : pattern(3000, 10);
      auto chunks =
          stage_frame(t, 7700, {{"/a", a, 0, a.size()}, {"/b", b, 0, b.size()}}, {level, 1, false});
      put_file(t, "/a", a.size(), {chunks[0]});
      put_file(t, "/b", b.size(), {chunks[1]});
      // Staging the frame may have touched the page cache already, so reads are counted from here.
      const uint64_t before = page_reads(t);
      EXPECT_EQ(bytes_of(t.get_file(P("/a")).value()), a);
      EXPECT_EQ(page_reads(t), before + 1);
      EXPECT_EQ(bytes_of(t.get_file(P("/b")).value()), b);
      // Every profile keeps the last shared frame, so a frame's files read one after the
      // other decode it once; only the reading profiles keep more than one frame.
      EXPECT_EQ(page_reads(t), before + 1);
      EXPECT_EQ(t.decoded_frame_cache().size(), 1u);
      // The budget counts decoded bytes, here 2000 + 3000, at either level.
      EXPECT_EQ(t.decoded_frame_cache_bytes(), a.size() + b.size());
      if (!c.caches) {
        // Handing in a second shared frame shows the limit of one: 7701 takes the place of 7700.
        // The checks after this block need 7700, so the case ends here.
        FileChunk other = chunks[0];
        other.frame_id = 7701;
        t.cache_decoded_compression_frame(other, {{}, {}}, std::vector<uint8_t>(10, 1));
        EXPECT_EQ(t.decoded_frame_cache().size(), 1u);
        EXPECT_TRUE(t.decoded_frame_cache().contains(7701));
        continue;
      }

      // A profile switch keeps what is cached; it only stops new entries.
      t.set_workload_profile(WorkloadProfile::Interactive);
      EXPECT_EQ(bytes_of(t.get_file(P("/a")).value()), a);
      EXPECT_EQ(page_reads(t), before + 1);
      // A chunk naming the cached frame with another checksum is refused; the entry stays.
      FileChunk wrong = chunks[0];
      wrong.checksum[5] ^= 1;
      EXPECT_EQ(t.read_file_chunk_compression_frame(a.size(), wrong).error().kind(),
                ErrorKind::CorruptRecord);
      // The cached slice list decides too: a size the slice does not record is refused.
      EXPECT_EQ(t.read_file_chunk_compression_frame(a.size() + 1, chunks[0]).error().kind(),
                ErrorKind::CorruptRecord);
      EXPECT_EQ(t.decoded_frame_cache().size(), 1u);
      // The refused reads must neither drop the entry nor replace its checksum with the wrong one.
      EXPECT_EQ(t.decoded_frame_cache().begin()->second.checksum, chunks[0].checksum);
    }
  }
}

// A frame of empty files has plain length 0, so each of its chunks also spans the whole frame,
// as a piece of a large file does; yet it is shared, and reading its files one after the other
// must not read its page (and decode its manifest of every file) once per file.
TEST(FileRead, EmptyFilesOfOneSharedFrameReadItsPageOnce) {
  Tarnel t = fresh();
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(t.add_file_with_permissions(P("/e" + std::to_string(i)), {}, 0600, false));
  ASSERT_TRUE(t.commit());
  const uint64_t frame = t.entries().at(P("/e0")).chunks.at(0).frame_id;
  // Makes sure that the first and the last file did land in one frame; with several frames the
  // single page read expected below would not hold.
  ASSERT_EQ(t.entries().at(P("/e19")).chunks.at(0).frame_id, frame);
  const uint64_t before = page_reads(t);
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(t.get_file(P("/e" + std::to_string(i))).value().empty());
  EXPECT_EQ(page_reads(t), before + 1);
  EXPECT_TRUE(t.decoded_frame_cache().contains(frame));
}

// A large file read front to back, as cat and extraction read it, decodes each of its pages
// once and leaves at most one of them in the page cache: a stream must not fill the budget.
TEST(FileRead, ALargeFileReadFrontToBackHoldsOnePageOfTheCache) {
  Tarnel t = fresh();
  // The 5 extra bytes make the last read a short one: the seventh starts at 12 MiB, asks for 2 MiB
  // and gets 1 MiB + 5.
  const auto data = noise(13 * kMiB + 5, 21);
  ASSERT_TRUE(t.add_file_with_permissions(P("/big"), data, 0600, false));
  ASSERT_TRUE(t.commit());
  auto reopened = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {});
  ASSERT_TRUE(reopened) << reopened.error().message();
  // A set, because several segments can lie in one page; its size is the number of pages that have
  // to be decoded.
  std::set<uint64_t> pages;
  const TocEntry& entry = reopened->entries().at(P("/big"));
  for (const auto& chunk : entry.chunks) {
    for (const auto& segment : chunk.segments)
      pages.insert(segment.page_offset);
  }
  // With a single page the checks on misses and on cache use would pass without showing anything.
  ASSERT_GT(pages.size(), 1u);
  const auto before = reopened->page_cache_stats();
  std::vector<uint8_t> read;
  for (uint64_t at = 0; at < data.size(); at += 2 * kMiB) {
    auto piece = reopened->read_file_range(P("/big"), at, 2 * kMiB);
    ASSERT_TRUE(piece) << piece.error().message();
    read.insert(read.end(), piece->data(), piece->data() + piece->size());
  }
  EXPECT_EQ(read, data);
  const auto after = reopened->page_cache_stats();
  // As many misses as there are pages means that no page was dropped and decoded again between two
  // pieces that needed it.
  EXPECT_EQ(after.misses - before.misses, pages.size());
  // Compared with the use before the reads, since opening the container may have left pages in the
  // cache already.
  EXPECT_LE(after.bytes_in_use, before.bytes_in_use + files::kFilePageLimit);
}

TEST(FileRead, FrameCacheEvictsLowestIdsBeyondItsBudget) {
  Tarnel t = fresh(WorkloadProfile::ExtractMany);
  // Only the frame id changes between the insertions; the other fields stay zero or empty, as the
  // budget goes by the buffers handed in.
  FileChunk chunk{P("/x"), 0, 0, 0, 0, 0, 0, 0, {}, {}};
  for (uint64_t id = 1; id <= 17; ++id) {
    // Gives the ids 99 down to 83. Sixteen frames of 4 MiB fill the 64 MiB budget exactly, so only
    // the last insertion has to evict.
    chunk.frame_id = 100 - id;  // inserted in descending id order
    t.cache_decoded_compression_frame_owned(chunk, {}, page_api::ZeroizingBuffer(4 * kMiB));
  }
  EXPECT_EQ(t.decoded_frame_cache().size(), 16u);
  EXPECT_EQ(t.decoded_frame_cache_bytes(), 64 * kMiB);
  // The seventeenth (id 83) went in last and the lowest id then present (84) made room.
  EXPECT_EQ(t.decoded_frame_cache().begin()->first, 83u);
  // Evicting by age would have dropped 99, the first one in; that 84 is gone shows that the order
  // is by id.
  EXPECT_FALSE(t.decoded_frame_cache().contains(84));

  // Replacing an entry under its own id does not evict another.
  chunk.frame_id = 90;
  t.cache_decoded_compression_frame(chunk, {}, std::vector<uint8_t>(kMiB, 1));
  EXPECT_EQ(t.decoded_frame_cache().size(), 16u);
  // The old 4 MiB are taken off before the new 1 MiB is added: 64 - 4 + 1 = 61.
  EXPECT_EQ(t.decoded_frame_cache_bytes(), 61 * kMiB);
  EXPECT_EQ(t.decoded_frame_cache().at(90).bytes.size(), kMiB);

  // Nothing beyond the budget alone is taken, and nothing under another profile.
  chunk.frame_id = 500;
  // One byte over the whole budget: no eviction could make room, so the frame is turned away and
  // the entries already held stay, as the unchanged 61 MiB at the end confirm.
  t.cache_decoded_compression_frame_owned(chunk, {}, page_api::ZeroizingBuffer(64 * kMiB + 1));
  EXPECT_FALSE(t.decoded_frame_cache().contains(500));
  t.set_workload_profile(WorkloadProfile::Interactive);
  // This frame comes with an empty slice list, unlike the frame with two slices that the same
  // profile took in FrameCacheServesRepeatReads, and it is not kept even though its 10 bytes would
  // fit.
  t.cache_decoded_compression_frame(chunk, {}, std::vector<uint8_t>(10, 1));
  EXPECT_FALSE(t.decoded_frame_cache().contains(500));
  EXPECT_EQ(t.decoded_frame_cache_bytes(), 61 * kMiB);

  // A clone starts with a cache of its own, empty.
  EXPECT_TRUE(t.try_clone().value().decoded_frame_cache().empty());
}

}  // namespace
}  // namespace tarnel::engine
