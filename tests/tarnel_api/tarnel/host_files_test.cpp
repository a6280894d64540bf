// The host side of extraction, tried as an attacker would: planted symbolic links at every
// level, names that climb, things already in the way, and races with the destination. Each
// case also checks that nothing outside the root changed.
#include "tarnel_api/tarnel/host_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/io_faults.h"
#include "support/failing_io.h"

namespace tarnel::model {
void PrintTo(const Error& e, std::ostream* os) {
  *os << e.diagnostic();
}
}  // namespace tarnel::model

namespace tarnel::engine {
namespace {

namespace fs = std::filesystem;

constexpr ExtractOptions kPlain{1 << 20, 1 << 20, 100, true, false, false};
constexpr ExtractOptions kRestore{1 << 20, 1 << 20, 100, true, true, false};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string link_text(const fs::path& p) {
  return fs::read_symlink(p).string();
}

// Sets the process umask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A sandbox in the build directory holding the extraction root and, beside it, the "outside"
// an attack aims at: one file with known content and an empty directory.
class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { make_sandbox(fs::current_path()); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(sandbox_, ec);
  }

  void make_sandbox(const fs::path& base) {
    std::string pattern = (base / "host-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    sandbox_ = pattern;
    fs::create_directory(sandbox_ / "root");
    fs::create_directory(sandbox_ / "outside");
    fs::create_directory(sandbox_ / "outside" / "dir");
    write_text(sandbox_ / "outside" / "secret", "untouched");
    auto canonical = canonical_path((sandbox_ / "root").string());
    ASSERT_TRUE(canonical) << canonical.error().message();
    root_ = *canonical;
    auto fd = open_root_directory(root_);
    ASSERT_TRUE(fd) << fd.error().message();
    root_fd_ = std::move(*fd);
  }

  fs::path root() const { return root_; }
  fs::path outside() const { return sandbox_ / "outside"; }

  void expect_outside_untouched() const {
    EXPECT_EQ(names_in(outside()), (std::vector<std::string>{"dir", "secret"}));
    EXPECT_TRUE(names_in(outside() / "dir").empty());
    EXPECT_EQ(read_text(outside() / "secret"), "untouched");
  }

  // What extraction does for one file entry: the destination, its directory (made when
  // missing), a staged file, its content, and the move into place.
  Status place_file(std::string_view entry, std::string_view content, const ExtractOptions& options,
                    uint32_t mode = 0644) {
    auto dest = checked_destination(root_, entry);
    if (!dest) return std::unexpected(dest.error());
    auto dir = open_directory_beneath(root_fd_.get(), dest->parent(), true);
    if (!dir) return std::unexpected(dir.error());
    auto staged =
        StagedFile::create(dir->get(), dest->name(), dest->host_path, 7, options.overwrite);
    if (!staged) return std::unexpected(staged.error());
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    if (auto w = write_all(staged->fd(), bytes); !w) return w;
    return staged->commit(mode, options);
  }

  fs::path sandbox_;
  std::string root_;
  UniqueFd root_fd_;
};

TEST(CheckedDestination, MapsCanonicalPathsBelowTheRoot) {
  struct Case {
    std::string_view root, entry, host_path, relative, parent, name;
  };
  const Case cases[] = {
      {"/r", "/a/b", "/r/a/b", "a/b", "a", "b"},
      {"/r/", "/a", "/r/a", "a", "", "a"},
      {"/", "/a/b/c", "/a/b/c", "a/b/c", "a/b", "c"},
      {"/r", "/..a/b..", "/r/..a/b..", "..a/b..", "..a", "b.."},
  };
  for (const auto& c : cases) {
    auto d = checked_destination(c.root, c.entry);
    ASSERT_TRUE(d) << c.entry;
    EXPECT_EQ(d->host_path, c.host_path);
    EXPECT_EQ(d->relative, c.relative);
    EXPECT_EQ(d->parent(), c.parent);
    EXPECT_EQ(d->name(), c.name);
  }
}

TEST(CheckedDestination, RefusesEveryNonPlainComponent) {
  const std::string_view refused[] = {
      "/a/../b", "/..", "/a/./b", "/.",        "a/b",  "//a",        "/a//b",
      "/a/",     "/",   "",       "/a\\..\\b", "/a:b", "/e\xCC\x81",  // decomposed: not the stored
                                                                      // form
  };
  for (auto entry : refused) {
    auto d = checked_destination("/r", entry);
    ASSERT_FALSE(d) << entry;
    EXPECT_EQ(d.error().kind(), ErrorKind::InvalidPath) << entry;
  }
}

TEST_F(HostFilesTest, PlantedSymlinkAtAnyDirectoryLevelIsNeverFollowed) {
  // Every level of /a/b/c/file, once as a link to a directory outside, once as a link to a
  // file outside, once dangling into the outside.
  const std::string levels[] = {"a", "a/b", "a/b/c"};
  const fs::path targets[] = {outside() / "dir", outside() / "secret", outside() / "new"};
  for (const auto& level : levels) {
    for (const auto& target : targets) {
      fs::remove_all(root() / "a");
      fs::create_directories(root() / level);
      fs::remove(root() / level);
      fs::create_symlink(target, root() / level);
      for (const auto& options : {kPlain, ExtractOptions{1, 1, 1, true, true, true}}) {
        auto r = place_file("/a/b/c/file", "attack", options);
        ASSERT_FALSE(r) << level << " -> " << target;
        EXPECT_EQ(r.error(), escaped_root()) << level << " -> " << target;
        auto dir = open_directory_beneath(root_fd_.get(), "a/b/c", false);
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error(), escaped_root());
      }
      EXPECT_TRUE(fs::is_symlink(root() / level));
      EXPECT_FALSE(fs::exists(outside() / "new"));
      expect_outside_untouched();
    }
  }
}

TEST_F(HostFilesTest, LinkSwappedInDuringExtractionIsNeverFollowed) {
  // "a" flips between a real directory and a link to the outside, atomically, while files are
  // placed below it: each placement lands in the real directory or is refused.
  fs::create_directory(root() / "a");
  fs::create_symlink(outside() / "dir", root() / "b");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; i < 20000 && !done.load(); ++i) {
      ::renameat2(root_fd_.get(), "a", root_fd_.get(), "b", RENAME_EXCHANGE);
    }
  });
  int placed = 0;
  for (int i = 0; i < 500; ++i) {
    auto options = kPlain;
    options.overwrite = (i % 2) == 1;
    if (place_file("/a/f" + std::to_string(i % 50), "x", options)) ++placed;
  }
  done = true;
  swapper.join();
  expect_outside_untouched();
  const fs::path real = fs::is_symlink(root() / "a") ? root() / "b" : root() / "a";
  for (const auto& name : names_in(real))
    EXPECT_EQ(name.rfind("f", 0), 0u) << "left behind: " << name;
  EXPECT_GT(placed, 0);
}

