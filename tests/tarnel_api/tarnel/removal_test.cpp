// Removing and renaming entries and directory trees in the namespace.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using model::ErrorKind;

// The tests that reopen a committed tarnel from its bytes pass this key again, so creating and
// opening must use the same one.
constexpr std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// Keeps the order in which entries() yields the paths; the tests compare it with literal lists, so
// a change of order fails them too.
std::vector<std::string> paths_of(const Tarnel& t) {
  std::vector<std::string> out;
  for (const auto& [p, e] : t.entries())
    out.push_back(p.text());
  return out;
}

// /d, /d/a, /d/a/b, /d/z, /dx and the symlink /d/l.
Tarnel tree() {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  // The true flag lets the call create the missing parents /d and /d/a as well. EXPECT is used
  // here because ASSERT needs a function that returns void.
  EXPECT_TRUE(t.create_dir(P("/d/a/b"), true));
  EXPECT_TRUE(t.create_dir(P("/d/z"), false));
  EXPECT_TRUE(t.create_dir(P("/dx"), false));
  // The link's target lies outside /d, so removing or renaming /d must leave the target alone.
  EXPECT_TRUE(t.add_symlink(P("/d/l"), P("/dx"), false));
  return t;
}

TEST(Removal, Refusals) {
  Tarnel t = tree();
  // Taken before the table below, whose initializers already run the calls, top to bottom and all
  // on the same t.
  auto before = paths_of(t);
  struct Case {
    const char* what;
    Status result;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"delete root", t.delete_entry(TarnelPath::root()), ErrorKind::InvalidPath,
       "invalid tarnel path: /"},
      {"delete missing", t.delete_entry(P("/nope")), ErrorKind::NotFound,
       "tarnel entry not found: /nope"},
      {"delete directory", t.delete_entry(P("/d/z")), ErrorKind::InvalidOperation,
       "invalid operation: /d/z is a directory; use remove_dir or remove_dir_recursive"},
      {"remove_dir of a non-empty one", t.remove_dir(P("/d/a")), ErrorKind::InvalidOperation,
       "invalid operation: directory is not empty: /d/a"},
      {"remove_dir of a symlink", t.remove_dir(P("/d/l")), ErrorKind::InvalidOperation,
       "invalid operation: /d/l is not a directory"},
      {"recursive of missing", t.remove_dir_recursive(P("/q")), ErrorKind::NotFound,
       "tarnel entry not found: /q"},
      {"rename into own subtree", t.rename(P("/d"), P("/d/sub")), ErrorKind::InvalidPath,
       "invalid tarnel path: /d/sub"},
      {"rename onto existing", t.rename(P("/d"), P("/dx")), ErrorKind::AlreadyExists,
       "tarnel entry already exists: /dx"},
      {"rename link onto directory", t.rename(P("/d/l"), P("/dx")), ErrorKind::InvalidOperation,
       "invalid operation: /dx is a directory"},
      {"rename to missing parent", t.rename(P("/d/l"), P("/no/l")), ErrorKind::NotFound,
       "tarnel entry not found: /no"},
  };
  for (const auto& c : cases) {
    // Stops the test on an unexpected success, since error() may only be read from a failed
    // result.
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().kind(), c.kind) << c.what;
    EXPECT_EQ(c.result.error().message(), c.message) << c.what;
  }
  // A refused call must not leave half of its work behind, such as /d/sub from the rename into its
  // own subtree.
  EXPECT_EQ(paths_of(t), before);
}

TEST(Removal, RemoveDirLeavesNeighboursAlone) {
  Tarnel t = tree();
  // Children go before their parents because remove_dir refuses a directory that still has
  // entries; the link needs delete_entry because remove_dir refuses symlinks.
  ASSERT_TRUE(t.remove_dir(P("/d/a/b")));
  ASSERT_TRUE(t.remove_dir(P("/d/a")));
  ASSERT_TRUE(t.delete_entry(P("/d/l")));
  ASSERT_TRUE(t.remove_dir(P("/d/z")));
  // /dx sorts right after /d but is not below it.
  ASSERT_TRUE(t.remove_dir(P("/d")));
  EXPECT_EQ(paths_of(t), std::vector<std::string>{"/dx"});
  EXPECT_EQ(t.get_symlink_target(P("/d/l")).error().kind(), ErrorKind::NotFound);
}

TEST(Removal, RecursiveRemovalAndCommit) {
  Tarnel t = tree();
  // Committing first makes the removal act on stored entries, so the second commit has to take
  // them out of the stored contents.
  ASSERT_TRUE(t.commit());
  ASSERT_TRUE(t.remove_dir_recursive(P("/d")));
  EXPECT_EQ(paths_of(t), std::vector<std::string>{"/dx"});
  ASSERT_TRUE(t.commit());
  Tarnel back = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {}).value();
  EXPECT_EQ(paths_of(back), std::vector<std::string>{"/dx"});
}

TEST(Rename, DirectoryTreeMovesWhole) {
  Tarnel t = tree();
  // Differs from the 0700 a new directory gets, so the check below can tell a moved entry from a
  // freshly made one.
  ASSERT_TRUE(t.set_permissions(P("/d/a"), 0751));
  // Renaming a path to itself succeeds and changes nothing, although another existing directory as
  // the destination is refused.
  ASSERT_TRUE(t.rename(P("/d"), P("/d")));
  ASSERT_TRUE(t.rename(P("/d"), P("/e")));
  EXPECT_EQ(paths_of(t), (std::vector<std::string>{"/dx", "/e", "/e/a", "/e/a/b", "/e/l", "/e/z"}));
  EXPECT_EQ(t.entries().at(P("/e/a")).mode, 0751u);
  // The move rewrites the link's own path but not its target.
  EXPECT_EQ(t.get_symlink_target(P("/e/l")).value(), P("/dx"));
  // Vacated and new paths alike have to be marked dirty.
  for (const char* p : {"/d", "/d/a", "/d/a/b", "/d/l", "/d/z", "/e", "/e/a", "/e/l"}) {
    EXPECT_TRUE(t.namespace_state().dirty_toc_paths.contains(P(p))) << p;
  }
}

// A committed symlink that moves gets a new record carrying its new path.
TEST(Rename, CommittedSymlinkIsWrittenAnew) {
  Tarnel t = tree();
  ASSERT_TRUE(t.commit());
  // Copied out before the rename, after which /d/l has no entry to read.
  uint64_t old_record = t.entries().at(P("/d/l")).record_page_offset;
  ASSERT_NE(old_record, 0u);
  auto moved = t.rename(P("/d/l"), P("/moved"));
  ASSERT_TRUE(moved);
  // Offset 0 means no record is stored yet; the target must still be readable in this state,
  // before the next commit.
  EXPECT_EQ(t.entries().at(P("/moved")).record_page_offset, 0u);
  EXPECT_EQ(t.get_symlink_target(P("/moved")).value(), P("/dx"));
  ASSERT_TRUE(t.commit());
  Tarnel back = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {}).value();
  EXPECT_EQ(back.get_symlink_target(P("/moved")).value(), P("/dx"));
  EXPECT_FALSE(back.exists(P("/d/l")));
}

}  // namespace
}  // namespace tarnel::engine
