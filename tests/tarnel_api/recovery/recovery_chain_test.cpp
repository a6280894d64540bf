// The commit recovery builds on and the trees it reads below it, on images built page by page:
// the header's cases, and trees crafted to make a reader loop or fan out.
#include "tarnel_api/recovery/recovery_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnel_api/file_format/commit_root.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_scanner.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/toc/toc_btree.h"
#include "tarnel_api/toc/variable_btree.h"

namespace tarnel::recovery {
namespace {

using file_format::CommitRoot;
using file_format::ObjectKind;
using file_format::PageObject;
using model::TarnelPath;

// Pages are sealed with this key and scanners opened with it, so a page that fails to read here
// fails through its damage or its place in a tree, not through a wrong key.
const std::vector<uint8_t> kKey(32, 7);
const model::TarnelId kId(model::TarnelId::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                 16});

// An image of sealed pages appended one after another behind a header.
class Image {
 public:
  // The header goes in first so that the first page lands behind it. Both offsets are 0, which
  // names no commit until header() is called again.
  Image() { header(0, 0); }

  // Seals one object into a page of fitting size at the end of the image and returns its offset.
  // Parents and roots refer to children by that offset, so a tree has to be built from the leaves
  // up.
  uint64_t page(ObjectKind kind, std::span<const uint8_t> payload, uint64_t sequence = 1) {
    std::vector<PageObject> objects;
    objects.push_back(
        PageObject{file_format::PagePayload::plain(payload), sequence, static_cast<uint8_t>(kind)});
    // Taken before the insert: the page is encoded with the offset it will lie at.
    const uint64_t at = bytes.size();
    auto size = file_format::page_size_for_encoded_objects(objects).value();
    auto page = file_format::encode_page(size, kId, at, sequence, kKey, objects).value();
    bytes.insert(bytes.end(), page.begin(), page.end());
    return at;
  }
  // Does the same as page() for a payload held in a SecureVec, with a key derived from kKey and
  // the sequence fixed at 1. The variable tree's pages are built this way.
  uint64_t secure(ObjectKind kind, const page_api::SecureVec& payload) {
    const uint64_t at = bytes.size();
    auto key =
        file_format::derive_page_key_secure(page_api::SecureVec::try_from_slice(kKey).value())
            .value();
    auto page = file_format::encode_single_object_page_secure(
                    kId, at, 1, key, static_cast<uint8_t>(kind), 1, payload)
                    .value();
    bytes.insert(bytes.end(), page.begin(), page.end());
    return at;
  }
  // The page takes its sequence from the root it holds, so the two agree.
  uint64_t root(CommitRoot root) {
    auto encoded = file_format::encode_commit_root(root);
    return page(ObjectKind::CommitRoot, encoded, root.page_sequence);
  }
  // May be called again once pages are in place: the header is rewritten at the front and the
  // offsets already handed out stay valid.
  void header(uint64_t root_at, uint64_t auth_at) {
    file_format::write_header(bytes, file_format::Header{kId, root_at, 1, 0, auth_at});
  }

