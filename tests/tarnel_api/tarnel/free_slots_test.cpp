// Freeing the records of removed entries: what is queued for the commit's redaction, and how
// files sharing a compression frame with the removed entry are moved into new frames first.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarnel_api/file_format/compression_frame.h"
#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/segment_payload.h"
#include "tarnel_api/storage/free_index.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using model::ErrorKind;
using toc::FileChunk;
using toc::SegmentLocation;
using toc::TocEntryKind;

// The tests drive a container through add, delete, commit and reopen, then check its free slots,
// its queue of pages awaiting redaction and the bytes left in the image. Freeing an entry puts its
// pages in a queue keyed by page offset, and the next commit works that queue off: it gives live
// files new chunks where needed and zeroes pages nobody uses. Reference counts, also keyed by page
// offset, record how many segments and link records still use a page. Some tests hand-build
// entries with invented offsets and inspect the queue alone, while others store real frames and
// read the files back.
constexpr std::array<uint8_t, 32> kKey{5,  4,  3,  2,  1,  0,  6,  7,  8,  9,  10,
                                       11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                       22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// Since 13 * 256 is a multiple of 256, i * 13 alone would repeat every 256 bytes. The i / 251 term
// breaks that: byte 0 is seed, byte 256 is seed + 1. Data read from a wrong offset or from another
// file's seed therefore shows up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i * 13 + seed + i / 251);
  return v;
}

std::vector<uint8_t> bytes_of(const page_api::ZeroizingBuffer& b) {
  return {b.data(), b.data() + b.size()};
}

// Only the segments and the frame id matter to the callers. Lengths, codec and checksum stay zero,
// so such a chunk can be counted and queued but not read back.
FileChunk chunk_in(std::vector<SegmentLocation> segments, uint64_t frame_id = 1) {
  return FileChunk{P("/x"), 0, 0, 0, frame_id, 0, 0, 0, {}, std::move(segments)};
}

TocEntry file_entry(const std::string& path, std::vector<FileChunk> chunks,
                    bool tombstone = false) {
  // The three zeros after the size are the entry's own record page offset, page length and object
  // id. With them at zero, any slot the tests see comes from the chunks.
  return TocEntry{P(path), std::move(chunks), 0, 0, 0, 0, 0600, tombstone, TocEntryKind::File};
}

using Queue = std::map<uint64_t, PendingRedaction>;

// The free index is the container's word: a slot past the end of the stored file, or reaching
// across it, would have the next commit write far beyond the end. Open keeps only what lies
// inside the file.
TEST(FreeSlots, OpenKeepsOnlyTheFreeSlotsInsideTheFile) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  const std::vector<uint8_t> data(3000, 7);
  ASSERT_TRUE(t.add_file_with_permissions(P("/a"), data, 0600, false));
  ASSERT_TRUE(t.commit());
  ASSERT_TRUE(t.add_file_with_permissions(P("/a"), data, 0600, true));  // frees the old page
  ASSERT_TRUE(t.commit());
  const uint64_t root = t.commit_state().free_index_root;
  ASSERT_NE(root, 0u);
  const uint64_t len = t.storage_len().value();
  // Copied while the list is still the one the container wrote itself; after the reopen, the
  // filtered list must equal it exactly.
  const std::vector<storage::FreeSlot> genuine = t.space_state().free_space().slots();
  ASSERT_FALSE(genuine.empty());
  // This slot does lie within the file's length, yet it must be dropped as well, because reusing
  // bytes 0 to 63 would overwrite the header.
  std::vector<storage::FreeSlot> claimed{{0, 64}};  // the header
  claimed.insert(claimed.end(), genuine.begin(), genuine.end());
  for (storage::FreeSlot past :
       std::initializer_list<storage::FreeSlot>{{len, 4096}, {len + 4096, uint64_t{1} << 40}})
    claimed.push_back(past);
  // The page is read first so that its write sequence, object id and object kind can be put back
  // unchanged. The forged page then differs from the stored one in its slot list alone, and the
  // open gets as far as filtering the slots.
  auto page = t.read_page(root).value();
  std::vector<file_format::PageObject> objects;
  objects.push_back(file_format::PageObject{
      file_format::PagePayload::plain(storage::free_index::encode_free_index_leaf(claimed)),
      page.objects.front().id, page.objects.front().kind});
  ASSERT_TRUE(
      t.write_decoded_page_at_with_policy(root, page.write_sequence, std::move(objects), false));
  // The rewritten page has to reach storage before the image is taken below, or the reopened
  // container would see the old list.
  ASSERT_TRUE(t.flush_dirty_pages());

  auto back = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->space_state().free_space().slots(), genuine);
  back->install_owner_signing_key(OwnerSigningKeyPair::generate().value());
  ASSERT_TRUE(back->add_file_with_permissions(P("/b"), data, 0600, false));
  ASSERT_TRUE(back->commit());
  // The forged slot at len + 4096 claims 2^40 bytes. Had the commit allocated from there, the file
  // would have been stretched past its old end; growth under 1 MiB, together with the slot
  // comparison above, shows that ordinary space was used.
  EXPECT_LT(back->storage_len().value(), len + (1u << 20));
}

