// The platform's file operations against a scratch directory: what each leaves on the host,
// and the error number it reports when the host is in the way.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/lock_file.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tarnel::platform {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes through the stream buffer, so whitespace and zero bytes survive. A file that
// cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is opened with truncation, so a second call replaces the contents. The temporary
// stream is closed at the end of the statement, so the next line of a test already finds the text
// in the file.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A view only: the text must outlive the span. The string literals passed here do.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// F_GETFD fails with EBADF on a closed number. The answer is about the number alone, so it holds
// only while nothing else has been opened under it since.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Gives each test a directory of its own. Operations mostly go through dir_fd_ with relative
// names, while the results are checked by path through dir_, so a check does not lean on the
// descriptor it is about.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string, and it names
    // the real directory only after the call.
    std::string pattern = (fs::temp_directory_path() / "tarnel-platform-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto fd = open_directory(kCurrentDirectory, dir_.c_str(), false);
    ASSERT_TRUE(fd);
    dir_fd_ = std::move(*fd);
  }
  // Runs before the members are destroyed, so dir_fd_ is still open here; Linux allows removing a
  // directory that is held open. If SetUp failed before dir_ was set, the empty path removes
  // nothing.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  UniqueFd dir_fd_;
};

TEST(UniqueFd, DroppingClosesMovingHandsOnAndCloseReports) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    // The move has to empty first. Otherwise both destructors would close raw at the end of the
    // block.
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Kept aside, since held no longer has the number once it is closed.
  const int number = held.get();
  EXPECT_EQ(held.close(), 0);
  EXPECT_FALSE(held);
  EXPECT_FALSE(is_open(number));
  EXPECT_EQ(held.close(), 0);  // nothing held: nothing to report
}

TEST(Process, CreationMaskIsReadWithoutBeingChanged) {
  // The two extremes, nothing masked and everything masked, with an ordinary mask between them.
  for (const mode_t mask : {mode_t{0}, mode_t{027}, mode_t{0777}}) {
    const mode_t old = ::umask(mask);
    EXPECT_EQ(creation_mask(), std::optional<uint32_t>(mask));
    // umask returns the mask it replaces, so this one call both restores the old mask and shows
    // that creation_mask() left the tested one in force.
    EXPECT_EQ(::umask(old), mask);
  }
}

// The size of this process's descriptor table, and how many descriptors are open in it.
std::pair<uint64_t, size_t> descriptor_table() {
  std::ifstream status("/proc/self/status");
  uint64_t size = 0;
  for (std::string line; std::getline(status, line);) {
    // "FDSize:" is seven characters long, so substr(7) leaves the blank and the number, and stoull
    // skips the blank.
    if (line.rfind("FDSize:", 0) == 0) size = std::stoull(line.substr(7));
  }
  size_t open = 0;
  // The count includes the descriptor of this iteration and that of the status stream, which is
  // still open. Both are there on each call, so counts from two calls can be compared.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
    ++open;
  return {size, open};
}

