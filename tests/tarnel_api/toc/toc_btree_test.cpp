/*
 * Checks the contents tree's nodes at the edges of what they accept. Leaves and internal nodes are
 * built to exactly the page limit and then one byte past it, where the encoder must refuse and the
 * grouping functions must split the same items in two. Other cases feed the decoders bad headers,
 * paths out of order and malformed child lists, and expect a corrupt-record error. The last one
 * looks up the first path of trees built by hand.
 */
#include "tarnel_api/toc/toc_btree.h"

#include <gtest/gtest.h>

#include "tarnel_api/toc/page_tree.h"
#include "toc_support.h"

namespace tarnel::toc {
namespace {

using namespace testing;

std::vector<uint8_t> vec(const page_api::ZeroizingBuffer& b) {
  return {b.span().begin(), b.span().end()};
}

TEST(TocNodes, LeafOfExactlyTheLimitIsAcceptedAndOneMoreIsNot) {
  std::vector<TocEntry> entries;
  TocEntriesLenEstimator estimator;
  // Stops within about 100 bytes of the limit, which leaves room for one more short entry; the 2
  // is the node header. Zero-padded names keep the paths ascending.
  for (int i = 0; estimator.estimate() + 2 <= kMaxNodeSize - 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/f%05d", i);
    entries.push_back(file(name));
    estimator.push(entries.back());
  }
  // Fill the gap with the suffix of one last path (shares only "/" with the one before).
  entries.push_back(file("/z"));
  // Measured with "/z" already in place, so the gap is just the bytes its path must grow by: a gap
  // of 40 needs a path of 42 bytes. An overfull leaf would make this unsigned subtraction wrap.
  uint64_t gap = kMaxNodeSize - 2 - encoded_toc_entries_len(entries);
  entries.back() = file(long_path("z", 2 + gap));
  ASSERT_EQ(encoded_toc_entries_len(entries) + 2, kMaxNodeSize);
  auto node = encode_toc_leaf(entries).value();
  EXPECT_EQ(node.size(), kMaxNodeSize);
  EXPECT_EQ(toc_leaf_groups(entries).value().size(), 1u);
  auto decoded = decode_toc_node(node.span()).value();
  EXPECT_EQ(*decoded.entries(), entries);

  // One byte longer than the path that fitted exactly.
  entries.back() = file(long_path("z", 3 + gap));
  auto refused = encode_toc_leaf(entries);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::security_limit("TOC leaf exceeds maximum page size"));
  EXPECT_EQ(toc_leaf_groups(entries).value().size(), 2u);
}

// The encoder takes entries in whatever order it is given; the decoder is what enforces strictly
// ascending paths.
TEST(TocNodes, LeafRefusesDecreasingOrRepeatedPaths) {
  for (auto order : {std::vector<const char*>{"/b", "/a"}, std::vector<const char*>{"/a", "/a"}}) {
    std::vector<TocEntry> entries = {file(order[0]), file(order[1])};
    auto bytes = vec(encode_toc_leaf(entries).value());
    EXPECT_TRUE(decode_toc_entries(std::span(bytes).subspan(2)));  // each entry decodes
    auto r = decode_toc_node(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
  }
}

TEST(TocNodes, RefusesBadHeaders) {
  // Two nodes too short for the two-byte header, then one with a first byte of 2 and one with a
  // second byte of 3.
  for (std::vector<uint8_t> node :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{1}, std::vector<uint8_t>{2, 1, 0, 0},
        std::vector<uint8_t>{1, 3, 0, 0}}) {
    auto r = decode_toc_node(node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
  }
}

// Children of lengths adding up to `total` bytes of child list items.
std::vector<TocChild> children_totalling(uint64_t total) {
  std::vector<TocChild> out;
  int i = 0;
  while (total > 0) {
    uint64_t item = std::min<uint64_t>(total, 4010);
    // A leftover of 1 to 19 bytes would be too small for a child's overhead and path, so this item
    // gives up 20 bytes to the last one. For a total of 4015, the items are 3990 and 25, not 4010
    // and 5.
    if (total - item > 0 && total - item < 20) item -= 20;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "c%03d", i++);
    // The counter has already moved on, so the first offset is 96 + 1024 = 1120, above the lowest
    // offset a child list accepts.
    out.push_back(TocChild{path(long_path(prefix, item - kChildOverhead)),
                           static_cast<uint64_t>(96 + 1024 * i)});
    total -= item;
  }
  return out;
}

TEST(TocNodes, InternalNodeLimitAndChildGrouping) {
  // kGroupBase is what an internal node takes besides its child items, so these children fill the
  // page exactly.
  auto children = children_totalling(kMaxNodeSize - kGroupBase);
  auto node = encode_toc_internal(children).value();
  EXPECT_EQ(node.size(), kMaxNodeSize);
  EXPECT_EQ(*decode_toc_node(node.span()).value().children(), children);
  EXPECT_EQ(toc_child_groups(children).value().size(), 1u);

  children = children_totalling(kMaxNodeSize - kGroupBase + 1);
  auto refused = encode_toc_internal(children);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::security_limit("TOC internal node exceeds maximum page size"));
  auto groups = toc_child_groups(children).value();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].size(), 1u);  // the child that did not fit starts the next group
}

TEST(PageTree, ChildListChecks) {
  auto list = [](std::vector<std::pair<std::string, uint64_t>> items, size_t spare = 0) {
    std::vector<ChildRef> refs;
    for (auto& [k, o] : items)
      refs.push_back(ChildRef{k, o});
    auto b = encode_page_tree_children(refs);
    std::vector<uint8_t> out(b.span().begin(), b.span().end());
    out.insert(out.end(), spare, 0);
    return out;
  };
  // Lets every key through, so a refusal in the table comes from the list's own checks.
  auto accept_all = [](std::string_view) -> Status { return {}; };
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool ok;
  };
  // Claims 255 children in a 24-byte body, where (24 - 4) / 10 allows 2.
  std::vector<uint8_t> huge_count = {0xFF, 0, 0, 0};
  huge_count.insert(huge_count.end(), 20, 0);
  const Case cases[] = {
      {"a before ab", list({{"a", 96}, {"ab", 200}}), true},
      {"offset 95", list({{"a", 95}}), false},
      {"spare byte", list({{"a", 96}}, 1), false},
      {"equal keys", list({{"a", 96}, {"a", 200}}), false},
      {"b before a", list({{"b", 96}, {"a", 200}}), false},
      {"count 0", {0, 0, 0, 0}, false},
      {"count above (n - 4) / 10", huge_count, false},
      {"short", {1, 0}, false},
  };
  for (const Case& c : cases) {
    auto r = decode_page_tree_children(c.body, accept_all);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord) << c.name;
    }
  }
  // The key check's own error comes back unchanged.
  auto r = decode_page_tree_children(list({{"bad", 96}}), [](std::string_view) -> Status {
    return std::unexpected(Error::invalid_path("bad"));
  });
  EXPECT_EQ(r.error(), Error::invalid_path("bad"));
}

TEST(TocTree, FirstPath) {
  TocTreeNode empty{TocLeaf{}};
  EXPECT_FALSE(empty.first_path());
  // The answer must come from the leftmost leaf, through the internal node, which holds no path of
  // its own here.
  TocTreeNode tree{TocInternal{{TocTreeNode{TocLeaf{{file("/a"), file("/b")}, 4096}},
                                TocTreeNode{TocLeaf{{file("/c")}, 8192}}},
                               12288}};
  EXPECT_EQ(tree.first_path(), path("/a"));
}

}  // namespace
}  // namespace tarnel::toc