TEST(FreeSlots, RecordSlotsAndReferenceCounts) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  // Two chunks whose segments lie in one page count that page twice.
  TocEntry two = file_entry(
      "/two", {chunk_in({{4096, 2048, 11, 0, 10}}, 1), chunk_in({{4096, 2048, 12, 0, 10}}, 2)});
  // One slot is returned for each segment and duplicates are kept. The reference count of 2 below
  // depends on that, since collapsing equal slots would give 1.
  EXPECT_EQ(entry_record_slots(two), (std::vector<storage::FreeSlot>{{4096, 2048}, {4096, 2048}}));
  t.put_entry(two);
  TocEntry gone = file_entry("/gone", {chunk_in({{4096, 2048, 13, 0, 10}}, 3)}, true);
  t.put_entry(gone);
  t.put_entry(TocEntry{P("/l"), {}, 0, 8192, 1024, 77, 0777, false, TocEntryKind::Symlink});
  // The expected counts come from live entries: /two adds two for page 4096, the link adds one for
  // its record page 8192, and the tombstone /gone adds none although it names page 4096 too.
  t.rebuild_record_ref_counts();
  EXPECT_EQ(t.space_state().record_ref_counts().at(4096), 2u);
  EXPECT_EQ(t.space_state().record_ref_counts().at(8192), 1u);
  EXPECT_EQ(t.space_state().record_ref_counts().size(), 2u);
}

