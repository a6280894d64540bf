// Directory creation, parent checks and permission changes on a fresh in-memory tarnel: each
// case states the namespace before, the error text, and what the namespace holds after.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

using toc::TocEntryKind;

constexpr std::array<uint8_t, 32> kKey{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A literal that from_api refuses makes value() throw, so a mistyped path stops the test instead
// of going on as some other path.
TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}
// Differs from P only in the flag. The cases use it for text ending in a slash, such as "/a/b/" or
// "/", to hand the tarnel a path in directory form.
TarnelPath D(const std::string& text) {
  return TarnelPath::from_api(text, true).value();
}

// Chunks are empty, the numbers zero and the mode is the kind's default, so the result can be
// compared whole with what create_dir stores: a directory that came out with any other field set
// would fail the comparison.
TocEntry entry_of(const std::string& path, TocEntryKind kind, bool tombstone = false) {
  return TocEntry{P(path), {}, 0, 0, 0, 0, toc::default_mode(kind), tombstone, kind};
}

// A setup entry: kind 'f' file, 'l' symlink, 'd' directory, 't' tombstoned directory.
struct Seed {
  // Letters other than 'f', 'l' and 'd' all reach the default branch in seed(), so a mistyped kind
  // becomes a tombstoned directory without complaint.
  char kind;
  const char* path;
};

// A handle whose dirty marks can be forgotten, as a commit would, so that a case sees only
// what its own operation marked.
class TestTarnel : public Tarnel {
 public:
  explicit TestTarnel(Tarnel t) : Tarnel(std::move(t)) {}
  // Clears the marks alone: the entries stay in the namespace and nothing is written. It reaches
  // ns_ of the base, which is why the helper derives from Tarnel.
  void forget_dirty() { ns_.dirty_toc_paths.clear(); }
};

TestTarnel fresh() {
  return TestTarnel(Tarnel::create_with_options(kKey, TarnelOptions{}));
}

class DirectoriesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so a test starts empty. Tests that loop over
  // table rows must assign fresh() themselves, or the seeds of one row would reach the next.
  TestTarnel t = fresh();

  // Goes straight to put_entry and past the checks of create_dir, so it can also plant tombstones.
  // Tests that look at dirty() call forget_dirty() afterwards, so that marks left by the setup are
  // not taken for marks of the operation.
  void seed(const std::vector<Seed>& seeds) {
    for (const Seed& s : seeds) {
      switch (s.kind) {
        case 'f':
          t.put_entry(entry_of(s.path, TocEntryKind::File));
          break;
        case 'l':
          t.put_entry(entry_of(s.path, TocEntryKind::Symlink));
          break;
        case 'd':
          t.put_entry(entry_of(s.path, TocEntryKind::Directory));
          break;
        default:
          t.put_entry(entry_of(s.path, TocEntryKind::Directory, true));
          break;
      }
    }
  }
  // The seeded state stands for a committed one.
  void forget_dirty() { t.forget_dirty(); }

  // Paths become text in a set, so an expectation does not depend on the order of marking and a
  // failure prints readable names.
  std::set<std::string> dirty() const {
    std::set<std::string> out;
    const auto& ns = t.namespace_state();
    for (const auto& p : ns.dirty_toc_paths)
      out.insert(p.text());
    return out;
  }
  // Keeps the order of entries(), and the expected vectors rely on it: "/a" before "/a/b".
  // Tombstones are left out, so a test that must notice a change to one compares entries()
  // instead.
  std::vector<std::string> live_paths() const {
    std::vector<std::string> out;
    for (const auto& [p, e] : t.entries())
      if (!e.tombstone) out.push_back(p.text());
    return out;
  }
};

// ASSERT_FALSE leaves only this helper, not the calling test. It is needed because error() may not
// be read from a status that holds success.
void expect_error(const Status& s, ErrorKind kind, const std::string& text) {
  ASSERT_FALSE(s.has_value()) << "expected " << text;
  EXPECT_EQ(s.error().kind(), kind) << s.error().diagnostic();
  EXPECT_EQ(s.error().text(), text);
}