  std::vector<uint8_t> bytes;
};

toc::TocEntry file_entry(std::string_view path) {
  return toc::TocEntry{TarnelPath::from_api(path, false).value(),
                       {},
                       0,
                       0,
                       0,
                       0,
                       0600,
                       false,
                       toc::TocEntryKind::File};
}

uint64_t toc_leaf(Image& image, std::vector<toc::TocEntry> entries) {
  return image.page(ObjectKind::TocLeaf, toc::encode_toc_leaf(entries).value().span());
}

// An internal node of n children, every one of them the node at child, under increasing keys
// from first on.
uint64_t toc_fan(Image& image, uint64_t child, size_t n, std::string_view first) {
  std::vector<toc::TocChild> children;
  // With n = 1000 and first "/a" the keys are "/a", "/a1001" up to "/a1999". Counting from 1000
  // keeps the numbers at four digits, so text order matches numeric order; that holds up to n =
  // 9000.
  for (size_t i = 0; i < n; ++i) {
    const std::string key =
        i == 0 ? std::string(first) : std::string(first) + std::to_string(1000 + i);
    children.push_back({TarnelPath::from_api(key, false).value(), child});
  }
  return image.page(ObjectKind::TocInternal, toc::encode_toc_internal(children).value().span());
}

// The non-const reference rules out a temporary, so callers keep the MemoryImage in a local that
// outlives the scanner.
file_format::PageScanner scanner_of(file_format::MemoryImage& memory) {
  return file_format::PageScanner::create(memory, kKey).value();
}

TEST(RecoveryChain, TheHeaderDecidesWhichRootIsTakenWhenItIsIntact) {
  Image image;
  const uint64_t leaf = toc_leaf(image, {file_entry("/a")});
  // Both roots name the same leaf and differ only in sequence, 3 against 5, so the result shows
  // purely which root was chosen.
  CommitRoot older{3, leaf, 0, 0, 0, 0, 0, 0, 0, 0};
  CommitRoot newer{5, leaf, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint64_t older_at = image.root(older);
  const uint64_t newer_at = image.root(newer);

  struct Case {
    std::string name;
    uint64_t root_at, auth_at;
    bool damaged_header;
    // Empty when no commit is expected; latest is then not compared.
    std::optional<CommitRoot> root;
    bool latest;
  };
  // In the third case auth_at points at a page holding a commit root, which cannot verify as a
  // signed record, and the readable root at root_at is not taken in its place. In the last case
  // the header names sequence 3, but being damaged it is not followed: sequence 5 wins, and is not
  // called the latest.
  const Case cases[] = {
      {"a header naming nothing: no commit", 0, 0, false, std::nullopt, false},
      {"a header naming a root without a signed record: that root, the latest", older_at, 0, false,
       older, true},
      {"a header naming a signed record that does not verify: nothing", newer_at, older_at, false,
       std::nullopt, false},
      {"a damaged header and no signed record anywhere: the root of the highest sequence", older_at,
       0, true, newer, false},
  };
  for (const Case& c : cases) {
    image.header(c.root_at, c.auth_at);
    // The flip is made in a copy, so one case's damage does not reach the next.
    std::vector<uint8_t> bytes = image.bytes;
    if (c.damaged_header) bytes[70] ^= 1;
    file_format::MemoryImage memory(bytes);
    auto found = header_commit_root_for_recovery(scanner_of(memory));
    // Two layers: the outer result tells whether the search ran, the inner optional whether it
    // found a commit. Finding none is still a success.
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->has_value(), c.root.has_value()) << c.name;
    // Guards the dereferences, since a mismatch reported by the EXPECT above does not stop the
    // test.
    if (*found && c.root) {
      EXPECT_EQ((*found)->root, *c.root) << c.name;
      EXPECT_EQ((*found)->latest, c.latest) << c.name;
    }
  }
}

// Without a guard, nine levels of 1000 children that all lead to the same node would be read
// 10^24 times over.
TEST(RecoveryChain, ATreeThatReachesANodeTwiceIsReadOnceAndMarkedUnread) {
  Image image;
  uint64_t node = toc_leaf(image, {file_entry("/a"), file_entry("/b")});
  // Eight rounds above the leaf make nine levels and 1000^8 = 10^24 paths down, yet each round
  // adds a single page, so the image itself stays small.
  for (int level = 0; level < 8; ++level)
    node = toc_fan(image, node, 1000, "/a");
  file_format::MemoryImage memory(image.bytes);
  auto walk = walk_contents_tree(scanner_of(memory), node);
  ASSERT_TRUE(walk);
  // The entries /a and /b come from the one visit to the leaf. The repeated references add no
  // duplicates, but they do make the walk incomplete.
  EXPECT_EQ(walk->entries.size(), 2u);
  EXPECT_FALSE(walk->complete());
}

TEST(RecoveryChain, ATreeDeeperThanNineLevelsDoesNotRead) {
  // The count is of internal nodes, with the leaf one level more: 8 gives nine levels, the deepest
  // tree that reads, and 9 gives ten.
  for (int levels : {8, 9}) {
    Image image;
    uint64_t node = toc_leaf(image, {file_entry("/a")});
    for (int level = 0; level < levels; ++level)
      node = toc_fan(image, node, 1, "/a");
    file_format::MemoryImage memory(image.bytes);
    auto walk = walk_contents_tree(scanner_of(memory), node);
    ASSERT_TRUE(walk);
    // Too deep a tree is not an error of the walk: it succeeds, but yields no entries and is
    // incomplete.
    EXPECT_EQ(walk->complete(), levels == 8) << levels;
    EXPECT_EQ(walk->entries.size(), levels == 8 ? 1u : 0u) << levels;
  }
}

// A damaged subtree takes only its own range out of what the tree tells.
TEST(RecoveryChain, AnUnreadableSubtreeIsKnownByTheRangeItHeld) {
  Image image;
  const uint64_t first = toc_leaf(image, {file_entry("/a"), file_entry("/b")});
  const uint64_t second = toc_leaf(image, {file_entry("/m"), file_entry("/n")});
  const uint64_t third = toc_leaf(image, {file_entry("/x")});
  // Each key is the first path of its leaf, and the next key bounds the range that leaf can hold.
  std::vector<toc::TocChild> children{{TarnelPath::from_api("/a", false).value(), first},
                                      {TarnelPath::from_api("/m", false).value(), second},
                                      {TarnelPath::from_api("/x", false).value(), third}};
  const uint64_t root =
      image.page(ObjectKind::TocInternal, toc::encode_toc_internal(children).value().span());
  // One flipped bit inside the second leaf's page makes that page unreadable and leaves the root
  // and the other two leaves whole.
  image.bytes[second + 120] ^= 1;
  file_format::MemoryImage memory(image.bytes);
  auto walk = walk_contents_tree(scanner_of(memory), root);
  ASSERT_TRUE(walk);
  // /a and /b from the first leaf and /x from the third.
  EXPECT_EQ(walk->entries.size(), 3u);
  ASSERT_EQ(walk->unreadable.size(), 1u);
  // From the damaged child's own key up to the key of the child after it.
  EXPECT_EQ(walk->unreadable.front(), (PathRange{"/m", "/x"}));
  // /m/q and /w were never stored, but they sort between /m and /x, so the lost leaf could have
  // held them.
  for (std::string_view path : {"/m", "/m/q", "/w"})
    EXPECT_TRUE(walk->unread(path)) << path;
  // /l sorts before the range, and /x is its end, which does not belong to it.
  for (std::string_view path : {"/a", "/l", "/x", "/y"})
    EXPECT_FALSE(walk->unread(path)) << path;
}

TEST(RecoveryChain, AVariableTreeReachingANodeTwiceIsAbsent) {
  Image image;
  // An empty leaf lets the test tell a tree that was read and holds nothing from one that is
  // absent.
  auto leaf_payload = toc::encode_variable_leaf_secure({}).value();
  const uint64_t leaf = image.secure(ObjectKind::VariableLeaf, leaf_payload);
  std::vector<toc::ChildRef> children{{".plain/a", leaf}, {".plain/b", leaf}};
  auto internal = toc::encode_variable_internal(children).value();
  const uint64_t twice = image.secure(ObjectKind::VariableInternal,
                                      page_api::SecureVec::try_from_slice(internal.span()).value());
  file_format::MemoryImage memory(image.bytes);
  const auto scanner = scanner_of(memory);
  CommitRoot root{1, 96, leaf, 0, 0, 0, 0, 0, 0, 0};
  // The control: reached once, the same leaf reads, so the later failure comes from sharing it and
  // not from the leaf.
  auto once = recover_metadata_from_commit_root(scanner, root);
  ASSERT_TRUE(once);
  EXPECT_TRUE(once->variables && once->variables->empty());
  EXPECT_TRUE(once->forms && once->forms->definitions.empty());
  // Only the variable tree changes, so forms that are still present show that its failure does not
  // spread to them.
  root.variable_root = twice;
  auto shared = recover_metadata_from_commit_root(scanner, root);
  ASSERT_TRUE(shared);
  // Unlike the contents walk, which keeps what it read, this gives no variables at all.
  EXPECT_FALSE(shared->variables);
  EXPECT_TRUE(shared->forms);
}

}  // namespace
}  // namespace tarnel::recovery