// The queue maps a page offset to the page length and a set of object ids. Several objects in one
// page therefore merge into one item, as with ids 11 and 12 at 4096, while objects in different
// pages get an item each.
TEST(FreeSlots, QueuesEveryRecordOncePerPage) {
  struct Case {
    const char* what;
    std::vector<TocEntry> removed;
    Queue expected;
  } cases[] = {
      {"directory", {TocEntry{P("/d"), {}, 0, 0, 0, 0, 0700, false, TocEntryKind::Directory}}, {}},
      {"pending small file", {file_entry("/p", {})}, {}},
      {"committed symlink",
       {TocEntry{P("/l"), {}, 0, 8192, 1024, 77, 0777, false, TocEntryKind::Symlink}},
       {{8192, {1024, {77}}}}},
      {"segments in two pages",
       {file_entry("/f", {chunk_in({{4096, 2048, 11, 0, 5}, {6144, 3072, 12, 5, 5}})})},
       {{4096, {2048, {11}}}, {6144, {3072, {12}}}}},
      {"segments packed in one page",
       {file_entry("/f", {chunk_in({{4096, 2048, 11, 0, 5}, {4096, 2048, 12, 5, 5}})})},
       {{4096, {2048, {11, 12}}}}},
      {"two entries sharing a page",
       {file_entry("/f", {chunk_in({{4096, 2048, 11, 0, 5}})}),
        TocEntry{P("/l"), {}, 0, 4096, 2048, 30, 0777, false, TocEntryKind::Symlink}},
       {{4096, {2048, {11, 30}}}}},
      // A tombstone's records were released already and may belong to someone else now.
      {"tombstone",
       {file_entry("/t", {chunk_in({{4096, 2048, 11, 0, 5}})}, true),
        TocEntry{P("/tl"), {}, 0, 8192, 1024, 77, 0777, true, TocEntryKind::Symlink}},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tarnel t = Tarnel::create_with_options(kKey, {});
    // The entries are passed in without being put in the table, so the result rests on the entry's
    // own fields and on what earlier calls queued. The case of two entries sharing a page needs
    // both calls on the same container to see the ids merge.
    for (auto& e : c.removed)
      ASSERT_TRUE(t.free_entry_slots(e));
    EXPECT_EQ(t.space_state().pending_redactions(), c.expected);
    // Freeing slots must not record the entry as a side effect; the table was empty before the
    // calls and has to stay so.
    EXPECT_TRUE(t.entries().empty());
  }
}

// A record object id of 0 means the entry does not say which object is its own, so the page has to
// be read to find out. Ids that are already set, as in the table of the previous test, are queued
// as given.
TEST(FreeSlots, RecordPageWithoutObjectIdNamesItsFirstObject) {
  struct Case {
    const char* what;
    uint8_t kind;
    bool accepted;
  } cases[] = {{"symlink record", 6, true}, {"delete record", 12, true}, {"form node", 16, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tarnel t = Tarnel::create_with_options(kKey, {});
    std::vector<PageObject> objects;
    objects.push_back(PageObject{file_format::PagePayload::plain(pattern(40, 1)), 55, c.kind});
    // The second object has an accepted kind in every case. The form node case must still fail,
    // which shows that the first object decides and that the page is not searched for a suitable
    // one.
    objects.push_back(PageObject{file_format::PagePayload::plain(pattern(40, 2)), 56, 6});
    const uint64_t at = t.allocate_page_offset(1024).value();
    ASSERT_TRUE(t.write_decoded_page_at_with_policy(at, 1, std::move(objects), false));
    TocEntry link{P("/l"), {}, 0, at, 1024, 0, 0777, false, TocEntryKind::Symlink};
    auto r = t.free_entry_slots(link);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().message();
      // Only id 55 is queued, although object 56 shares the page.
      EXPECT_EQ(t.space_state().pending_redactions(), (Queue{{at, {1024, {55}}}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
      EXPECT_TRUE(t.space_state().pending_redactions().empty());
    }
  }
  // A record page that cannot be read fails the call and queues nothing.
  Tarnel t = Tarnel::create_with_options(kKey, {});
  // The offset of 1 MiB was not allocated in this new container, and the object id is 0, so the
  // call has to read a page that is not there.
  TocEntry link{P("/l"), {}, 0, 1u << 20, 1024, 0, 0777, false, TocEntryKind::Symlink};
  EXPECT_FALSE(t.free_entry_slots(link));
  EXPECT_TRUE(t.space_state().pending_redactions().empty());
}

// Small files packed into one shared frame by the pending-file flush.
struct SharedFrame {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  std::map<std::string, std::vector<uint8_t>> content;

  // Files of `paths` share one frame; each of `own_frames` is too large to join it and gets a
  // frame of its own, in the same page.
  explicit SharedFrame(std::vector<std::string> paths, std::vector<std::string> own_frames = {}) {
    // The seed sets both content and size: the first file has 200 bytes, the second 300, the third
    // 400. Different sizes make offsets within the frame tell the files apart.
    uint8_t seed = 1;
    for (const auto& path : paths) {
      content[path] = pattern(100 + 100 * size_t{seed}, seed);
      // GoogleTest's ASSERT macros return from the enclosing function and cannot be used in a
      // constructor, so failures here are recorded with EXPECT and the test goes on.
      EXPECT_TRUE(t.add_file_with_permissions(P(path), content[path], 0640, false));
      ++seed;
    }
    for (const auto& path : own_frames) {
      content[path] = pattern(3500, seed++);
      EXPECT_TRUE(t.add_file_with_permissions(P(path), content[path], 0640, false));
    }
    // Small files have no chunks until this flush packs them. Without it, frame_of would find an
    // empty chunk list and at(0) would throw.
    EXPECT_TRUE(t.flush_pending_small_files());
  }
  const TocEntry& entry(const std::string& path) const { return t.entries().at(P(path)); }
  uint64_t frame_of(const std::string& path) const { return entry(path).chunks.at(0).frame_id; }
  // Entries removed by a test must be erased from content first, since each path still listed is
  // expected to be readable. A failed ASSERT leaves this method but does not stop the calling
  // test.
  void expect_content() const {
    for (const auto& [path, data] : content) {
      SCOPED_TRACE(path);
      auto r = t.get_file(P(path));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(bytes_of(*r), data);
    }
  }
};

TEST(SharedFrames, RemovingOneFileMovesTheOthersIntoOneNewFrameAtCommit) {
  SharedFrame f({"/a", "/b", "/c"});
  ASSERT_TRUE(f.t.commit());
  const uint64_t old_frame = f.frame_of("/a");
  ASSERT_EQ(f.frame_of("/b"), old_frame);
  ASSERT_EQ(f.frame_of("/c"), old_frame);
  // Copied by value, because the commit gives the survivors new chunks and drops /b, while the old
  // page's position is still needed to check that it was wiped.
  const auto old_segment = f.entry("/b").chunks[0].segments.at(0);
  ASSERT_TRUE(f.t.delete_entry(P("/b")));
  f.content.erase("/b");

  // Nothing moves before the commit: the others still read from the old frame, whose page is
  // queued under the removed entry's object.
  EXPECT_EQ(f.frame_of("/a"), old_frame);
  EXPECT_EQ(f.frame_of("/c"), old_frame);
  const auto& queued = f.t.space_state().pending_redactions();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.at(old_segment.page_offset).object_ids,
            (std::set<uint64_t>{old_segment.object_id}));
  f.expect_content();

  ASSERT_TRUE(f.t.commit());
  const uint64_t new_frame = f.frame_of("/a");
  EXPECT_GT(new_frame, old_frame);
  EXPECT_EQ(f.frame_of("/c"), new_frame);
  for (const char* path : {"/a", "/c"}) {
    const TocEntry& e = f.entry(path);
    ASSERT_EQ(e.chunks.size(), 1u);
    EXPECT_EQ(e.chunks[0].owner_path, P(path));
    // For a file, the entry's record fields repeat the location of its first segment. When chunks
    // move, both have to change together, or the entry would still point at the wiped page.
    EXPECT_EQ(e.record_page_offset, e.chunks[0].segments.at(0).page_offset);
    EXPECT_EQ(e.record_object_id, e.chunks[0].segments.at(0).object_id);
  }
  // The new frame holds the two survivors in path order.
  EXPECT_EQ(f.entry("/a").chunks[0].offset_in_frame, 0u);
  // With /a at 200 bytes and /c at 400, /c starts at 200 and the frame holds 600 bytes of plain
  // data. Each chunk's plain_length is that of the whole frame, not of its own slice.
  EXPECT_EQ(f.entry("/c").chunks[0].offset_in_frame, f.content["/a"].size());
  EXPECT_EQ(f.entry("/a").chunks[0].plain_length, f.content["/a"].size() + f.content["/c"].size());
  // Both survivors lie in the new page, hence 2. The old page must have no count left at all, as a
  // remaining one would mark it as still in use.
  EXPECT_EQ(f.t.space_state().record_ref_counts().at(f.entry("/a").record_page_offset), 2u);
  EXPECT_FALSE(f.t.space_state().record_ref_counts().contains(old_segment.page_offset));
  f.expect_content();
  // The old frame's page is wiped.
  auto image = f.t.try_to_bytes().value();
  // The image is indexed by file offset. The whole page must be zero, so this commit may not have
  // reused the freed page for its own records either.
  for (uint64_t i = old_segment.page_offset; i < old_segment.page_offset + old_segment.page_length;
       ++i) {
    ASSERT_EQ(image[i], 0) << "old frame page not wiped at " << i;
  }
}

// Removing every file of a frame in one commit rewrites nothing: the frame is wiped.
TEST(SharedFrames, FrameWithNoLiveFileLeftIsWipedWithoutARewrite) {
  SharedFrame f({"/a", "/b", "/c"});
  ASSERT_TRUE(f.t.commit());
  const auto old_segment = f.entry("/b").chunks[0].segments.at(0);
  const uint64_t len = f.t.storage_len().value();
  // All three deletes come before the one commit. By the time it looks for survivors in the frame,
  // none of the users is live.
  ASSERT_TRUE(f.t.delete_entry(P("/a")));
  ASSERT_TRUE(f.t.delete_entry(P("/b")));
  ASSERT_TRUE(f.t.delete_entry(P("/c")));
  ASSERT_TRUE(f.t.commit());
  // No frame was written: the file grew by the tree and commit records alone.
  EXPECT_LT(f.t.storage_len().value() - len, 32u * 1024u);
  auto image = f.t.try_to_bytes().value();
  for (uint64_t i = old_segment.page_offset; i < old_segment.page_offset + old_segment.page_length;
       ++i) {
    ASSERT_EQ(image[i], 0) << "old frame page not wiped at " << i;
  }
}

// /e lies in another frame of the page that holds the shared frame: the page must not be
// taken for empty once /b is gone and the others have moved.
TEST(SharedFrames, SurvivorsReadBackAfterRemovalCommitAndReopen) {
  SharedFrame f({"/a", "/b", "/c", "/d"}, {"/e"});
  ASSERT_NE(f.frame_of("/e"), f.frame_of("/a"));
  // Precondition of the test: two frames, one page. If /e were stored in a page of its own, the
  // removal of /b could not endanger it.
  ASSERT_EQ(f.entry("/e").record_page_offset, f.entry("/a").record_page_offset);
  ASSERT_TRUE(f.t.commit());
  ASSERT_TRUE(f.t.delete_entry(P("/b")));
  f.content.erase("/b");
  ASSERT_TRUE(f.t.commit());
  f.expect_content();
  // Opening from the image alone shows that the moved chunks were stored in the committed tree,
  // not just held in the first container's memory.
  auto reopened = Tarnel::open_bytes_with_key_options(f.t.try_to_bytes().value(), kKey, {});
  ASSERT_TRUE(reopened) << reopened.error().message();
  for (const auto& [path, data] : f.content) {
    SCOPED_TRACE(path);
    auto r = reopened->get_file(P(path));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(bytes_of(*r), data);
  }
  EXPECT_EQ(reopened->get_file(P("/b")).error().kind(), ErrorKind::NotFound);
}

TEST(SharedFrames, FramesUsedByTheRemovedEntryAloneAreLeftAsTheyAre) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  // 3 MiB is enough to spread the file over two frames, which the chunk count below confirms, and
  // neither is shared with a live file.
  auto large = pattern(3 << 20, 9);
  ASSERT_TRUE(t.add_file_with_permissions(P("/large"), large, 0600, false));
  ASSERT_TRUE(t.add_file_with_permissions(P("/small"), pattern(100, 3), 0600, false));
  ASSERT_TRUE(t.flush_pending_small_files());
  // A tombstone still listing a chunk of the large file's frames is no survivor.
  TocEntry stale = t.entries().at(P("/large"));
  stale.path = P("/stale");
  stale.tombstone = true;
  t.put_entry(stale);
  const auto before = t.entries();
  const uint64_t end = t.virtual_len().value();

  // Taken as a copy, so the entry handed to the call does not refer into the table that the call
  // could change.
  const TocEntry removed = t.entries().at(P("/large"));
  ASSERT_EQ(removed.chunks.size(), 2u);
  ASSERT_TRUE(t.free_entry_slots(removed));
  EXPECT_EQ(t.entries(), before);
  // An unchanged virtual length shows that no page was added at the end for a rewritten frame.
  EXPECT_EQ(t.virtual_len().value(), end);
  // Ids are added up over all pages because the two frames may lie in one page or in two; either
  // way there is one object for each frame.
  size_t queued_ids = 0;
  const auto& pending = t.space_state().pending_redactions();
  for (const auto& [offset, r] : pending)
    queued_ids += r.object_ids.size();
  EXPECT_EQ(queued_ids, 2u);
}

// One file's part of a frame: file_offset is where data starts in the file, and file_size is the
// size of the whole file, not of this part.
struct SliceContent {
  std::string path;
  uint64_t file_offset = 0;
  std::vector<uint8_t> data;
  uint64_t file_size = 0;
};

// Frames the slices with the format's encoders into one staged page; one chunk per slice.
std::vector<FileChunk> stage_frame(Tarnel& t, uint64_t frame_id,
                                   const std::vector<SliceContent>& contents) {
  std::vector<uint8_t> plain;
  file_format::CompressionFrameManifest m;
  for (const auto& part : contents) {
    // plain.size() is taken before the data is appended, so it is the slice's start within the
    // frame. For frame 901, /s gets 0 with length 400 and /r gets 400 with length 50.
    m.slices.push_back(
        {P(part.path), 0600, part.file_size, part.file_offset, plain.size(), part.data.size()});
    plain.insert(plain.end(), part.data.begin(), part.data.end());
  }
  auto frame = file_format::encode_compression_frame_with_level(plain, 1);
  m.frame_id = frame_id;
  m.codec = frame.codec;
  m.plain_length = plain.size();
  m.stored_length = frame.stored.size();
  // The checksum covers the stored, encoded bytes rather than the plain data. It and the lengths
  // must be filled in before the manifest is encoded into the payload below.
  m.checksum = file_format::strong_checksum(frame.stored.span());
  auto payload = file_format::encode_compression_frame_segment_payload(m, 0, frame.stored).value();
  std::vector<PageObject> objects;
  objects.push_back(PageObject{file_format::PagePayload(std::move(payload)), frame_id, 4});
  // The size has to be worked out before the objects are moved into the write, and the same value
  // goes into each segment location as the page length.
  const uint64_t size = file_format::page_size_for_encoded_objects(objects).value();
  const uint64_t at = t.allocate_page_offset(size).value();
  EXPECT_TRUE(t.write_decoded_page_at_with_policy(at, 1, std::move(objects), false));
  std::vector<FileChunk> chunks;
  for (const auto& sl : m.slices) {
    chunks.push_back(FileChunk{sl.path,
                               sl.file_offset,
                               sl.length,
                               sl.frame_offset,
                               frame_id,
                               m.codec,
                               m.plain_length,
                               m.stored_length,
                               m.checksum,
                               {{at, size, frame_id, 0, m.stored_length}}});
  }
  return chunks;
}

TEST(SharedFrames, FileInTwoSharedFramesGetsTwoNewFramesInOrder) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  auto s0 = pattern(300, 1), s1 = pattern(400, 2), r0 = pattern(50, 3), r1 = pattern(60, 4);
  // Frame 901 holds /s [300, 700) and /r [0, 50); frame 902 /s [0, 300) and /r [50, 110).
  auto f901 = stage_frame(t, 901, {{"/s", 300, s1, 700}, {"/r", 0, r0, 110}});
  auto f902 = stage_frame(t, 902, {{"/s", 0, s0, 700}, {"/r", 50, r1, 110}});
  // The chunks are listed in frame order, which is the reverse of file order: frame 901 holds the
  // end of /s. The commit is expected to leave them sorted by file offset.
  t.put_entry(TocEntry{P("/s"), {f901[0], f902[0]}, 700, 0, 0, 0, 0600, false, TocEntryKind::File});
  TocEntry removed{P("/r"), {f901[1], f902[1]}, 110, 0, 0, 0, 0600, false, TocEntryKind::File};
  t.put_entry(removed);
  // These entries were put in the table directly, so the counts are built from it before the
  // commit and the delete rely on them.
  t.rebuild_record_ref_counts();
  ASSERT_TRUE(t.commit());
  ASSERT_TRUE(t.delete_entry(P("/r")));
  EXPECT_EQ(t.space_state().pending_redactions().size(), 2u);
  ASSERT_TRUE(t.commit());

  const TocEntry& after = t.entries().at(P("/s"));
  ASSERT_EQ(after.chunks.size(), 2u);
  EXPECT_EQ(after.chunks[0].file_offset, 0u);
  EXPECT_EQ(after.chunks[1].file_offset, 300u);
  // New ids rise with the old ones: frame 901's survivor was written first.
  EXPECT_GT(after.chunks[0].frame_id, after.chunks[1].frame_id);
  for (const auto& c : after.chunks) {
    EXPECT_NE(c.frame_id, 901u);
    EXPECT_NE(c.frame_id, 902u);
  }
  EXPECT_EQ(after.record_page_offset, after.chunks[0].segments.at(0).page_offset);
  EXPECT_EQ(after.record_object_id, after.chunks[0].segments.at(0).object_id);
  std::vector<uint8_t> expected = s0;
  expected.insert(expected.end(), s1.begin(), s1.end());
  EXPECT_EQ(bytes_of(t.get_file(P("/s")).value()), expected);
  EXPECT_FALSE(t.exists(P("/r")));
  auto back = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {}).value();
  EXPECT_EQ(bytes_of(back.get_file(P("/s")).value()), expected);
}