TEST(MissingDirectoryChain, ListsTheAncestorsOutermostFirstWithoutTheRoot) {
  auto chain = missing_directory_chain(P("/a/b/c"));
  ASSERT_TRUE(chain.has_value());
  // Must be an ASSERT: with a shorter chain the indexing below would read past its end.
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ((*chain)[0].text(), "/a");
  EXPECT_EQ((*chain)[1].text(), "/a/b");
  EXPECT_EQ((*chain)[2].text(), "/a/b/c");

  auto top = missing_directory_chain(P("/top"));
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].text(), "/top");
}

TEST_F(DirectoriesTest, TheRootAndTrailingSlashesAreRefusedNamingThePath) {
  seed({{'d', "/a"}});
  forget_dirty();
  for (bool parents : {false, true}) {
    expect_error(t.create_dir(TarnelPath::root(), parents), ErrorKind::InvalidPath, "/");
    // "/a" is seeded, so the refusal cannot come from a missing parent. The error text keeps the
    // trailing slash of the path as given.
    expect_error(t.create_dir(D("/a/b/"), parents), ErrorKind::InvalidPath, "/a/b/");
  }
  // 0755 has no unsupported bits, so only the path can be the reason for the refusal.
  expect_error(t.set_permissions(TarnelPath::root(), 0755), ErrorKind::InvalidPath, "/");
  // The path is checked before the mode.
  expect_error(t.set_permissions(D("/a/"), 04755), ErrorKind::InvalidPath, "/a/");
  EXPECT_EQ(live_paths(), std::vector<std::string>{"/a"});
  EXPECT_TRUE(dirty().empty());
}

TEST_F(DirectoriesTest, CreateWithParentsMakesTheWholeChainOnce) {
  ASSERT_TRUE(t.create_dir(P("/a/b/c"), true).has_value());
  EXPECT_EQ(live_paths(), (std::vector<std::string>{"/a", "/a/b", "/a/b/c"}));
  EXPECT_EQ(dirty(), (std::set<std::string>{"/a", "/a/b", "/a/b/c"}));
  for (const auto& [path, e] : t.entries()) {
    EXPECT_EQ(e, entry_of(path.text(), TocEntryKind::Directory)) << path.text();
    // The comparison above takes its mode from default_mode too and would follow a changed
    // default; the literal pins the value.
    EXPECT_EQ(e.mode, 0700u);
  }
  // Asking for parents does not make an existing target acceptable: the last component must be new
  // either way.
  for (bool parents : {false, true}) {
    expect_error(t.create_dir(P("/a/b/c"), parents), ErrorKind::AlreadyExists, "/a/b/c");
  }
}

TEST_F(DirectoriesTest, CreateWithParentsKeepsExistingAncestors) {
  seed({{'d', "/a"}});
  forget_dirty();
  ASSERT_TRUE(t.create_dir(P("/a/b/c"), true).has_value());
  // "/a" is missing from the marks: an ancestor that is already there is not written again.
  EXPECT_EQ(dirty(), (std::set<std::string>{"/a/b", "/a/b/c"}));
}

struct CreateCase {
  const char* name;
  std::vector<Seed> seeds;
  const char* path;
  bool parents;
  ErrorKind kind;
  // The whole error text, which names the path that blocks the creation and not the one asked for:
  // creating "/a/b" without "/a" reports "/a", and "/a/f/x/y" below the file "/a/f" reports
  // "/a/f".
  const char* text;
};