TEST_F(HostFilesTest, SymlinkAtTheFileItselfIsRefusedOrReplacedNeverWrittenThrough) {
  const fs::path targets[] = {outside() / "secret", outside() / "new", outside() / "dir"};
  for (const auto& target : targets) {
    fs::remove(root() / "f");
    fs::create_symlink(target, root() / "f");
    auto refused = place_file("/f", "attack", kPlain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), destination_exists(root_ + "/f"));
    EXPECT_EQ(link_text(root() / "f"), target.string());

    auto overwrite = kPlain;
    overwrite.overwrite = true;
    ASSERT_TRUE(place_file("/f", "replaced", overwrite));
    EXPECT_FALSE(fs::is_symlink(root() / "f"));
    EXPECT_EQ(read_text(root() / "f"), "replaced");
    EXPECT_EQ(names_in(root()), std::vector<std::string>{"f"});
    EXPECT_FALSE(fs::exists(outside() / "new"));
    expect_outside_untouched();
  }
}

TEST_F(HostFilesTest, SymlinkEntryThenFileBeneathItIsRefused) {
  auto link = checked_destination(root_, "/l");
  ASSERT_TRUE(link);
  fs::create_directory(root() / "d");
  ASSERT_TRUE(create_symlink(root_fd_.get(), link->name(), link->host_path, "/l", "/d", false));
  EXPECT_EQ(link_text(root() / "l"), "d");

  auto r = place_file("/l/f", "through the link", kPlain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), escaped_root());
  EXPECT_TRUE(names_in(root() / "d").empty());
}