// A reserved table holds the count asked for, within the open-file limit, and keeps no
// descriptor open for it; a count past the limit is cut to it, never an error.
TEST(Process, ReservedDescriptorsFitTheTableWithinTheLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // A soft limit cannot be set above the hard one, so the 4096 used below needs a hard limit of at
  // least that.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 4096) GTEST_SKIP() << "hard limit too low";
  rlimit low = old;
  // Makes the cap a known number: 3000 fits below it, and 2^40 lies far past it.
  low.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Opened before the first count, so that it is part of each one.
  UniqueFd any(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(any);
  const auto [size_before, open_before] = descriptor_table();
  reserve_descriptors(any.get(), 3000);
  const auto [size_reserved, open_reserved] = descriptor_table();
  reserve_descriptors(any.get(), uint64_t{1} << 40);
  const auto [size_capped, open_capped] = descriptor_table();
  // Asking for nothing must also leave nothing open; the last check of the test counts again after
  // this call.
  reserve_descriptors(any.get(), 0);
  // The limit belongs to the whole process, so it is put back before the results are compared.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // The table may have been larger than 3000 beforehand and must not have shrunk, hence the larger
  // of the two. It may also exceed the request, because the kernel rounds table sizes up.
  EXPECT_GE(size_reserved, std::max<uint64_t>(size_before, 3000));
  EXPECT_GE(size_capped, 4096u);
  EXPECT_EQ(open_reserved, open_before);
  EXPECT_EQ(open_capped, open_before);
  EXPECT_EQ(descriptor_table().second, open_before);
}

// Whether the file system at p is ext2/3/4 without a journal, as sysfs tells it by the
// device's own link for its name (the way under test reads the device's uevent instead);
// nullopt off the ext file systems.
std::optional<bool> ext_without_journal_per_sysfs(const fs::path& p) {
  struct statfs info {};
  // A path that statfs cannot answer for is treated like one on a foreign file system.
  if (::statfs(p.c_str(), &info) != 0 || info.f_type != 0xEF53) return std::nullopt;
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  std::error_code ec;
  // The link is named by device number and its target ends in the device's name. For 8:1 pointing
  // to a path that ends in sda1, the file read below is /sys/fs/ext4/sda1/journal_task.
  const fs::path device = fs::read_symlink(
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)),
      ec);
  // A device number without a link here cannot be shown to lack a journal, so the answer is false
  // and not nullopt: the file system is still ext.
  if (ec) return false;
  // The newline is part of what sysfs writes. A missing journal_task reads as an empty string,
  // which compares unequal and gives false.
  return read_text(fs::path("/sys/fs/ext4") / device.filename() / "journal_task") == "<none>\n";
}

// Syncs are held back only where they write in place: on an ext file system whose sysfs says
// it has no journal, never on any other (a tmpfs, procfs, sysfs). A file answers as its
// directory does, and asking again gives the same answer.
class SyncsWriteInPlace : public FilesTest {};
TEST_F(SyncsWriteInPlace, NeverOffTheExtFileSystems) {
  write_text(dir_ / "file", "x");
  size_t others = 0;
  // What "/" and the scratch directory are on depends on the host, so their expected answer is
  // worked out for each path and not written down.
  for (const fs::path& p : {fs::path("/dev/shm"), fs::path("/proc"), fs::path("/sys"),
                            fs::path("/"), dir_, dir_ / "file"}) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;  // not every host has /dev/shm
    const std::optional<bool> expected = ext_without_journal_per_sysfs(p);
    // Counts the paths off ext, where expected is nullopt and the answer has to be false.
    others += expected ? 0 : 1;
    EXPECT_EQ(syncs_write_in_place(fd.get()), expected.value_or(false)) << p;
    EXPECT_EQ(syncs_write_in_place(fd.get()), expected.value_or(false)) << p << ", again";
  }
  // procfs and sysfs alone make two. Without this floor the test could pass with hardly a path off
  // ext having been tried.
  EXPECT_GE(others, 2u);
}

TEST_F(FilesTest, LinkNoReplacePutsAFileInPlaceButNeverOverAnother) {
  write_text(dir_ / "temp", "new");
  // On success the file has moved: it is found under the new name, and the temporary name is gone.
  ASSERT_EQ(link_no_replace(dir_fd_.get(), "temp", "name"), 0);
  EXPECT_EQ(read_text(dir_ / "name"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "temp"));

  write_text(dir_ / "temp", "newer");
  // A refusal changes neither side. The old file keeps its text, and the temporary one stays for
  // the caller to deal with.
  EXPECT_EQ(link_no_replace(dir_fd_.get(), "temp", "name"), EEXIST);
  EXPECT_EQ(read_text(dir_ / "name"), "new");
  EXPECT_EQ(read_text(dir_ / "temp"), "newer");
  // A dangling link is something there too.
  fs::create_symlink(dir_ / "nowhere", dir_ / "link");
  EXPECT_EQ(link_no_replace(dir_fd_.get(), "temp", "link"), EEXIST);
  // fs::exists() follows links and would say false for a dangling one, so the link itself is
  // looked at.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
}

