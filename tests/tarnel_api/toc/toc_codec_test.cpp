/*
 * Pins the byte layout of TOC entry bodies and the way entries are cut into leaf groups. Entries
 * built by the shared helpers go through body() to bytes and back through the decoder, so a test
 * can hold exact bytes, round trips and the size functions against each other. Hand-built Bytes
 * bodies give the decoder malformed input, to check which ErrorKind comes back. The last two tests
 * cover grouping, where groups are runs of the input in its own order, and hold the pointer-based
 * writer to the same groups and bytes. The tests share no state and can run in any order.
 */
#include "tarnel_api/toc/toc_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "tarnel_api/toc/toc_btree.h"
#include "toc_support.h"

namespace tarnel::toc {
namespace {

using namespace testing;

// Copies the encoded body out of the encoder's buffer into a vector, so that tests can compare it
// with literal bytes, index it and search it.
std::vector<uint8_t> body(std::span<const TocEntry> entries) {
  auto out = encode_toc_entries(entries);
  return {out.span().begin(), out.span().end()};
}

TEST(TocCodec, WritesTheDocumentedBytes) {
  std::vector<TocEntry> one = {directory("/a")};
  // Entry count 1, descriptor count 0, flags 8 for a directory, path length 2 and the path, then
  // five zero varints: size, record page offset, record page length, record object id and chunk
  // count. The default mode takes no bytes.
  EXPECT_EQ(body(one), (std::vector<uint8_t>{1, 0, 8, 2, '/', 'a', 0, 0, 0, 0, 0}));
  EXPECT_EQ(body({}), (std::vector<uint8_t>{0, 0}));
  EXPECT_TRUE(decode_toc_entries(std::vector<uint8_t>{0, 0}).value().empty());

  // A tombstoned directory with its default mode, and one with 0755.
  TocEntry gone = directory("/a");
  gone.tombstone = true;
  // Flags are 8 for a directory plus 1 for the tombstone, which gives 9.
  EXPECT_EQ(body(std::vector{gone})[2], 9);
  // Flags are 8 plus 4 for a mode other than the default, which gives 12; the mode itself is then
  // written just before the chunk count.
  EXPECT_EQ(body(std::vector{directory("/a", 0755)})[2], 12);
}

TEST(TocCodec, RoundTripsEveryKindAndSharesFrameDescriptors) {
  TocEntry link{path("/b/link"),      {}, 0, 4096, 1024, 3, kDefaultSymlinkMode, false,
                TocEntryKind::Symlink};
  std::vector<TocEntry> entries = {
      directory("/b", 0755),
      file("/b/a", 100, {chunk("/b/a", 5)}),
      // Moved after its content was written: the owner path differs from the entry's.
      file("/b/c", 200, {chunk("/old/c", 5, 100), chunk("/b/c", 6)}),
      link,
  };
  // 0640 is not the default file mode, so this entry takes the form with an explicit mode.
  entries[2].mode = 0640;
  auto bytes = body(entries);
  auto decoded = decode_toc_entries(bytes).value();
  EXPECT_EQ(decoded, entries);
  // The three chunks name frames 5, 5 and 6. Frame 5 is listed once although its two chunks have
  // different owners and offsets, so there are two descriptors, and the chunk from /old/c finds
  // its frame at index 0.
  EXPECT_EQ(frame_descriptors(entries).size(), 2u);
  EXPECT_EQ(frame_descriptor_index(frame_descriptors(entries), entries[2].chunks[0]), 0u);
  EXPECT_EQ(encoded_toc_entries_len(entries), bytes.size());
  // The public form keeps path, size and mode, and turns the kind into a number: 0 for a file, 2
  // for a directory.
  EXPECT_EQ(decoded[1].to_public_entry(), (TarnelEntry{path("/b/a"), 100, 0600, 0}));
  EXPECT_EQ(decoded[0].to_public_entry().kind, 2);
}

// The two paths agree in three bytes, '/', 'd' and C3, but C3 only begins a two-byte character.
// The encoder steps back to 2 shared bytes, so that the suffix C3 A9 is a whole character.
TEST(TocCodec, PrefixCompressionNeverSplitsACharacter) {
  std::vector<TocEntry> entries = {file("/d\xC3\xA8"), file("/d\xC3\xA9")};
  auto bytes = body(entries);
  // Second entry: flags, shared length 2, suffix length 2, then the suffix.
  const uint8_t expected[] = {0, 2, 2, 0xC3, 0xA9};
  EXPECT_TRUE(std::search(bytes.begin(), bytes.end(), std::begin(expected), std::end(expected)) !=
              bytes.end());
  EXPECT_EQ(decode_toc_entries(bytes).value(), entries);
}

// Entries 0, 128 and 256 are written with their whole path and no shared length; the entries
// between them can be read only with the path before them. 300 entries pass two such restarts
// after the first.
TEST(TocCodec, WritesAFullPathEvery128Entries) {
  std::vector<TocEntry> entries;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/e%04d", i);
    entries.push_back(file(name));
  }
  auto bytes = body(entries);
  EXPECT_EQ(decode_toc_entries(bytes).value(), entries);
  EXPECT_EQ(encoded_toc_entries_len(entries), bytes.size());
  // Entry 128 costs its whole path (length 6 + 6 bytes) where entry 127 costs 2 + 1 suffix.
  EXPECT_EQ(encoded_toc_entry_len(entries[128], entries[127].path.view(), 128, {}), 1 + 7 + 5);
  // /e0127 shares 5 bytes with /e0126, so the path part is one byte each for the shared length,
  // the suffix length and the suffix '7'. Around it stand the flags byte and five zero fields.
  EXPECT_EQ(encoded_toc_entry_len(entries[127], entries[126].path.view(), 127, {}), 1 + 3 + 5);
}

// One entry of a leaf, as raw bytes after the counts 1 and 0 descriptors.
Bytes leaf_with_entry() {
  // The caller goes on with flags and then the path length, since the first entry of a body has no
  // shared length.
  return Bytes{}.v(1).v(0);
}

TEST(TocCodec, RefusesMalformedBodies) {
  const std::string limit_text = "compression-frame exceeds safety limit";
  // Lays out one frame descriptor: frame id 7, codec, plain and stored length, 32 checksum bytes,
  // then one segment whose last two numbers are its offset and length within the stored frame.
  auto descriptor = [](uint64_t codec, uint64_t plain, uint64_t stored, uint64_t seg_offset,
                       uint64_t seg_len) {
    Bytes b;
    b.v(7).v(codec).v(plain).v(stored).zeros(32).v(1).v(1).v(1).v(1).v(seg_offset).v(seg_len);
    return b.b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ErrorKind kind;
  };
  // Flags 10 would be directory and symlink at once (8 + 2), 16 is a bit that no entry may set,
  // and mode 01000 is one above 0777. Broken encoding gives CorruptRecord, while a mode or path
  // that can be read but is not allowed gives InvalidInput or InvalidPath.
  std::vector<Case> cases = {
      {"trailing byte", {0, 0, 0}, ErrorKind::CorruptRecord},
      {"entry count above bytes left", {5, 0, 0}, ErrorKind::CorruptRecord},
      {"varint cut short", {0x80}, ErrorKind::CorruptRecord},
      {"ten-byte varint continuing",
       Bytes{}.raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}).b,
       ErrorKind::CorruptRecord},
      {"flags 10", leaf_with_entry().raw({10}).v(2).text("/a").zeros(5).b,
       ErrorKind::CorruptRecord},
      {"flags 16", leaf_with_entry().raw({16}).v(2).text("/a").zeros(5).b,
       ErrorKind::CorruptRecord},
      {"directory of size 1", leaf_with_entry().raw({8}).v(2).text("/a").v(1).zeros(4).b,
       ErrorKind::CorruptRecord},
      {"symlink without record id",
       leaf_with_entry().raw({2}).v(2).text("/a").v(0).v(1).v(1).v(0).v(0).b,
       ErrorKind::CorruptRecord},
      {"mode 01000", leaf_with_entry().raw({4}).v(2).text("/a").zeros(4).v(01000).v(0).b,
       ErrorKind::InvalidInput},
      {"mode beyond 32 bits",
       leaf_with_entry().raw({4}).v(2).text("/a").zeros(4).v(1ull << 32).v(0).b,
       ErrorKind::CorruptRecord},
      {"path not canonical", leaf_with_entry().raw({0}).v(3).text("/a/").zeros(5).b,
       ErrorKind::InvalidPath},
      {"path not utf-8", leaf_with_entry().raw({0}).v(2).raw({'/', 0xC3}).zeros(5).b,
       ErrorKind::CorruptRecord},
      {"chunk without descriptor",
       leaf_with_entry().raw({0}).v(2).text("/a").zeros(4).v(1).v(0).v(0).v(0).v(0).v(0).b,
       ErrorKind::CorruptRecord},
  };
  // Zero entries and one descriptor: the decoder checks descriptors even when no chunk refers to
  // them.
  auto with_descriptor = [](std::vector<uint8_t> d) {
    std::vector<uint8_t> b = {0, 1};
    b.insert(b.end(), d.begin(), d.end());
    return b;
  };
  // Codec 256 is one more than a byte can hold.
  cases.push_back(
      {"codec 256", with_descriptor(descriptor(256, 10, 10, 0, 10)), ErrorKind::CorruptRecord});
  // Stored 11 against plain 10: a frame may not be longer stored than plain.
  cases.push_back({"stored above plain", with_descriptor(descriptor(1, 10, 11, 0, 10)),
                   ErrorKind::CorruptRecord});
  // The segment runs from 1 to 11 in a frame of 10 stored bytes.
  cases.push_back({"segment past stored", with_descriptor(descriptor(1, 10, 10, 1, 10)),
                   ErrorKind::CorruptRecord});
  // 4194305 is 4 MiB plus one. Passing this limit has its own error kind, apart from damaged
  // records.
  cases.push_back({"plain length above 4 MiB", with_descriptor(descriptor(1, 4194305, 10, 0, 10)),
                   ErrorKind::SecurityLimitExceeded});
  for (const Case& c : cases) {
    auto r = decode_toc_entries(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // The text is compared for this kind alone; the other rows are held only to their kind.
    if (c.kind == ErrorKind::SecurityLimitExceeded) {
      EXPECT_EQ(r.error().text(), limit_text);
    }
  }
  // The limits themselves are accepted: codec 200 (written C8 01), plain 4 MiB, a segment
  // ending exactly at the stored length, a symlink of size 0.
  auto ok = with_descriptor(descriptor(200, 4194304, 10, 0, 10));
  // Bytes 0 and 1 are the counts and byte 2 is the frame id, so the codec starts at 3. 200 is 128
  // + 72: the low seven bits, 72, with the continuation bit give C8, and the remaining 1 gives 01.
  EXPECT_EQ(ok[3], 0xC8);
  EXPECT_EQ(ok[4], 0x01);
  EXPECT_TRUE(decode_toc_entries(ok));
  EXPECT_TRUE(
      decode_toc_entries(leaf_with_entry().raw({2}).v(2).text("/a").v(0).v(1).v(1).v(1).v(0).b));
}