// Made before it is looked for: whatever is already at the name is met as opening it would
// meet it, and a link there is refused, never followed, whatever it points at.
TEST_F(HostFilesTest, MakingADirectoryFirstMeetsWhatIsAlreadyThereAsOpeningWould) {
  const ScopedUmask umask(022);
  fs::create_directory(root() / "dir");
  write_text(root() / "file", "a file");
  fs::create_symlink(outside() / "dir", root() / "to-dir");
  fs::create_symlink(outside() / "missing", root() / "dangling");
  struct Case {
    const char* name;
    bool made;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"new", true, std::nullopt},
      {"dir", false, std::nullopt},
      {"file", false, host_error(ENOTDIR, "open", fs::canonical(root() / "file").string())},
      {"to-dir", false, escaped_root()},
      {"dangling", false, escaped_root()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool made = !c.made;
    auto fd = make_directory_beneath(root_fd_.get(), c.name, 0750, &made);
    EXPECT_EQ(made, c.made);
    if (c.error) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().message();
    // The descriptor is the directory at the name.
    ASSERT_EQ(::mkdirat(fd->get(), "inside", 0700), 0);
    EXPECT_TRUE(fs::is_directory(root() / c.name / "inside"));
  }
  EXPECT_EQ(mode_of(root() / "new"), 0750u);
  for (const char* name : {"..", ".", "", "a/b"}) {
    auto fd = make_directory_beneath(root_fd_.get(), name, 0700);
    ASSERT_FALSE(fd) << name;
    EXPECT_EQ(fd.error().kind(), ErrorKind::InvalidPath) << name;
  }
  EXPECT_EQ(read_text(root() / "file"), "a file");
  EXPECT_FALSE(fs::exists(outside() / "missing"));
  expect_outside_untouched();
}

TEST_F(HostFilesTest, ExistingFileWhereADirectoryMustGo) {
  write_text(root() / "a", "a file");
  for (bool create : {true, false}) {
    auto dir = open_directory_beneath(root_fd_.get(), "a/b", create);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), host_error(ENOTDIR, "open", fs::canonical(root() / "a").string()));
  }
  EXPECT_EQ(read_text(root() / "a"), "a file");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"a"});
}

TEST_F(HostFilesTest, NamesThatClimbOrStartAtTheRootAreRefusedEverywhere) {
  const std::string_view relatives[] = {"..", "a/..", "../x", "/x", "a//b", "./a", "a/"};
  for (auto rel : relatives) {
    auto dir = open_directory_beneath(root_fd_.get(), rel, true);
    ASSERT_FALSE(dir) << rel;
    EXPECT_EQ(dir.error().kind(), ErrorKind::InvalidPath) << rel;
  }
  const std::string_view names[] = {"..", ".", "", "a/b", "/x"};
  for (auto name : names) {
    EXPECT_FALSE(StagedFile::create(root_fd_.get(), name, "x", 0, false)) << name;
    EXPECT_FALSE(StagedFile::create(root_fd_.get(), name, "x", 0, true)) << name;
    EXPECT_FALSE(create_symlink(root_fd_.get(), name, "x", "/l", "/t", true)) << name;
    EXPECT_FALSE(entry_kind_at(root_fd_.get(), name)) << name;
    EXPECT_FALSE(remove_tree(root_fd_.get(), name)) << name;
    EXPECT_FALSE(move_file(root_fd_.get(), name, root_fd_.get(), "x")) << name;
    EXPECT_FALSE(move_directory(root_fd_.get(), "x", root_fd_.get(), name)) << name;
  }
  // Symlink targets go through the path rules too.
  for (auto target : {"/a/../../x", "../x", "relative", "/a/./b"}) {
    auto r = create_symlink(root_fd_.get(), "l", root_ + "/l", "/l", target, false);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPath) << target;
  }
  EXPECT_TRUE(names_in(root()).empty());
  expect_outside_untouched();
}

TEST_F(HostFilesTest, CreatedPrivateUntilTheEntryModeIsApplied) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    ScopedUmask umask_scope(mask);
    fs::remove_all(root() / "d");
    auto dir = open_directory_beneath(root_fd_.get(), "d/e", true);
    ASSERT_TRUE(dir);
    EXPECT_EQ(mode_of(root() / "d"), 0700u);
    EXPECT_EQ(mode_of(root() / "d" / "e"), 0700u);

    auto staged = StagedFile::create(dir->get(), "f", "f", 1, false);
    ASSERT_TRUE(staged);
    struct stat st {};
    ASSERT_EQ(::fstat(staged->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(staged->commit(0640, kRestore));
    EXPECT_EQ(mode_of(root() / "d" / "e" / "f"), 0640u) << "umask " << mask;

    // Never more than permission bits, whatever the stored mode claims.
    ASSERT_TRUE(restore_permissions(dir->get(), 04755, kRestore));
    EXPECT_EQ(mode_of(root() / "d" / "e"), 0755u);
    ASSERT_TRUE(restore_permissions(dir->get(), 0555, kPlain));
    EXPECT_EQ(mode_of(root() / "d" / "e"), 0755u);

    auto plain = StagedFile::create(dir->get(), "g", "g", 1, false);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->commit(0777, kPlain));
    EXPECT_EQ(mode_of(root() / "d" / "e" / "g"), 0600u);
  }
}