TEST_F(FilesTest, ReplaceFileMovesOverWhatIsThere) {
  write_text(dir_ / "old", "old content");
  write_text(dir_ / "temp", "new content");
  ASSERT_EQ(replace_file(dir_fd_.get(), "temp", dir_fd_.get(), "old"), 0);
  EXPECT_EQ(read_text(dir_ / "old"), "new content");
  EXPECT_FALSE(fs::exists(dir_ / "temp"));
  // The first call used up "temp", so the same call again has no source.
  EXPECT_EQ(replace_file(dir_fd_.get(), "temp", dir_fd_.get(), "old"), ENOENT);
  // By path as well.
  write_text(dir_ / "temp", "by path");
  // With absolute paths the directory arguments play no part in the lookup.
  ASSERT_EQ(replace_file(kCurrentDirectory, (dir_ / "temp").c_str(), kCurrentDirectory,
                         (dir_ / "old").c_str()),
            0);
  EXPECT_EQ(read_text(dir_ / "old"), "by path");
}

TEST_F(FilesTest, CreateFileMakesOnlyNewFilesAndNeverFollowsALink) {
  // With an empty mask the permissions seen below come from the mode argument alone. The mask is
  // process-wide, so it is restored before an assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto made = create_file(dir_fd_.get(), "f", 0600);
  ::umask(old_mask);
  ASSERT_TRUE(made);
  ASSERT_EQ(write_all(made->get(), bytes_of("abc")), 0);
  EXPECT_EQ(read_text(dir_ / "f"), "abc");
  EXPECT_EQ(fs::status(dir_ / "f").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Without the fourth argument the descriptor can only write; with it, as for "g" below, it can
  // also read.
  EXPECT_EQ(::fcntl(made->get(), F_GETFL) & O_ACCMODE, O_WRONLY);
  auto readable = create_file(dir_fd_.get(), "g", 0600, true);
  ASSERT_TRUE(readable);
  EXPECT_EQ(::fcntl(readable->get(), F_GETFL) & O_ACCMODE, O_RDWR);

  // The second attempt must fail without emptying the file, hence the look at its contents
  // afterwards.
  EXPECT_EQ(create_file(dir_fd_.get(), "f", 0600).error(), EEXIST);
  EXPECT_EQ(read_text(dir_ / "f"), "abc");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  // The link's target does not exist, so a create that followed the link would succeed and make
  // it. The link itself has to count as the existing entry.
  EXPECT_EQ(create_file(dir_fd_.get(), "link", 0600).error(), EEXIST);
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(FilesTest, OpenRegularFileRefusesEveryOtherKindWithoutBlocking) {
  write_text(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    int error;  // 0: opens
  };
  for (const Case& c : {Case{"file", 0}, Case{"dir", kNotRegularFile},
                        Case{"fifo", kNotRegularFile}, Case{"missing", ENOENT}}) {
    for (const bool writable : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (writable ? " writable" : " read-only"));
      // The directory and the FIFO are asked for read-only in both rounds. Opening a directory for
      // writing fails with EISDIR in the kernel, which would hide the kNotRegularFile expected
      // here.
      auto fd = open_regular_file((dir_ / c.name).c_str(), writable && c.error != kNotRegularFile);
      if (c.error != 0) {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error(), c.error);
        continue;
      }
      ASSERT_TRUE(fd);
      const int flags = ::fcntl(fd->get(), F_GETFL);
      EXPECT_EQ(flags & O_ACCMODE, writable ? O_RDWR : O_RDONLY);
      // A descriptor handed to the caller must be a blocking one, whatever was needed to keep the
      // open from waiting.
      EXPECT_EQ(flags & O_NONBLOCK, 0);
    }
  }
}