// A survivor that cannot be read fails the commit, which then changes nothing: the removed
// file's frame is not wiped under the survivors that still read from it.
TEST(SharedFrames, DamagedSharedFrameFailsTheCommitAndChangesNothing) {
  SharedFrame f({"/a", "/b", "/c"});
  ASSERT_TRUE(f.t.commit());
  TocEntry damaged = f.entry("/c");
  // One bit is flipped in the entry's copy of the checksum; the stored page stays as it was. The
  // damage comes to light when the commit has to read /c in order to move it.
  damaged.chunks[0].checksum[0] ^= 1;
  f.t.put_entry(damaged);
  ASSERT_TRUE(f.t.delete_entry(P("/b")));
  // Both snapshots are taken after the delete, so the comparison covers the failed commit alone:
  // /b stays deleted in the table, and not one byte of the image may differ.
  const auto before = f.t.entries();
  const auto image = f.t.try_to_bytes().value();
  auto r = f.t.commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(f.t.entries(), before);
  EXPECT_EQ(f.t.try_to_bytes().value(), image);
  // The queue must outlive the failure, because it is what records that /b's old data still has to
  // be wiped.
  EXPECT_FALSE(f.t.space_state().pending_redactions().empty());
}

}  // namespace
}  // namespace tarnel::engine