TEST_F(HostFilesTest, NoReplaceMoveLeavesWhatAppearedAndNoTemporaryFile) {
  auto staged = StagedFile::create(root_fd_.get(), "f", root_ + "/f", 3, false);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(write_all(staged->fd(),
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("new"), 3)));
  write_text(root() / "f", "planted meanwhile");
  auto r = staged->commit(0644, kPlain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), destination_exists(root_ + "/f"));
  EXPECT_EQ(read_text(root() / "f"), "planted meanwhile");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"f"});
}

TEST_F(HostFilesTest, AbandonedStagedFileLeavesNothing) {
  {
    auto staged = StagedFile::create(root_fd_.get(), "f", root_ + "/f", 3, false);
    ASSERT_TRUE(staged);
    EXPECT_EQ(names_in(root()).size(), 1u);
    StagedFile moved(std::move(*staged));
  }
  EXPECT_TRUE(names_in(root()).empty());
}

TEST_F(HostFilesTest, OverwriteKeepsTheOldModeUnlessTheEntryModeIsRestored) {
  auto overwrite = kPlain;
  overwrite.overwrite = true;
  write_text(root() / "f", "old");
  ::chmod((root() / "f").c_str(), 0640);
  ASSERT_TRUE(place_file("/f", "new", overwrite, 0600));
  EXPECT_EQ(read_text(root() / "f"), "new");
  EXPECT_EQ(mode_of(root() / "f"), 0640u);

  overwrite.restore_permissions = true;
  ASSERT_TRUE(place_file("/f", "newer", overwrite, 0604));
  EXPECT_EQ(read_text(root() / "f"), "newer");
  EXPECT_EQ(mode_of(root() / "f"), 0604u);

  // Nothing there: overwrite creates, private by default.
  overwrite.restore_permissions = false;
  ASSERT_TRUE(place_file("/g", "fresh", overwrite, 0666));
  EXPECT_EQ(mode_of(root() / "g"), 0600u);

  // A directory is never replaced by a file; the temporary file goes.
  fs::create_directory(root() / "d");
  write_text(root() / "d" / "kept", "kept");
  auto r = place_file("/d", "file", overwrite);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_text(root() / "d" / "kept"), "kept");
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"d", "f", "g"}));
}

TEST_F(HostFilesTest, TemporaryNamesSkipTakenAttempts) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temp_file_name(5, 2), ".tarnel-extract-" + pid + "-5-2.tmp");
  EXPECT_EQ(temp_directory_name(9), ".tarnel-extract-" + pid + "-9.tmpdir");

  write_text(root() / temp_file_name(5, 0), "");
  auto file = create_temp_file(root_fd_.get(), 5);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, temp_file_name(5, 1));
  fs::create_directory(root() / temp_directory_name(0));
  auto dir = create_temp_directory(root_fd_.get(), root_);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->name, temp_directory_name(1));
  EXPECT_EQ(dir->path, root_ + "/" + temp_directory_name(1));
  EXPECT_EQ(mode_of(dir->path) & 0077, 0u);

  // A planted link at a temporary name is never taken for one.
  fs::create_symlink(outside() / "dir", root() / temp_file_name(6, 0));
  auto beside = create_temp_file(root_fd_.get(), 6);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->name, temp_file_name(6, 1));

  for (uint32_t a = 0; a < kTempNameAttempts; ++a) {
    write_text(root() / temp_file_name(8, a), "");
    fs::create_directory(root() / temp_directory_name(a));
  }
  auto no_file = create_temp_file(root_fd_.get(), 8);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error(), Error::io("unable to create unique extraction temporary file"));
  auto no_dir = create_temp_directory(root_fd_.get(), root_);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), Error::io("unable to create unique extraction temporary directory"));
  expect_outside_untouched();
}