TEST_F(FilesTest, OpenForAppendAddsToARegularFileAndNothingElse) {
  // This mask takes nothing from 0600 (0600 & ~022 is 0600), so the permissions below must be
  // exactly those asked for.
  const mode_t old_mask = ::umask(022);
  auto made = open_for_append(dir_fd_.get(), "log", 0600);
  ::umask(old_mask);
  ASSERT_TRUE(made);
  EXPECT_EQ(fs::status(dir_ / "log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Three things in one comparison: write-only, appending, and no O_NONBLOCK left on the
  // descriptor.
  EXPECT_EQ(::fcntl(made->get(), F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK),
            O_WRONLY | O_APPEND);
  EXPECT_NE(::fcntl(made->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(file_info(made->get())->owner, effective_user_id());
  ASSERT_EQ(write_all(made->get(), bytes_of("one\n")), 0);
  // Opening an existing log must neither empty it nor start at its beginning, so the second line
  // lands after the first.
  auto again = open_for_append(dir_fd_.get(), "log", 0600);
  ASSERT_TRUE(again);
  ASSERT_EQ(write_all(again->get(), bytes_of("two\n")), 0);
  EXPECT_EQ(read_text(dir_ / "log"), "one\ntwo\n");

  write_text(dir_ / "target", "kept");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  fs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A link as the last component is refused whether or not its target exists. For the dangling one
  // the check on "nowhere" shows that no file was created through it.
  EXPECT_EQ(open_for_append(dir_fd_.get(), "link", 0600).error(), ELOOP);
  EXPECT_EQ(open_for_append(dir_fd_.get(), "dangling", 0600).error(), ELOOP);
  EXPECT_EQ(read_text(dir_ / "target"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(open_for_append(dir_fd_.get(), "dir", 0600).error(), EISDIR);
  EXPECT_EQ(open_for_append(dir_fd_.get(), "fifo", 0600).error(), ENXIO);  // no reader: no wait
}

TEST_F(FilesTest, MakeDirectoriesMakesEveryMissingAncestor) {
  const mode_t old_mask = ::umask(0);
  const fs::path deep = dir_ / "a" / "b" / "c";
  EXPECT_EQ(make_directories(deep.c_str(), 0700), 0);
  ::umask(old_mask);
  // The mode applies to the ancestors made on the way as well as to the last directory.
  for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", deep}) {
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
  }
  EXPECT_EQ(make_directories(deep.c_str(), 0700), 0);  // already there
  // Trailing slashes must not be taken for one more, empty, component.
  EXPECT_EQ(make_directories((deep.string() + "//").c_str(), 0700), 0);
  write_text(dir_ / "file", "x");
  // An existing entry counts as already there only if it is a directory. The error is the same
  // when the file stands in the middle of the path, as in the next line.
  EXPECT_EQ(make_directories((dir_ / "file").c_str(), 0700), ENOTDIR);
  EXPECT_EQ(make_directories((dir_ / "file" / "d").c_str(), 0700), ENOTDIR);
}

TEST_F(FilesTest, ReadRegularFileReadsThroughLinksUpToItsLimit) {
  write_text(dir_ / "file", "abcdef");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The limit is inclusive: six bytes pass with a limit of 6. With a limit of 5 the same file is
  // an error, not a shortened text.
  EXPECT_EQ(read_regular_file((dir_ / "file").c_str(), 6), "abcdef");
  EXPECT_EQ(read_regular_file((dir_ / "link").c_str(), 100), "abcdef");
  EXPECT_EQ(read_regular_file((dir_ / "file").c_str(), 5).error(), EFBIG);
  EXPECT_EQ(read_regular_file((dir_ / "fifo").c_str(), 5).error(), kNotRegularFile);
  EXPECT_EQ(read_regular_file((dir_ / "missing").c_str(), 5).error(), ENOENT);
  write_text(dir_ / "empty", "");
  // Zero bytes are not past a limit of zero, so an empty file is a result and not EFBIG.
  EXPECT_EQ(read_regular_file((dir_ / "empty").c_str(), 0), "");
}

TEST_F(FilesTest, EntryInfoTellsKindsAndFollowsLinksOnlyWhenAsked) {
  write_text(dir_ / "file", "12345");
  // Set explicitly, so that the process's creation mask has no part in the mode checked below.
  fs::permissions(dir_ / "file", fs::perms(0640));
  fs::create_directory(dir_ / "dir");
  // A relative target is resolved from the directory that holds the link, so this finds the file
  // next to it.
  fs::create_symlink("file", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool follow;
    FileKind kind;
  };
  for (const Case& c :
       {Case{"file", false, FileKind::RegularFile}, Case{"dir", false, FileKind::Directory},
        Case{"link", false, FileKind::Symlink}, Case{"link", true, FileKind::RegularFile},
        Case{"fifo", false, FileKind::Other}}) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
    auto info = entry_info(dir_fd_.get(), c.name, c.follow);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, c.kind);
  }
  auto file = entry_info(dir_fd_.get(), "file", false);
  ASSERT_TRUE(file);
  // Only the permission bits: the file type, which stat keeps in the same number, must have been
  // taken off.
  EXPECT_EQ(file->mode, 0640u);
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(entry_info(dir_fd_.get(), "missing", false).error(), ENOENT);
}

TEST_F(FilesTest, DirectoriesOpenedWithoutFollowingRefuseLinks) {
  fs::create_directories(dir_ / "a" / "b");
  fs::create_directory_symlink(dir_ / "a", dir_ / "via");
  EXPECT_TRUE(open_directory(dir_fd_.get(), "a", false));
  EXPECT_TRUE(open_directory(dir_fd_.get(), "via", true));
  auto refused = open_directory(dir_fd_.get(), "via", false);
  ASSERT_FALSE(refused);
  // Refusing a link while also demanding a directory can be reported either way, so both numbers
  // are accepted.
  EXPECT_TRUE(refused.error() == ELOOP || refused.error() == ENOTDIR) << refused.error();

  // Below the directory, and through no link: anything else is left to a walk.
  // Where the kernel resolves beneath a directory at all.
  if (open_directory_beneath(dir_fd_.get(), "a")) {
    EXPECT_TRUE(open_directory_beneath(dir_fd_.get(), "a/b"));
  }
  // The refusals are checked outside the condition because they hold on either kind of kernel:
  // "via" is a link, and "a/../.." goes back to the scratch directory and then above it.
  EXPECT_FALSE(open_directory_beneath(dir_fd_.get(), "via/b"));
  EXPECT_FALSE(open_directory_beneath(dir_fd_.get(), "a/../.."));
  EXPECT_FALSE(open_directory_beneath(dir_fd_.get(), "missing"));
}

TEST_F(FilesTest, DirectoryReaderListsEveryNameButDotAndDotDot) {
  for (const char* name : {"x", "y", ".hidden"})
    write_text(dir_ / name, "");
  fs::create_directory(dir_ / "sub");
  auto reader = DirectoryReader::open(dir_fd_.get());
  ASSERT_TRUE(reader);
  std::vector<std::string> names;
  while (true) {
    // A failed read makes the outer result false, while the end of the listing is a good result
    // holding no name. The two must be told apart before the name is used.
    auto name = reader->next();
    ASSERT_TRUE(name);
    if (!*name) break;
    names.emplace_back(**name);
  }
  // A directory lists its entries in no set order, so the names are sorted first. The dot sorts
  // before the letters.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "sub", "x", "y"}));
  // The caller's descriptor stays open; the reader has one of its own.
  EXPECT_NE(reader->fd(), dir_fd_.get());
  // The reader's descriptor also serves to look up the names it lists.
  EXPECT_TRUE(entry_info(reader->fd(), "sub", false));
  EXPECT_EQ(DirectoryReader::open_path((dir_ / "missing").c_str()).error(), ENOENT);
}

TEST_F(FilesTest, WritesAndReadsAtOffsetsLeaveThePositionAlone) {
  auto fd = create_file(dir_fd_.get(), "f", 0600, true);
  ASSERT_TRUE(fd);
  ASSERT_EQ(write_all(fd->get(), bytes_of("head")), 0);
  // "head" leaves the position at 4. This fills bytes 10 to 13 and must not move it, so the "-"
  // written next goes to byte 4.
  ASSERT_EQ(write_all_at(fd->get(), bytes_of("tail"), 10), 0);
  ASSERT_EQ(write_all(fd->get(), bytes_of("-")), 0);  // still at 4
  std::vector<uint8_t> buffer(20);
  auto n = read_at(fd->get(), buffer, 0);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 14u);  // short at the end of the file
  // Byte 4 is "-", bytes 5 to 9 were never written and read as zeros, then comes "tail". The
  // length is given because the zeros would otherwise end the literal.
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 14),
            std::string("head-\0\0\0\0\0tail", 14));
  auto end = seek_to_end(fd->get());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 14u);
  ASSERT_EQ(set_size(fd->get(), 2), 0);
  EXPECT_EQ(read_text(dir_ / "f"), "he");
  EXPECT_EQ(sync_file(fd->get()), 0);
  EXPECT_EQ(sync_file_data(fd->get()), 0);
  EXPECT_EQ(sync_directory(dir_fd_.get()), 0);
  // 2^63 does not fit the signed offset the kernel takes, so it must be refused and not turn
  // negative.
  EXPECT_EQ(read_at(fd->get(), buffer, uint64_t{1} << 63).error(), EINVAL);
}

