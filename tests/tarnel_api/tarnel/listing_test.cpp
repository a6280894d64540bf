// Listing and lookup over uncommitted namespaces: order, base, kinds, globs and limits, each
// compared with the exact list of paths a listing must yield.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using toc::TocEntryKind;

// Builds small in-memory trees of files, directories and symlinks and compares what listing and
// lookup return with lists written out by hand. Entries go in through the fixture's add helpers
// and nothing is committed, so the results come from pending changes alone. The paths helpers turn
// a listing into plain path strings, which keeps the expected order part of the comparison. Most
// tests run a table of cases over one tree, with a trace naming the row that failed.
constexpr std::array<uint8_t, 32> kKey{32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22,
                                       21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11,
                                       10, 9,  8,  7,  6,  5,  4,  3,  2,  1};

// The false flag is for plain paths such as "/a/b". A malformed literal makes value() throw, so a
// mistake in a test's own path fails that test instead of passing unnoticed.
TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}
// With the true flag a trailing slash is accepted, which the "/a/" base and the "/d/" lookup need.
TarnelPath D(const std::string& text) {
  return TarnelPath::from_api(text, true).value();
}

// GoogleTest constructs a new fixture for each test, so t starts empty and no entry carries over
// from one test to the next.
class ListingTest : public ::testing::Test {
 protected:
  Tarnel t = Tarnel::create_with_options(kKey, TarnelOptions{});

  // Stores the entry directly through put_entry rather than through a call such as create_dir,
  // which is how a test can plant a tombstone. The mode comes from the kind: the expected values
  // below show 0600 for files, 0700 for directories and 0777 for symlinks.
  void add(const std::string& path, TocEntryKind kind, uint64_t size = 0, bool tombstone = false) {
    t.put_entry(TocEntry{P(path), {}, size, 0, 0, 0, toc::default_mode(kind), tombstone, kind});
  }
  void add_file(const std::string& path, uint64_t size = 0) { add(path, TocEntryKind::File, size); }
  void add_dir(const std::string& path) { add(path, TocEntryKind::Directory); }
  void add_link(const std::string& path) { add(path, TocEntryKind::Symlink); }

  std::vector<std::string> paths(const ListOptions& options) const {
    auto listing = t.list(options);
    // The streamed error() is evaluated only when the expectation fails, so it is not read from a
    // successful result.
    EXPECT_TRUE(listing.has_value()) << listing.error().diagnostic();
    std::vector<std::string> out;
    // EXPECT_TRUE does not end the function, so this return keeps the loop from dereferencing a
    // failed listing.
    if (!listing) return out;
    for (const TarnelEntry& e : listing->collect())
      out.push_back(e.path.text());
    return out;
  }
  std::vector<std::string> paths(const std::string& base, bool recursive = false) const {
    ListOptions options(D(base));
    options.recursive = recursive;
    return paths(options);
  }
};

using Paths = std::vector<std::string>;

TEST_F(ListingTest, AnEmptyTarnelListsNothing) {
  EXPECT_EQ(paths("/"), Paths{});
  EXPECT_EQ(paths("/", true), Paths{});
}

// A base that is a file, is missing or lies below a file gives an empty listing, not an error;
// paths() would report an error as a failure.
TEST_F(ListingTest, DirectChildrenOrWholeSubtreesAndNeverTheBase) {
  add_dir("/a");
  add_dir("/a/b");
  add_file("/a/b/c");
  const struct {
    const char* base;
    bool recursive;
    Paths expected;
  } cases[] = {
      {"/", false, {"/a"}},
      {"/", true, {"/a", "/a/b", "/a/b/c"}},
      {"/a", false, {"/a/b"}},
      {"/a", true, {"/a/b", "/a/b/c"}},
      {"/a/", true, {"/a/b", "/a/b/c"}},
      {"/a/b", false, {"/a/b/c"}},
      {"/a/b/c", true, {}},    // a file base
      {"/missing", true, {}},  // a base that does not exist
      {"/a/b/c/d", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + (c.recursive ? " recursive" : ""));
    EXPECT_EQ(paths(c.base, c.recursive), c.expected);
  }
}