TEST(RelativeSymlinkText, IsTheTargetSeenFromTheLinksDirectory) {
  struct Case {
    std::string_view link, target, text;
  };
  const Case cases[] = {
      {"/dir/link", "/docs/a", "../docs/a"},
      {"/link", "/docs/a", "docs/a"},
      {"/a/b/link", "/a/c", "../c"},
      {"/a/b/link", "/a", ".."},
      {"/a/link", "/a", "."},
      {"/a/link", "/a/link/x", "link/x"},
      {"/x/y/l", "/x/y/l2", "l2"},
      {"/x/y/z/l", "/q", "../../../q"},
      {"/ab/l", "/a/b", "../a/b"},
  };
  for (const auto& c : cases) {
    auto text = relative_symlink_text(c.link, c.target);
    ASSERT_TRUE(text) << c.link << " -> " << c.target;
    EXPECT_EQ(*text, c.text) << c.link << " -> " << c.target;
  }
  for (auto [link, target] : {std::pair{"/l", "x"}, {"l", "/x"}, {"/l", "/x/../.."}, {"/", "/x"}}) {
    auto text = relative_symlink_text(link, target);
    ASSERT_FALSE(text) << link << " -> " << target;
    EXPECT_EQ(text.error().kind(), ErrorKind::InvalidPath);
  }
}

TEST_F(HostFilesTest, CreateSymlinkRefusesOrReplacesWhatIsThere) {
  auto dir = open_directory_beneath(root_fd_.get(), "dir", true);
  ASSERT_TRUE(dir);
  const std::string host = root_ + "/dir/link";
  ASSERT_TRUE(create_symlink(dir->get(), "link", host, "/dir/link", "/docs/a", false));
  EXPECT_EQ(link_text(root() / "dir" / "link"), "../docs/a");

  auto again = create_symlink(dir->get(), "link", host, "/dir/link", "/docs/b", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), destination_exists(host));
  EXPECT_EQ(link_text(root() / "dir" / "link"), "../docs/a");

  // With overwrite a file, a link (dangling or not) is replaced; a directory is not.
  write_text(root() / "dir" / "file", "old");
  fs::create_symlink(outside() / "secret", root() / "dir" / "out");
  for (auto name : {"link", "file", "out"}) {
    ASSERT_TRUE(create_symlink(dir->get(), name, host, "/dir/link", "/docs/c", true)) << name;
    EXPECT_EQ(link_text(root() / "dir" / name), "../docs/c");
  }
  fs::create_directory(root() / "dir" / "sub");
  EXPECT_FALSE(create_symlink(dir->get(), "sub", host, "/dir/link", "/docs/c", true));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root() / "dir" / "sub")));
  EXPECT_EQ(names_in(root() / "dir"), (std::vector<std::string>{"file", "link", "out", "sub"}));
  expect_outside_untouched();
}

TEST(WriteZeroes, WritesWholePiecesOfAtMost8192Bytes) {
  // Packets keep each write's size visible to the reader.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd writer(sv[0]);
  UniqueFd reader(sv[1]);
  ASSERT_TRUE(write_zeroes(writer.get(), 20000));
  ASSERT_TRUE(write_zeroes(writer.get(), 0));
  writer.reset();
  std::vector<size_t> sizes;
  std::vector<uint8_t> buffer(65536, 0xAA);
  while (true) {
    const ssize_t n = ::recv(reader.get(), buffer.data(), buffer.size(), 0);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    sizes.push_back(static_cast<size_t>(n));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + n, [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{8192, 8192, 3616}));
}

TEST_F(HostFilesTest, ZeroRunsBetweenContentAreRealBytes) {
  auto staged = StagedFile::create(root_fd_.get(), "sparse", root_ + "/sparse", 0, false);
  ASSERT_TRUE(staged);
  const uint8_t head[] = {'h'};
  ASSERT_TRUE(write_all(staged->fd(), head));
  ASSERT_TRUE(write_zeroes(staged->fd(), 100000));
  ASSERT_TRUE(write_all(staged->fd(), head));
  ASSERT_TRUE(staged->commit(0644, kPlain));
  const std::string content = read_text(root() / "sparse");
  ASSERT_EQ(content.size(), 100002u);
  EXPECT_EQ(content.front(), 'h');
  EXPECT_EQ(content.back(), 'h');
  EXPECT_EQ(std::count(content.begin(), content.end(), '\0'), 100000);
  struct stat st {};
  ASSERT_EQ(::stat((root() / "sparse").c_str(), &st), 0);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 100000u) << "zeros left as a hole";
}