TEST_F(FilesTest, ALockFileIsHeldByOneOpenFileAtATime) {
  const std::string path = (dir_ / ".t.lock").string();
  EXPECT_EQ(open_lock_file(path.c_str(), false).error(), ENOENT);
  // Two separate opens of one path. The lock belongs to the open file and not to the process, so
  // they conflict even within this test.
  auto first = open_lock_file(path.c_str(), true);
  auto second = open_lock_file(path.c_str(), true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  ASSERT_EQ(try_lock_exclusive(first->get()), 0);
  EXPECT_EQ(try_lock_exclusive(second->get()), EWOULDBLOCK);
  ASSERT_EQ(rewrite_file(first->get(), "pid=1\nlonger than the next\n"), 0);
  // Shorter than the text before it: if the file were not cut, the end of the longer text would
  // still follow "pid=2".
  ASSERT_EQ(rewrite_file(first->get(), "pid=2\n"), 0);
  EXPECT_EQ(read_file_up_to(path.c_str(), 100).value(), "pid=2\n");
  unlock(first->get());
  EXPECT_EQ(try_lock_exclusive(second->get()), 0);
  // Closing the file gives up its lock without a call to unlock.
  second->reset();
  EXPECT_EQ(try_lock_exclusive(first->get()), 0);

  // Reading stops once past the limit, and never goes through a link.
  write_text(dir_ / "big", std::string(10000, 'x'));
  auto capped = read_file_up_to((dir_ / "big").c_str(), 10);
  ASSERT_TRUE(capped);
  // The result runs past the limit on purpose: cut at exactly 10 bytes, a file that is too long
  // would look like one that just fits.
  EXPECT_GT(capped->size(), 10u);
  EXPECT_LT(capped->size(), 10000u);
  fs::create_symlink(dir_ / "big", dir_ / "via");
  EXPECT_EQ(read_file_up_to((dir_ / "via").c_str(), 10).error(), ELOOP);
}

}  // namespace
}  // namespace tarnel::platform
