/*
 * Checks the set of free byte ranges and the tree of node pages that stores it. FreeSpace keeps
 * its ranges sorted, disjoint and merged while add, allocate, replace_slots and truncate change
 * them, and slots() shows the result. free_index encodes such ranges into leaf and internal nodes
 * and reads them back from a root offset. The node helper spells out the byte layout independently
 * of the encoder, and NodeStore plays the file by handing out offsets and serving pages from a
 * map.
 */
#include <gtest/gtest.h>

#include <map>

#include "tarnel_api/file_format/object_stream.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/storage/free_index.h"
#include "tarnel_api/storage/free_slot.h"

namespace tarnel::storage {
namespace {

using Slots = std::vector<FreeSlot>;

FreeSpace with(std::initializer_list<FreeSlot> slots) {
  FreeSpace f;
  for (auto s : slots)
    f.add(s.start, s.length);
  return f;
}

TEST(FreeSpace, AddMergesTouchingAndOverlappingRanges) {
  struct Case {
    std::vector<FreeSlot> added;
    Slots want;
  };
  // Ranges are half-open: 100 plus 50 ends at 150 and touches a range starting there, while 151
  // leaves a gap. In the third case [50, 250) bridges [0, 100) and [200, 300). In the last, the
  // end stops at UINT64_MAX, leaving 10 bytes, and the range before it adds 10 more.
  const Case cases[] = {
      {{{100, 50}, {150, 50}}, {{100, 100}}},
      {{{100, 50}, {151, 50}}, {{100, 50}, {151, 50}}},
      {{{0, 100}, {200, 100}, {50, 200}}, {{0, 300}}},
      {{{0, 100}, {20, 10}}, {{0, 100}}},  // inside a free range: no change
      {{{5, 0}}, {}},                      // length 0 is ignored
      {{{UINT64_MAX - 10, 100}, {UINT64_MAX - 20, 10}}, {{UINT64_MAX - 20, 20}}},  // saturates
  };
  for (const Case& c : cases) {
    FreeSpace f;
    for (auto s : c.added)
      f.add(s.start, s.length);
    EXPECT_EQ(f.slots(), c.want);
    // Any order of the same ranges gives the same set.
    FreeSpace reversed;
    for (auto it = c.added.rbegin(); it != c.added.rend(); ++it)
      reversed.add(it->start, it->length);
    EXPECT_EQ(reversed.slots(), c.want);
  }
}

TEST(FreeSpace, AllocateIsBestFitFromTheSlotStart) {
  FreeSpace f = with({{0, 4096}, {8192, 2048}});
  EXPECT_EQ(f.allocate(2048), (FreeSlot{8192, 2048}));  // smallest fit, not lowest start
  EXPECT_EQ(f.slots(), (Slots{{0, 4096}}));

  f = with({{0, 4096}, {8192, 2048}});
  EXPECT_EQ(f.allocate(1024), (FreeSlot{8192, 1024}));
  EXPECT_EQ(f.slots(), (Slots{{0, 4096}, {9216, 1024}}));

  f = with({{5000, 100}, {3000, 100}});
  // Two slots fit equally well, so the lower start wins.
  EXPECT_EQ(f.allocate(100), (FreeSlot{3000, 100}));

  f = with({{0, 4096}, {8192, 2048}});
  // The 6144 free bytes are in two pieces and neither holds 4097; a failed call must leave the set
  // alone.
  EXPECT_EQ(f.allocate(4097), std::nullopt);
  EXPECT_EQ(f.slots(), (Slots{{0, 4096}, {8192, 2048}}));
}

TEST(FreeSpace, AllocateAwayFromKeepsItsDistance) {
  FreeSpace f = with({{0, 4'194'304}});
  // The slot start is too near 10,000, so the block begins at 10,000 + 1,048,576 = 1,058,576. The
  // slot splits in two: the tail starts at 1,059,600 and runs to 4,194,304, which is 3,134,704
  // bytes.
  EXPECT_EQ(f.allocate_away_from(1024, 10'000, 1'048'576), (FreeSlot{1'058'576, 1024}));
  EXPECT_EQ(f.slots(), (Slots{{0, 1'058'576}, {1'059'600, 3'134'704}}));

  f = with({{0, 8192}});
  EXPECT_EQ(f.allocate_away_from(1024, 2'000'000, 1'048'576), (FreeSlot{0, 1024}));
  EXPECT_EQ(f.slots(), (Slots{{1024, 7168}}));

  // A slot too near the avoided copy and too small to step past it is skipped.
  f = with({{0, 8192}, {3'000'000, 1024}});
  // Stepping past 4096 would need offset 1,052,672, beyond the first slot's end at 8192.
  EXPECT_EQ(f.allocate_away_from(1024, 4096, 1'048'576), (FreeSlot{3'000'000, 1024}));
  EXPECT_EQ(FreeSpace().allocate_away_from(1, 0, 0), std::nullopt);
  f = with({{0, 8192}});
  EXPECT_EQ(f.allocate_away_from(1024, 4096, 1'048'576), std::nullopt);
  EXPECT_EQ(f.slots(), (Slots{{0, 8192}}));
}

TEST(FreeSpace, ReplaceSlotsMergesTheList) {
  FreeSpace f = with({{1, 1}});
  // The input may be unsorted, touching or empty: [0, 100) and [100, 150) join and the zero-length
  // entry goes.
  Slots list = {{200, 100}, {0, 100}, {100, 50}, {400, 0}};
  f.replace_slots(list);
  EXPECT_EQ(f.slots(), (Slots{{0, 150}, {200, 100}}));
}

TEST(FreeSpace, TruncateGivesUpEveryBytePastTheEnd) {
  struct Case {
    uint64_t end;
    Slots want;
  };
  const Case cases[] = {
      {5000, {{0, 100}, {1000, 1000}, {4000, 1000}}},  // nothing reaches past
      {4500, {{0, 100}, {1000, 1000}, {4000, 500}}},   // cut inside the last range
      {4000, {{0, 100}, {1000, 1000}}},                // the last range starts at the end
      {1500, {{0, 100}, {1000, 500}}},                 // several ranges go
      {0, {}},
  };
  for (const Case& c : cases) {
    FreeSpace f = with({{0, 100}, {1000, 1000}, {4000, 1000}});
    f.truncate(c.end);
    EXPECT_EQ(f.slots(), c.want) << "end " << c.end;
    // The size index follows: nothing past the end can be allocated.
    EXPECT_EQ(f.allocate(1001), std::nullopt) << "end " << c.end;
  }
}

// Builds node bytes by hand: 1, the kind, two zero bytes, a 32-bit count, then two 64-bit numbers
// per entry, low byte first. That is 8 + 16 * n bytes. Passing count makes the header disagree
// with the entries, for the bad cases.
std::vector<uint8_t> node(uint8_t kind, std::initializer_list<std::pair<uint64_t, uint64_t>> e,
                          std::optional<uint32_t> count = std::nullopt) {
  std::vector<uint8_t> out = {1, kind, 0, 0};
  uint32_t n = count.value_or(static_cast<uint32_t>(e.size()));
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (auto [a, b] : e) {
    for (int i = 0; i < 8; ++i)
      out.push_back(static_cast<uint8_t>(a >> (8 * i)));
    for (int i = 0; i < 8; ++i)
      out.push_back(static_cast<uint8_t>(b >> (8 * i)));
  }
  return out;
}

TEST(FreeIndex, LeafCodec) {
  // The first two slots touch and stay separate: the codec refuses overlap but does not merge.
  Slots slots = {{0, 100}, {100, 50}, {1u << 20, 4096}};
  auto bytes = free_index::encode_free_index_leaf(slots);
  EXPECT_EQ(bytes, node(0, {{0, 100}, {100, 50}, {1u << 20, 4096}}));
  EXPECT_EQ(*free_index::decode_free_index_leaf(bytes), slots);
  EXPECT_EQ(*free_index::decode_free_index_leaf(node(0, {})), Slots{});

  auto extra = node(0, {});
  extra.resize(17);
  auto version2 = node(0, {{0, 1}});
  version2[0] = 2;
  auto reserved = node(0, {{0, 1}});
  reserved[3] = 1;
  const std::vector<uint8_t> bad[] = {
      node(0, {{0, 100}, {99, 50}}),  // overlapping
      node(0, {{100, 1}, {0, 1}}),    // unsorted
      node(0, {{0, 0}}),              // empty range
      node(0, {{UINT64_MAX, 2}}),     // end overflows
      node(0, {{0, 1}}, 2),           // count larger than the entries
      node(1, {{0, 1}}),              // internal kind
      extra,                          // bytes after a count-0 leaf
      version2,
      reserved,
      {1, 0, 0, 0, 0, 0, 0},  // short header
  };
  for (const auto& b : bad) {
    auto r = free_index::decode_free_index_leaf(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::corrupt_record());
  }
}

TEST(FreeIndex, InternalCodec) {
  std::vector<free_index::InternalEntry> entries = {{0, 4096}, {500, 8192}};
  auto bytes = free_index::encode_free_index_internal(entries);
  EXPECT_EQ(bytes, node(1, {{0, 4096}, {500, 8192}}));
  EXPECT_EQ(*free_index::decode_free_index_internal(bytes), entries);
  // The second number is a child offset here, not a length, so a key of UINT64_MAX has no end to
  // overflow.
  EXPECT_TRUE(free_index::decode_free_index_internal(node(1, {{UINT64_MAX, 1}})));
  const std::vector<uint8_t> bad[] = {
      node(1, {}),                // count 0
      node(1, {{5, 1}, {5, 2}}),  // keys not strictly ascending
      node(1, {{5, 1}, {4, 2}}),
      node(1, {{5, 0}}),  // child 0
      node(0, {{5, 1}}),
  };
  for (const auto& b : bad)
    EXPECT_FALSE(free_index::decode_free_index_internal(b));
}

// Whether a node fits one page without counting on compression.
bool node_fits_one_page(uint8_t kind, std::vector<uint8_t> payload) {
  std::vector<file_format::PageObject> objects;
  objects.push_back({file_format::PagePayload::plain(payload), 1, kind});
  auto stream = file_format::object_stream_len(objects);
  return stream && file_format::uncompressed_objects_fit(file_format::kMaxPageSize, *stream);
}

TEST(FreeIndex, LargestNodeFitsOnePage) {
  Slots slots;
  // The <= makes one slot more than a node may hold. A full node is 8 + 16 * 8179 = 130,872 bytes
  // and must fit; the extra entry must tip it over.
  for (uint64_t i = 0; i <= free_index::kMaxEntriesPerNode; ++i)
    slots.push_back({i * 2048, 1024});
  auto full = free_index::encode_free_index_leaf(std::span(slots).first(8179));
  EXPECT_TRUE(node_fits_one_page(10, full));
  auto over = free_index::encode_free_index_leaf(slots);
  EXPECT_FALSE(node_fits_one_page(10, over));
}

// Node pages kept in a map by a fake offset, as the engine would place them.
struct NodeStore {
  std::map<uint64_t, free_index::LoadedNode> pages;
  // Offsets start above 0 because 0 is the root of an empty index.
  uint64_t next = 4096;
  // The returned callable holds this, so the store must outlive it. A parent records its
  // children's offsets, so children have to be placed first.
  free_index::PlaceNode placer() {
    return [this](uint8_t kind, std::vector<uint8_t> payload) -> Result<uint64_t> {
      EXPECT_LE(payload.size(), 8 + 16 * free_index::kMaxEntriesPerNode);
      uint64_t at = next;
      next += 131072;
      pages[at] = {kind, std::move(payload)};
      return at;
    };
  }
  free_index::LoadNode loader() {
    return [this](uint64_t offset) -> Result<free_index::LoadedNode> {
      auto it = pages.find(offset);
      if (it == pages.end()) return std::unexpected(Error::corrupt_record());
      return it->second;
    };
  }
};

TEST(FreeIndex, TreeRoundTripCutsNodesAtOnePage) {
  // The sizes sit at the edges: empty, one entry, exactly one full leaf, one entry more, and three
  // full leaves plus five, which gives four leaves and a parent.
  for (size_t n : {size_t{0}, size_t{1}, size_t{8179}, size_t{8180}, size_t{3 * 8179 + 5}}) {
    Slots slots;
    for (uint64_t i = 0; i < n; ++i)
      slots.push_back({i * 4096, 1024});
    NodeStore store;
    auto root = free_index::write_free_index(slots, store.placer());
    ASSERT_TRUE(root);
    EXPECT_EQ(*root == 0, n == 0);
    // Rounds up: 8180 entries give 16358 / 8179 = 2 leaves, and 0 gives none.
    size_t leaves = (n + 8178) / 8179;
    EXPECT_EQ(store.pages.size(), leaves + (leaves > 1 ? 1 : 0)) << n;
    auto back = free_index::read_free_index(*root, store.loader());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, slots);
  }
}

TEST(FreeIndex, TreeReaderRefusesCyclesDepthAndWrongKinds) {
  NodeStore cycle;
  // The node is its own child, so a reader without a depth limit or a record of visited offsets
  // would not end.
  cycle.pages[100] = {
      11, free_index::encode_free_index_internal(std::vector<free_index::InternalEntry>{{0, 100}})};
  EXPECT_EQ(free_index::read_free_index(100, cycle.loader()).error(), Error::corrupt_record());

  // A chain of internal nodes: nine levels below the root is one too many.
  NodeStore deep;
  for (uint64_t level = 0; level < 10; ++level) {
    uint64_t at = 1000 + level;
    deep.pages[at] = {11, free_index::encode_free_index_internal(
                              std::vector<free_index::InternalEntry>{{0, at + 1}})};
  }
  Slots leaf = {{0, 1}};
  deep.pages[1010] = {10, free_index::encode_free_index_leaf(leaf)};
  EXPECT_FALSE(free_index::read_free_index(1000, deep.loader()));
  EXPECT_TRUE(free_index::read_free_index(1002, deep.loader()));  // eight levels: fine

  NodeStore wrong;
  // The payload is a valid leaf; only the page kind is wrong, since leaves are stored as 10 and
  // internal nodes as 11.
  wrong.pages[7] = {2, free_index::encode_free_index_leaf(leaf)};
  EXPECT_FALSE(free_index::read_free_index(7, wrong.loader()));
}

}  // namespace
}  // namespace tarnel::storage