// Direct writes: aligned ones are written; one the file system will not take as it is comes
// back as refused, never as a failure, and writing the bytes again the ordinary way after
// turning direct writes off gives the file the caller meant.
TEST_F(HostFilesTest, DirectWritesThatTheFileSystemRefusesAreReportedNotFailed) {
  auto staged = StagedFile::create(root_fd_.get(), "direct", root_ + "/direct", 0, false);
  ASSERT_TRUE(staged);
  const int fd = staged->fd();
  const size_t alignment = enable_direct_writes(fd);
  if (alignment == 0) GTEST_SKIP() << "no direct writes on this file system";
  ASSERT_EQ(alignment % static_cast<size_t>(::sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_DIRECT, 0);

  void* raw = nullptr;
  ASSERT_EQ(::posix_memalign(&raw, alignment, 2 * alignment), 0);
  std::unique_ptr<uint8_t, decltype(&std::free)> block(static_cast<uint8_t*>(raw), &std::free);
  std::memset(block.get(), 'a', 2 * alignment);
  auto aligned = write_all_at_direct(fd, std::span(block.get(), alignment), alignment);
  ASSERT_TRUE(aligned) << aligned.error().message();
  EXPECT_TRUE(*aligned);

  // Three bytes one byte in: no block device takes that directly.
  const auto odd = std::span<const uint8_t>(block.get() + 1, 3);
  auto refused = write_all_at_direct(fd, odd, 1);
  ASSERT_TRUE(refused) << refused.error().message();
  if (!*refused) {
    disable_direct_writes(fd);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_DIRECT, 0);
    ASSERT_TRUE(write_all_at(fd, odd, 1));
  }
  ASSERT_TRUE(staged->commit(0600, kPlain));
  std::string expected(2 * alignment, '\0');
  std::fill(expected.begin() + 1, expected.begin() + 4, 'a');
  std::fill(expected.begin() + static_cast<std::ptrdiff_t>(alignment), expected.end(), 'a');
  EXPECT_EQ(read_text(root() / "direct"), expected);
}

// A small tree with every kind the copy walk meets, and links that lead out of it.
void make_tree(const fs::path& top, const fs::path& outside_dir) {
  fs::create_directories(top / "sub" / "deeper");
  write_text(top / "file", "content");
  ::chmod((top / "file").c_str(), 0640);
  write_text(top / "sub" / "deeper" / "leaf", std::string(300000, 'x'));
  fs::create_symlink("../file", top / "sub" / "rel");
  fs::create_symlink("/nowhere/at/all", top / "dangling");
  fs::create_symlink(outside_dir, top / "out");
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);
  ::chmod((top / "sub").c_str(), 0750);
}

// A copy has everything but the pipe; the original still has it.
void expect_tree_copy(const fs::path& copy, const fs::path& outside_dir, bool original = false) {
  std::vector<std::string> names{"dangling", "file", "out", "sub"};
  if (original) names.insert(names.begin() + 1, "fifo");
  EXPECT_EQ(names_in(copy), names);
  EXPECT_EQ(read_text(copy / "file"), "content");
  EXPECT_EQ(mode_of(copy / "file"), 0640u);
  EXPECT_EQ(mode_of(copy / "sub"), 0750u);
  EXPECT_EQ(read_text(copy / "sub" / "deeper" / "leaf"), std::string(300000, 'x'));
  EXPECT_EQ(link_text(copy / "sub" / "rel"), "../file");
  EXPECT_EQ(link_text(copy / "dangling"), "/nowhere/at/all");
  EXPECT_EQ(link_text(copy / "out"), outside_dir.string());
}

TEST_F(HostFilesTest, CopyWalkRecreatesLinksAndNeverFollowsThem) {
  write_text(outside() / "dir" / "must-not-copy", "x");
  make_tree(root() / "src", outside() / "dir");
  auto src = open_directory_beneath(root_fd_.get(), "src", false);
  ASSERT_TRUE(src);
  ASSERT_TRUE(copy_directory_recursive(src->get(), root_fd_.get(), "copy"));
  expect_tree_copy(root() / "copy", outside() / "dir");
  EXPECT_EQ(names_in(outside() / "dir"), std::vector<std::string>{"must-not-copy"});

  // A link planted where the copy goes is not followed either.
  fs::create_symlink(outside() / "dir", root() / "planted");
  auto r = copy_directory_recursive(src->get(), root_fd_.get(), "planted");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ENOTDIR || r.error() == ELOOP) << r.error();
  EXPECT_EQ(names_in(outside() / "dir"), std::vector<std::string>{"must-not-copy"});

  // Removing the tree takes the links, not what they point at.
  ASSERT_TRUE(remove_tree(root_fd_.get(), "copy"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "copy")));
  EXPECT_EQ(names_in(outside() / "dir"), std::vector<std::string>{"must-not-copy"});
  EXPECT_EQ(read_text(outside() / "secret"), "untouched");
}