TEST_F(ListingTest, OrderIsThatOfThePathBytes) {
  // Neighbours of /a on both sides of '/' in byte order must not leak into a listing of /a.
  add_dir("/a");
  add_dir("/a/x");
  for (const char* p : {"/a0", "/a-b", "/a b", "/a/x/y", "/a.z", "/Z", "/a/\xc3\xa9"})
    add_file(p);
  // The bytes after "/a" decide the order: space 0x20, '-' 0x2d, '.' 0x2e, '/' 0x2f, '0' 0x30.
  // Thus "/a b", "/a-b" and "/a.z" sort between /a and its own children, and "/a0" comes after
  // them. The bytes compare as unsigned, since 0xc3 must follow 'x' (0x78).
  EXPECT_EQ(paths("/", true),
            (Paths{"/Z", "/a", "/a b", "/a-b", "/a.z", "/a/x", "/a/x/y", "/a/\xc3\xa9", "/a0"}));
  EXPECT_EQ(paths("/", false), (Paths{"/Z", "/a", "/a b", "/a-b", "/a.z", "/a0"}));
  EXPECT_EQ(paths("/a", true), (Paths{"/a/x", "/a/x/y", "/a/\xc3\xa9"}));
  EXPECT_EQ(paths("/a", false), (Paths{"/a/x", "/a/\xc3\xa9"}));
  EXPECT_EQ(paths("/a/x", true), Paths{"/a/x/y"});
}

TEST_F(ListingTest, LimitCountsOnlyYieldedEntries) {
  add_dir("/d");
  for (const char* p : {"/d/1", "/d/2", "/d/3", "/d/4", "/d/5"})
    add_file(p);
  add_dir("/d/sub");
  // A limit of 0 yields nothing, while no limit yields all six entries. With 5 the listing ends
  // just before /d/sub, the sixth in order.
  const struct {
    std::optional<uint64_t> limit;
    bool files;
    Paths expected;
  } cases[] = {
      {2, true, {"/d/1", "/d/2"}},
      {0, true, {}},
      {5, true, {"/d/1", "/d/2", "/d/3", "/d/4", "/d/5"}},
      {100, true, {"/d/1", "/d/2", "/d/3", "/d/4", "/d/5", "/d/sub"}},
      {std::nullopt, true, {"/d/1", "/d/2", "/d/3", "/d/4", "/d/5", "/d/sub"}},
      {1, false, {"/d/sub"}},  // skipped files do not use up the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    ListOptions options(P("/d"));
    options.limit = c.limit;
    options.include_files = c.files;
    EXPECT_EQ(paths(options), c.expected);
  }
}