TEST_F(DirectoriesTest, RefusedCreationsChangeNothing) {
  const std::vector<CreateCase> cases = {
      {"parent missing", {}, "/a/b", false, ErrorKind::NotFound, "/a"},
      {"parent tombstoned", {{'t', "/a"}}, "/a/b", false, ErrorKind::NotFound, "/a"},
      {"parent a file",
       {{'f', "/a"}},
       "/a/b",
       false,
       ErrorKind::InvalidOperation,
       "/a is not a directory"},
      {"parent a symlink",
       {{'l', "/a"}},
       "/a/b",
       false,
       ErrorKind::InvalidOperation,
       "/a is not a directory"},
      {"ancestor a file",
       {{'f', "/f"}},
       "/f/x",
       true,
       ErrorKind::InvalidOperation,
       "/f is not a directory"},
      {"deep ancestor a file",
       {{'d', "/a"}, {'f', "/a/f"}},
       "/a/f/x/y",
       true,
       ErrorKind::InvalidOperation,
       "/a/f is not a directory"},
      {"file at the path", {{'f', "/a"}}, "/a", true, ErrorKind::AlreadyExists, "/a"},
      {"symlink at the path", {{'l', "/a"}}, "/a", false, ErrorKind::AlreadyExists, "/a"},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows contradict each other: the first needs "/a" absent, later ones put a file or a symlink
    // there.
    t = fresh();
    seed(c.seeds);
    forget_dirty();
    const auto before = t.entries();
    expect_error(t.create_dir(P(c.path), c.parents), c.kind, c.text);
    // Compares tombstones as well, so a refused creation below a tombstoned "/a" may not bring
    // "/a" back to life.
    EXPECT_EQ(t.entries(), before);
    EXPECT_TRUE(dirty().empty());
  }
}

TEST_F(DirectoriesTest, CreateOverATombstoneMakesALiveDirectory) {
  seed({{'d', "/a"}, {'t', "/a/b"}});
  forget_dirty();
  ASSERT_TRUE(t.create_dir(P("/a/b"), false).has_value());
  // The whole entry is compared, so the tombstone flag must be gone and nothing else of the old
  // entry may remain.
  EXPECT_EQ(t.entries().at(P("/a/b")), entry_of("/a/b", TocEntryKind::Directory));
  EXPECT_EQ(dirty(), std::set<std::string>{"/a/b"});
}

struct ParentCase {
  const char* name;
  std::vector<Seed> seeds;
  const char* path;
  bool directory_form;
  // Whether ensure_parent_directory passes. When it does not, kind and text give its error;
  // create_parent_dirs_for must fail with the same error, unless created lists directories it can
  // make.
  bool ok;
  ErrorKind kind;
  const char* text;
  std::vector<std::string> created;  // by create_parent_dirs_for
};

// The row "parent missing" runs both ways: for "/a/b/c" the check fails naming the direct parent
// "/a/b", then create_parent_dirs_for makes "/a" and "/a/b" but not "/a/b/c", and the repeated
// check passes.
TEST_F(DirectoriesTest, ParentChecks) {
  const std::vector<ParentCase> cases = {
      {"root", {}, "/", true, true, {}, "", {}},
      {"top level", {}, "/top", false, true, {}, "", {}},
      {"parent a directory", {{'d', "/d"}}, "/d/x", false, true, {}, "", {}},
      {"parent missing", {}, "/a/b/c", false, false, ErrorKind::NotFound, "/a/b", {"/a", "/a/b"}},
      {"parent a file",
       {{'f', "/f"}},
       "/f/x",
       false,
       false,
       ErrorKind::InvalidOperation,
       "/f is not a directory",
       {}},
      {"parent a symlink",
       {{'l', "/l"}},
       "/l/x",
       false,
       false,
       ErrorKind::InvalidOperation,
       "/l is not a directory",
       {}},
  };
  for (const ParentCase& c : cases) {
    SCOPED_TRACE(c.name);
    t = fresh();
    seed(c.seeds);
    forget_dirty();
    const TarnelPath path = c.directory_form ? D(c.path) : P(c.path);
    const auto before = t.entries();

    const Status ensured = t.ensure_parent_directory(path);
    if (c.ok) {
      EXPECT_TRUE(ensured.has_value());
    } else {
      expect_error(ensured, c.kind, c.text);
    }
    // The check only looks: a missing parent is reported, not made.
    EXPECT_EQ(t.entries(), before);

    const bool creates = !c.created.empty();
    const Status made = t.create_parent_dirs_for(path);
    if (c.ok || creates) {
      ASSERT_TRUE(made.has_value()) << made.error().diagnostic();
      // For rows that were fine from the start, created is empty, so this expects that nothing was
      // marked.
      EXPECT_EQ(dirty(), std::set<std::string>(c.created.begin(), c.created.end()));
      for (const auto& p : c.created)
        EXPECT_TRUE(t.is_dir(P(p))) << p;
      // The path itself is left for the caller to make. In the root row this also expects exists()
      // to be false for "/".
      EXPECT_FALSE(t.exists(path));
      EXPECT_TRUE(t.ensure_parent_directory(path).has_value());
    } else {
      expect_error(made, c.kind, c.text);
      EXPECT_EQ(t.entries(), before);
      EXPECT_TRUE(dirty().empty());
    }
  }
}