// The build directory and /dev/shm, when they are two file systems.
class CrossDeviceTest : public HostFilesTest {
 protected:
  void SetUp() override {
    HostFilesTest::SetUp();
    struct stat here {
    }, shm{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(sandbox_.c_str(), &here) != 0 ||
        here.st_dev == shm.st_dev) {
      GTEST_SKIP() << "/dev/shm and the build directory share a device: no cross-device move";
    }
    std::string pattern = "/dev/shm/host-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    shm_ = pattern;
    shm_fd_ = UniqueFd(::open(shm_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(shm_fd_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!shm_.empty()) fs::remove_all(shm_, ec);
    HostFilesTest::TearDown();
  }

  fs::path shm_;
  UniqueFd shm_fd_;
};

TEST_F(CrossDeviceTest, MoveFileCopiesThenRemovesTheSource) {
  write_text(root() / "f", "across");
  ::chmod((root() / "f").c_str(), 0604);
  ASSERT_TRUE(move_file(root_fd_.get(), "f", shm_fd_.get(), "g"));
  EXPECT_FALSE(fs::exists(root() / "f"));
  EXPECT_EQ(read_text(shm_ / "g"), "across");
  EXPECT_EQ(mode_of(shm_ / "g"), 0604u);
  EXPECT_EQ(names_in(shm_), std::vector<std::string>{"g"});

  // And back, replacing a file there as a rename would.
  write_text(root() / "h", "old");
  ASSERT_TRUE(move_file(shm_fd_.get(), "g", root_fd_.get(), "h"));
  EXPECT_EQ(read_text(root() / "h"), "across");
  EXPECT_TRUE(names_in(shm_).empty());

  // A link is not a file to move: it is refused and stays.
  fs::create_symlink(outside() / "secret", shm_ / "link");
  auto r = move_file(shm_fd_.get(), "link", root_fd_.get(), "moved");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ELOOP);
  EXPECT_TRUE(fs::is_symlink(shm_ / "link"));
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"h"});
  expect_outside_untouched();
}

TEST_F(CrossDeviceTest, MoveDirectoryCopiesTheTreeOrLeavesNothing) {
  make_tree(shm_ / "staging", outside() / "dir");
  ASSERT_TRUE(move_directory(shm_fd_.get(), "staging", root_fd_.get(), "final"));
  EXPECT_TRUE(names_in(shm_).empty());
  expect_tree_copy(root() / "final", outside() / "dir");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"final"});

  // A non-empty directory in the way: the move fails, the source stays, no copy is left.
  make_tree(shm_ / "again", outside() / "dir");
  auto r = move_directory(shm_fd_.get(), "again", root_fd_.get(), "final");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ENOTEMPTY || r.error() == EEXIST) << r.error();
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"final"});
  expect_tree_copy(shm_ / "again", outside() / "dir", true);
  expect_outside_untouched();
}

TEST_F(HostFilesTest, DirectoryPathsOfTheCaller) {
  const std::string deep = (sandbox_ / "made" / "x" / "y").string();
  ASSERT_TRUE(create_directory_path(deep));
  ASSERT_TRUE(create_directory_path(deep + "/"));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(sandbox_ / "made") & 0077, 0u);
  write_text(sandbox_ / "made" / "file", "");
  // The message names the file in the way.
  EXPECT_EQ(create_directory_path((sandbox_ / "made" / "file" / "z").string()).error(),
            host_error(ENOTDIR, "mkdir", (sandbox_ / "made" / "file").string()));
  auto canonical = canonical_path((sandbox_ / "made" / "x" / ".." / "x" / "y").string());
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, fs::canonical(deep).string());
  const std::string missing = (sandbox_ / "missing").string();
  EXPECT_EQ(canonical_path(missing).error(), host_error(ENOENT, "resolve", missing));
}