// Leaving directories out hides /d/sub itself, yet a recursive listing still reaches /d/sub/f and
// /d/sub/l. With all kinds off the result is empty rather than an error.
TEST_F(ListingTest, KindsFilterWithoutStoppingTheDescent) {
  add_dir("/d");
  add_file("/d/f");
  add_link("/d/l");
  add_dir("/d/sub");
  add_file("/d/sub/f");
  add_link("/d/sub/l");
  const struct {
    bool files, links, dirs, recursive;
    Paths expected;
  } cases[] = {
      {true, true, false, true, {"/d/f", "/d/l", "/d/sub/f", "/d/sub/l"}},
      {true, false, false, true, {"/d/f", "/d/sub/f"}},
      {false, true, false, true, {"/d/l", "/d/sub/l"}},
      {false, false, true, true, {"/d/sub"}},
      {false, false, false, true, {}},
      {true, true, false, false, {"/d/f", "/d/l"}},
      {true, true, true, true, {"/d/f", "/d/l", "/d/sub", "/d/sub/f", "/d/sub/l"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.files << c.links << c.dirs << c.recursive);
    ListOptions options(P("/d"));
    options.include_files = c.files;
    options.include_symlinks = c.links;
    options.include_directories = c.dirs;
    options.recursive = c.recursive;
    EXPECT_EQ(paths(options), c.expected);
  }
}

TEST_F(ListingTest, GlobMatchesTheRelativePathThenTheFullPath) {
  add_dir("/docs");
  add_file("/docs/a.txt");
  add_file("/docs/b.md");
  add_dir("/docs/sub");
  add_file("/docs/sub/b.txt");
  add_file("/docs/caf\xc3\xa9.txt");  // NFC e-acute
  add_file("/other.txt");
  const struct {
    const char* base;
    const char* glob;
    bool recursive;
    Paths expected;
  } cases[] = {
      {"/docs", "*.txt", true, {"/docs/a.txt", "/docs/caf\xc3\xa9.txt"}},
      {"/docs", "**/*.txt", true, {"/docs/a.txt", "/docs/caf\xc3\xa9.txt", "/docs/sub/b.txt"}},
      {"/docs", "sub/*", true, {"/docs/sub/b.txt"}},
      {"/docs", "sub/*", false, {}},
      {"/docs", "s?b", false, {"/docs/sub"}},
      // Matches only the full path, whose first component is empty.
      {"/docs", "**/docs/a.txt", true, {"/docs/a.txt"}},
      {"/docs",
       "**/docs/*",
       false,
       {"/docs/a.txt", "/docs/b.md", "/docs/caf\xc3\xa9.txt", "/docs/sub"}},
      {"/", "*.txt", true, {"/other.txt"}},
      {"/", "docs/*.md", true, {"/docs/b.md"}},
      // A decomposed glob matches the composed name.
      {"/docs", "cafe\xcc\x81.*", false, {"/docs/caf\xc3\xa9.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.glob);
    ListOptions options(D(c.base));
    options.glob = c.glob;
    options.recursive = c.recursive;
    EXPECT_EQ(paths(options), c.expected);
  }
}

TEST_F(ListingTest, AnInvalidGlobFailsBeforeAnythingIsListed) {
  add_file("/x");
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a" and be a valid glob.
  const std::vector<std::string> globs = {
      "/x", "", "a//b", "a/", "./x", "a/../b", "..", std::string("a\0b", 3), "a:b", "a\\b"};
  for (const std::string& glob : globs) {
    SCOPED_TRACE(glob);
    ListOptions options(TarnelPath::root());
    options.glob = glob;
    auto listing = t.list(options);
    // The refusal must come from list() itself, not from a later next(). The assertion is fatal
    // because error() may only be read from a failed result.
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().kind(), ErrorKind::InvalidPath);
    // The error must carry the glob unchanged; for the one holding a NUL, only the error kind is
    // checked.
    if (glob.find('\0') == std::string::npos) {
      EXPECT_EQ(listing.error().text(), glob);
    }
  }
}

TEST_F(ListingTest, UncommittedChangesShowAtOnceWithSizeModeAndKind) {
  add_dir("/d");
  add_file("/d/f", 1234);
  add_link("/d/l");
  ASSERT_TRUE(t.set_permissions(P("/d/f"), 0640).has_value());
  ASSERT_TRUE(t.create_dir(P("/d/sub"), false).has_value());

  auto listing = t.list(ListOptions(P("/d")));
  ASSERT_TRUE(listing.has_value());
  // The fields are path, size, mode and kind, where 0 is a file, 1 a symlink and 2 a directory.
  // The file shows 0640 from set_permissions instead of its default 0600.
  const std::vector<TarnelEntry> expected = {
      {P("/d/f"), 1234, 0640, 0},
      {P("/d/l"), 0, 0777, 1},
      {P("/d/sub"), 0, 0700, 2},
  };
  EXPECT_EQ(listing->collect(), expected);

  // Putting an entry at the same path replaces the earlier one, and the tombstone hides it from
  // the listing even though its size is still 1234.
  add("/d/f", TocEntryKind::File, 1234, true);  // deleted: a tombstone
  EXPECT_EQ(paths("/d"), (Paths{"/d/l", "/d/sub"}));
}

TEST_F(ListingTest, NextYieldsOneAtATimeAndStaysDoneAtTheEnd) {
  add_file("/1");
  add_file("/2");
  auto listing = t.list(ListOptions(TarnelPath::root()));
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->next()->path.text(), "/1");
  EXPECT_EQ(listing->next()->path.text(), "/2");
  EXPECT_FALSE(listing->next().has_value());
  EXPECT_FALSE(listing->next().has_value());
  // collect() takes what is left and does not start again, so a finished listing gives an empty
  // vector.
  EXPECT_TRUE(listing->collect().empty());
}

TEST_F(ListingTest, LookupsOfSinglePaths) {
  add_dir("/d");
  add_file("/d/f", 7);
  add_link("/d/link");  // a symlink is never followed, whatever it names
  add("/gone", TocEntryKind::Directory, 0, true);
  // The root has no entry of its own, so stat finds nothing there although it can be listed. "/d/"
  // is not found either, although "/d" is: the trailing slash counts in a lookup. A tombstone
  // answers just like a path that was never added.
  const struct {
    TarnelPath path;
    std::optional<TarnelEntry> stat;
    bool exists, is_dir;
  } cases[] = {
      {TarnelPath::root(), std::nullopt, false, false},
      {D("/d/"), std::nullopt, false, false},
      {P("/d"), TarnelEntry{P("/d"), 0, 0700, 2}, true, true},
      {P("/d/f"), TarnelEntry{P("/d/f"), 7, 0600, 0}, true, false},
      {P("/d/link"), TarnelEntry{P("/d/link"), 0, 0777, 1}, true, false},
      {P("/gone"), std::nullopt, false, false},
      {P("/missing"), std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.text());
    EXPECT_EQ(t.stat(c.path), c.stat);
    EXPECT_EQ(t.exists(c.path), c.exists);
    EXPECT_EQ(t.is_dir(c.path), c.is_dir);
  }
}

}  // namespace
}  // namespace tarnel::engine