TEST(TocCodec, RefusesPrefixFormsOutsideThePreviousPath) {
  // Builds two entries: a four-byte path ending in the character C3 A8, then one that keeps the
  // first shared bytes of it and adds x.
  auto two = [](uint64_t shared) {
    return Bytes{}
        .v(2)
        .v(0)
        .raw({0})
        .v(4)
        .text("/d\xC3\xA8")
        .zeros(5)
        .raw({0})
        .v(shared)
        .v(1)
        .text("x")
        .zeros(5)
        .b;
  };
  // Gives /dx, which comes before the first path in byte order and is still accepted, so this
  // decoder does not ask for ascending paths.
  EXPECT_TRUE(decode_toc_entries(two(2)));
  EXPECT_FALSE(decode_toc_entries(two(5)));  // longer than the previous path
  EXPECT_FALSE(decode_toc_entries(two(3)));  // inside the character C3 A8
}

// Random runs: the estimator, the size function and the encoder agree, and decoding returns
// the entries.
TEST(TocCodec, EstimatorEqualsEncoderOnRandomRuns) {
  // A fixed seed lets a failing run be repeated with the same build.
  std::mt19937_64 rng(20240611);
  const char* names[] = {"a", "b", "\xC3\xA9t\xC3\xA9", "docs", "docs-old", "z\xE2\x82\xAC"};
  for (int run = 0; run < 40; ++run) {
    // The set drops duplicates and sorts, so neighbouring entries often share a prefix for the
    // encoder to leave out.
    std::set<std::string> paths;
    size_t n = 1 + rng() % 400;
    while (paths.size() < n) {
      std::string p;
      for (size_t depth = 1 + rng() % 3; depth > 0; --depth) {
        p += "/";
        p += names[rng() % std::size(names)];
        if (rng() % 2) p += std::to_string(rng() % 1000);
      }
      paths.insert(p);
    }
    std::vector<TocEntry> entries;
    for (const std::string& p : paths) {
      // The shift by 0 to 63 bits spreads sizes over short and long varints; unshifted 64-bit
      // draws would nearly all take the longest forms.
      TocEntry e = file(p, rng() >> (rng() % 64));
      switch (rng() % 4) {
        case 0:
          e = directory(p, static_cast<uint32_t>(rng() % 0777));
          break;
        case 1:
          e.kind = TocEntryKind::Symlink;
          e.mode = kDefaultSymlinkMode;
          // The record fields start at 1 because the decoder refuses a symlink without a record
          // id.
          e.record_page_offset = 1 + (rng() >> 3);
          e.record_page_length = 1 + rng() % 100000;
          e.record_object_id = 1 + rng() % 300;
          break;
        default:
          for (size_t k = rng() % 4; k > 0; --k) {
            // Frame ids come from six values, so chunks across the run share descriptors. About
            // one chunk in three has an owner path other than its entry's.
            e.chunks.push_back(chunk(rng() % 3 ? p : "/elsewhere", rng() % 6, rng() >> 20));
          }
      }
      e.tombstone = rng() % 7 == 0;
      entries.push_back(std::move(e));
    }
    // Entries are pushed in encoding order, since the size of one depends on its index, the path
    // before it and the frames already listed.
    TocEntriesLenEstimator estimator;
    for (const TocEntry& e : entries)
      estimator.push(e);
    auto bytes = body(entries);
    ASSERT_EQ(estimator.estimate(), bytes.size()) << "run " << run;
    ASSERT_EQ(encoded_toc_entries_len(entries), bytes.size()) << "run " << run;
    ASSERT_EQ(decode_toc_entries(bytes).value(), entries) << "run " << run;
  }
}