// The syncs a DurableBatch starts, by inode, and how many files had been handed to it by then.
class CountedSyncs {
 public:
  CountedSyncs() {
    std::lock_guard lock(mutex());
    state() = {};
    set_sync_observer(&record);
  }
  CountedSyncs(const CountedSyncs&) = delete;
  CountedSyncs& operator=(const CountedSyncs&) = delete;
  ~CountedSyncs() { set_sync_observer(nullptr); }

  // Called as the caller begins to hand the next file in.
  void handing_in() {
    std::lock_guard lock(mutex());
    ++state().handed;
  }
  // The syncs started, and the fewest files handed in when any of them started.
  size_t started() const {
    std::lock_guard lock(mutex());
    return state().started;
  }
  size_t fewest_handed_at_a_sync() const {
    std::lock_guard lock(mutex());
    return state().fewest_handed;
  }
  std::set<std::pair<dev_t, ino_t>> synced() const {
    std::lock_guard lock(mutex());
    return state().synced;
  }

 private:
  struct State {
    size_t handed = 0;
    size_t started = 0;
    size_t fewest_handed = SIZE_MAX;
    std::set<std::pair<dev_t, ino_t>> synced;
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static State& state() {
    static State s;
    return s;
  }
  static void record(int fd) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    std::lock_guard lock(mutex());
    ++state().started;
    state().fewest_handed = std::min(state().fewest_handed, state().handed);
    state().synced.emplace(st.st_dev, st.st_ino);
  }
};

// A batch with a hold starts no sync before its hold is full, so that the files written
// meanwhile never wait for blocks a sync is writing; a full hold is synced without waiting for
// flush, and flush syncs the rest, each file once. A sync that fails in any round, the first,
// a later one or the last at flush, fails the flush.
TEST_F(HostFilesTest, DurableBatchHoldsItsFilesUntilItsHoldIsFull) {
  // Past what the kernel is given at once: a batch ignoring its hold makes its caller wait for
  // syncs long before the hold is full.
  constexpr size_t kHold = 8 * kDurableBatchSize;
  constexpr size_t kFiles = 2 * kHold + 100;
  // Room for every file within the share of open files the batches may hold: only the hold
  // decides when syncs start.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 4 * kFiles) GTEST_SKIP() << "hard limit";
  rlimit raised = old;
  raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, 4 * kFiles);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct RestoreLimit {
    rlimit limit;
    ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};

  struct Case {
    const char* what;
    uint64_t fail_at;  // the sync that fails, counted from 1; 0: none
  };
  const Case cases[] = {{"none fails", 0},
                        {"the first of the first round", 1},
                        {"one of a later round", kHold + 7},
                        {"the last, at flush", kFiles}};
  test_support::FailNthIo faults({platform::IoOp::Sync});
  const platform::ScopedIoFaults installed(faults);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = sandbox_ / ("batch-" + std::to_string(c.fail_at));
    ASSERT_TRUE(fs::create_directory(dir));
    CountedSyncs syncs;
    std::set<std::pair<dev_t, ino_t>> files;
    faults.arm(c.fail_at);
    DurableBatch batch(DurableBatch::Kind::FileData, kHold);
    for (size_t i = 0; i < kFiles; ++i) {
      const std::string name = (dir / ("f" + std::to_string(i))).string();
      UniqueFd fd(::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd) << name;
      ASSERT_EQ(::write(fd.get(), name.data(), name.size()), static_cast<ssize_t>(name.size()));
      struct stat st {};
      ASSERT_EQ(::fstat(fd.get(), &st), 0);
      files.emplace(st.st_dev, st.st_ino);
      syncs.handing_in();
      // A failure met already is the flush's too, which is checked below.
      (void)batch.add(std::move(fd));
    }
    // Past a hold and a round in flight, the caller has waited for the round that took the
    // first hold.
    if (c.fail_at == 0) {
      EXPECT_GE(syncs.started(), kHold);
    }
    auto flushed = batch.flush();
    faults.disarm();
    EXPECT_GE(syncs.fewest_handed_at_a_sync(), kHold);
    EXPECT_EQ(syncs.started(), kFiles);
    EXPECT_EQ(syncs.synced(), files);
    if (c.fail_at == 0) {
      EXPECT_TRUE(flushed) << flushed.error().diagnostic();
      continue;
    }
    ASSERT_TRUE(faults.failed());
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().kind(), model::ErrorKind::Io);
    EXPECT_TRUE(flushed.error().text().starts_with("sync " + dir.string() + "/f"))
        << flushed.error().text();
  }
}

}  // namespace
}  // namespace tarnel::engine