TEST_F(DirectoriesTest, CreateParentsStopsAtAFileFurtherUp) {
  seed({{'f', "/f"}});
  forget_dirty();
  // The direct parent "/f/g" is missing, yet the error names the file "/f" above it, and "/f/g" is
  // not made on the way.
  expect_error(t.create_parent_dirs_for(P("/f/g/x")), ErrorKind::InvalidOperation,
               "/f is not a directory");
  EXPECT_EQ(live_paths(), std::vector<std::string>{"/f"});
  EXPECT_TRUE(dirty().empty());
}

TEST_F(DirectoriesTest, SetPermissionsOnEveryKind) {
  seed({{'f', "/f"}, {'l', "/l"}, {'d', "/d"}});
  for (const char* path : {"/f", "/l", "/d"}) {
    // Zero is a mode like the others, not a sign for "leave unchanged".
    for (uint32_t mode : {0777u, 0u, 0640u}) {
      // to_string prints decimal, so mode 0640 shows up in a failure as 416.
      SCOPED_TRACE(std::string(path) + " " + std::to_string(mode));
      // Inside the loop, so that a mark left by the seeding or by the previous mode cannot satisfy
      // the check of dirty() below.
      forget_dirty();
      ASSERT_TRUE(t.set_permissions(P(path), mode).has_value());
      EXPECT_EQ(t.entries().at(P(path)).mode, mode);
      EXPECT_EQ(t.stat(P(path))->permissions, mode);
      EXPECT_EQ(dirty(), std::set<std::string>{path});
    }
  }
}

TEST_F(DirectoriesTest, SetPermissionsRefusals) {
  seed({{'f', "/f"}, {'t', "/gone"}});
  forget_dirty();
  // The refused modes have bits above 0777, and 01000 is the smallest such value. The text shows
  // them in octal: 0xFFFFFFFF has 32 bits, giving a leading 3 and ten 7s. A tombstoned path is
  // reported just like one that never existed.
  const struct {
    const char* path;
    uint32_t mode;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"/f", 04755, ErrorKind::InvalidInput, "permissions 4755 include unsupported bits"},
      {"/f", 01000, ErrorKind::InvalidInput, "permissions 1000 include unsupported bits"},
      {"/f", 02700, ErrorKind::InvalidInput, "permissions 2700 include unsupported bits"},
      {"/f", 0xFFFFFFFFu, ErrorKind::InvalidInput,
       "permissions 37777777777 include unsupported bits"},
      {"/missing", 0644, ErrorKind::NotFound, "/missing"},
      {"/gone", 0644, ErrorKind::NotFound, "/gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_error(t.set_permissions(P(c.path), c.mode), c.kind, c.text);
  }
  // Shows that a refused mode is not stored with its extra bits cut off: 04755 must not leave 0755
  // behind.
  EXPECT_EQ(t.entries().at(P("/f")).mode, toc::kDefaultFileMode);
  EXPECT_TRUE(dirty().empty());
}

}  // namespace
}  // namespace tarnel::engine