TEST(TocLeafGroups, CutsAtThePageLimitAndRefusesAnOversizedEntry) {
  std::vector<TocEntry> entries;
  for (int i = 0; i < 20000; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "/dir/file%06d", i);
    // Each entry has a frame of its own, so it costs a descriptor as well as the entry itself.
    entries.push_back(file(name, 12345, {chunk(name, static_cast<uint64_t>(i))}));
  }
  auto groups = toc_leaf_groups(entries).value();
  ASSERT_GT(groups.size(), 1u);
  size_t total = 0;
  for (auto g : groups) {
    auto node = encode_toc_leaf(g);
    ASSERT_TRUE(node);
    // Each run is full: one more entry would not have fit.
    if (total + g.size() < entries.size()) {
      // Measures the group plus the entry after it; total is the index where the group starts. The
      // 2 is counted for the leaf node on top of the entries' body. The last group is left out, as
      // no entry follows it.
      EXPECT_GT(encoded_toc_entries_len(std::span(entries).subspan(total, g.size() + 1)) + 2,
                kMaxNodeSize);
    }
    total += g.size();
  }
  EXPECT_EQ(total, entries.size());

  // One entry whose chunks alone pass the limit.
  TocEntry huge = file("/huge");
  for (int i = 0; i < 4000; ++i)
    huge.chunks.push_back(chunk("/huge", static_cast<uint64_t>(i)));
  // Groups are cut between entries, so an entry too large for a leaf of its own has no place. The
  // whole call then fails, although /a would fit.
  std::vector<TocEntry> one = {file("/a"), huge};
  auto refused = toc_leaf_groups(one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::security_limit("TOC entry exceeds maximum page size"));
  // No entries give no groups, rather than one empty group.
  EXPECT_TRUE(toc_leaf_groups({}).value().empty());
}

// A writer that holds entries by pointer into the namespace gets the groups and bytes of the
// same entries held in a run, also around the shortcut taken for entries far below the limit.
TEST(TocLeafGroups, EntriesHeldByPointerGroupAndEncodeAsARun) {
  std::vector<TocEntry> small;
  for (int i = 0; i < 6000; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "/dir/file%06d", i);
    // i / 40 puts 40 neighbours on one frame, 150 frames in all, so what an entry costs depends on
    // whether its group already holds that frame.
    small.push_back(file(name, 12345, {chunk(name, static_cast<uint64_t>(i / 40))}));
  }
  // Many chunks owned elsewhere: above the quick bound, below the limit once measured.
  TocEntry near = file("/near");
  for (int i = 0; i < 1200; ++i)
    near.chunks.push_back(chunk("/elsewhere", static_cast<uint64_t>(i)));
  TocEntry huge = file("/nu");
  for (int i = 0; i < 4000; ++i)
    huge.chunks.push_back(chunk("/nu", static_cast<uint64_t>(i)));
  // The runs are many small entries, one large entry that still fits, one that is refused, and no
  // entries at all.
  const std::vector<std::vector<TocEntry>> cases = {
      small, {file("/a"), near, file("/z")}, {file("/a"), huge}, {}};
  for (size_t c = 0; c < cases.size(); ++c) {
    const std::vector<TocEntry>& run = cases[c];
    std::vector<const TocEntry*> refs;
    for (const TocEntry& e : run)
      refs.push_back(&e);
    auto by_value = toc_leaf_groups(run);
    auto by_ref = toc_leaf_ref_groups(refs);
    ASSERT_EQ(by_value.has_value(), by_ref.has_value()) << "case " << c;
    if (!by_value) {
      EXPECT_EQ(by_ref.error(), by_value.error()) << "case " << c;
      continue;
    }
    ASSERT_EQ(by_ref->size(), by_value->size()) << "case " << c;
    for (size_t g = 0; g < by_value->size(); ++g) {
      const auto& group = (*by_value)[g];
      ASSERT_EQ((*by_ref)[g].size(), group.size()) << "case " << c << " group " << g;
      // The pointer group must be a view into refs, starting at the same index as the value group
      // does in run, and not a copy.
      ASSERT_EQ((*by_ref)[g].data(), refs.data() + (group.data() - run.data()));
      auto want = encode_toc_leaf(group).value();
      auto got = encode_toc_leaf_refs((*by_ref)[g]).value();
      EXPECT_TRUE(std::ranges::equal(got.span(), want.span())) << "case " << c << " group " << g;
    }
  }
}

}  // namespace
}  // namespace tarnel::toc
