/*
 * Wraps the Linux file calls so that failures come back as values: an error number, either
 * returned as an int with 0 for success or carried in an IoResult. New descriptors go straight
 * into a UniqueFd, and names are mostly resolved against a directory descriptor. The calls that
 * create, write, rename, link or sync ask injected_fault first and return a nonzero answer without
 * reaching the kernel. Helpers that only speed things up report no error and leave the file usable
 * as before. The last part learns from sysfs whether an ext file system runs without a journal and
 * remembers that per device for the life of the process.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_faults.h"

namespace tarnel::platform {

// The constant is handed to the kernel as a directory descriptor, so it must equal the kernel's
// own marker for the working directory.
static_assert(kCurrentDirectory == AT_FDCWD);

namespace {

// Offsets travel as uint64_t while the kernel takes a signed off_t; a larger value would turn
// negative in the cast.
constexpr auto kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
// Permissions with the set-user-ID, set-group-ID and sticky bits, without the file type: 0100644
// becomes 0644.
constexpr uint32_t kModeBits = 07777;

// A FIFO, socket or device matches no branch and keeps the kind a fresh FileInfo has.
FileInfo info_of(const struct stat& st) noexcept {
  FileInfo info;
  if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::Directory;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::RegularFile;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::Symlink;
  }
  info.mode = static_cast<uint32_t>(st.st_mode) & kModeBits;
  info.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  info.owner = static_cast<uint32_t>(st.st_uid);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

// Takes the result of an open call directly, because errno is read here and another call in
// between could overwrite it.
IoResult<UniqueFd> opened(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

int result(int rc) noexcept {
  return rc == 0 ? 0 : errno;
}

#ifdef SYS_openat2
// Cleared when the kernel (or a sandbox in front of it) refuses openat2 outright.
std::atomic<bool> g_openat2_usable{true};
#endif

}  // namespace

// ---- Opening ----

IoResult<UniqueFd> open_directory(int dir, const char* name, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  return opened(::openat(dir, name, flags));
}

// An empty UniqueFd stands for every failure, with no error number. The kernel checks the whole
// walk: a path that climbs out of dir or starts at "/" is refused, and so is a symlink in any
// component, where O_NOFOLLOW alone covers just the last.
UniqueFd open_directory_beneath(int dir, const char* relative) noexcept {
#ifdef SYS_openat2
  if (!g_openat2_usable.load(std::memory_order_relaxed)) return UniqueFd();
  open_how how{};
  how.flags = static_cast<uint64_t>(O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
  if (fd < 0) {
    // Other errors, such as ENOENT, concern this path alone and leave the flag set. Relaxed order
    // is enough, since the flag guards no other data: a thread that still sees true makes one more
    // refused call.
    if (errno == ENOSYS || errno == EPERM) g_openat2_usable.store(false, std::memory_order_relaxed);
    return UniqueFd();
  }
  return UniqueFd(static_cast<int>(fd));
#else
  (void)dir;
  (void)relative;
  return UniqueFd();
#endif
}

IoResult<UniqueFd> open_file_for_reading(int dir, const char* name) {
  return opened(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

IoResult<UniqueFd> open_regular_file(const char* path, bool writable) {
  // Without O_NONBLOCK, opening a FIFO read-only waits for a writer for ever; a regular file
  // ignores the flag.
  auto fd = opened(::open(path, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
  // The check looks at the open descriptor and not at the path, so the file checked is the file
  // returned even if the name is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
  // The flag was only for the open: reads and writes block as usual.
  if (::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

IoResult<UniqueFd> create_file(int dir, const char* name, uint32_t mode, bool readable) {
  if (const int err = injected_fault(IoOp::Create); err != 0) return std::unexpected(err);
  // O_EXCL fails with EEXIST on any existing name, a dangling symlink included, so a descriptor
  // returned here belongs to a file this call made. The umask still applies: 0666 under 022 gives
  // 0644.
  const int flags = (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  return opened(::openat(dir, name, flags, static_cast<mode_t>(mode)));
}

// mode matters only when the file is created here; an existing one keeps its own. O_APPEND makes
// each write land at the end as it is at that moment, also with several writers.
IoResult<UniqueFd> open_for_append(int dir, const char* name, uint32_t mode) {
  if (const int err = injected_fault(IoOp::Create); err != 0) return std::unexpected(err);
  // O_NONBLOCK: opening a FIFO for writing would wait for a reader for ever.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  auto fd = opened(::openat(dir, name, flags, static_cast<mode_t>(mode)));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
  // A FIFO without a reader has already failed with ENXIO; one with a reader opens and is turned
  // away here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
  if (::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

// Whatever to named before is closed in the same step. Equal numbers fail with EINVAL, unlike with
// dup2.
int replace_descriptor(int from, int to) noexcept {
  return ::dup3(from, to, O_CLOEXEC) < 0 ? errno : 0;
}

// ---- Names ----

IoResult<FileInfo> file_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return info_of(st);
}

IoResult<FileInfo> entry_info(int dir, const char* name, bool follow) {
  struct stat st {};
  if (::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  return info_of(st);
}

int make_directory(int dir, const char* name, uint32_t mode) {
  if (const int err = injected_fault(IoOp::Create); err != 0) return err;
  return result(::mkdirat(dir, name, static_cast<mode_t>(mode)));
}

int make_directories(const char* path, uint32_t mode) {
  const std::string full(path);
  // Each prefix ending before a "/", then the whole path; "/" itself and repeated slashes
  // name nothing new.
  for (size_t end = full.find('/', 1);; end = full.find('/', end + 1)) {
    // "/a//b" gives "/a", then "/a/", which is skipped for its trailing slash, then "/a//b". At
    // the end, npos makes substr take the whole path.
    const std::string prefix = full.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/') {
      if (const int err = injected_fault(IoOp::Create); err != 0) return err;
      if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return errno;
      }
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  // EEXIST in the loop says only that a name is taken, perhaps by a file, so the finished path is
  // checked here. stat follows symlinks, so a link to a directory counts as one.
  if (::stat(path, &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int make_symlink(const char* text, int dir, const char* name) {
  if (const int err = injected_fault(IoOp::Create); err != 0) return err;
  return result(::symlinkat(text, dir, name));
}

IoResult<std::string> read_symlink(int dir, const char* name) {
  std::array<char, PATH_MAX + 1> text{};
  const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
  if (n < 0) return std::unexpected(errno);
  // readlinkat cuts a long target short without an error and adds no terminator, so a completely
  // filled buffer counts as too long.
  if (static_cast<size_t>(n) >= text.size()) return std::unexpected(ENAMETOOLONG);
  return std::string(text.data(), static_cast<size_t>(n));
}

int remove_file(int dir, const char* name) {
  return result(::unlinkat(dir, name, 0));
}

int remove_directory(int dir, const char* name) {
  return result(::unlinkat(dir, name, AT_REMOVEDIR));
}

int replace_file(int from_dir, const char* from, int to_dir, const char* to) {
  if (const int err = injected_fault(IoOp::Rename); err != 0) return err;
  return result(::renameat(from_dir, from, to_dir, to));
}

int link_no_replace(int dir, const char* from, const char* to) {
  if (const int err = injected_fault(IoOp::Link); err != 0) return err;
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // These three can mean that the kernel or file system lacks the flag; anything else, EEXIST
  // among them, is the real answer.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // A file system without the rename flag: a hard link refuses an existing name as well.
  if (::linkat(dir, from, dir, to, 0) != 0) return errno;
  (void)::unlinkat(dir, from, 0);
  // The file has its new name by now, so a failed removal of the old one is not reported; both
  // names then lead to the same inode.
  return 0;
}

int move_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (const int err = injected_fault(IoOp::Link); err != 0) return err;
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  struct stat st;
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  // Only ENOENT shows that the name is free; after another error, such as EACCES, nothing is known
  // and nothing is moved.
  if (errno != ENOENT) return errno;
  return result(::renameat(from_dir, from, to_dir, to));
}

IoResult<std::string> real_path(const char* path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

IoResult<std::string> current_directory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::unexpected(errno);
  return std::string(buf);
}

std::string descriptor_path(int fd) {
  if (fd == kCurrentDirectory) {
    auto cwd = current_directory();
    return cwd ? std::move(*cwd) : std::string();
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  // A pipe or socket reads as text such as "pipe:[123]"; lacking the leading "/", it ends as an
  // empty string, like a failed read or a filled buffer.
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  // A path the kernel marks is no longer where the file is (it was removed or lies elsewhere).
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return std::string(buf, static_cast<size_t>(n));
}

IoResult<DirectoryReader> DirectoryReader::open(int dir) {
  // A descriptor of its own, which the stream takes over.
  auto own = platform::open_directory(dir, ".", true);
  if (!own) return std::unexpected(own.error());
  // fdopendir takes the descriptor over only when it succeeds. Until then own must keep it, or a
  // failure would leak it; afterwards own must let go, or it would be closed twice.
  DIR* d = ::fdopendir(own->get());
  if (d == nullptr) return std::unexpected(errno);
  (void)own->release();
  return DirectoryReader(d);
}

IoResult<DirectoryReader> DirectoryReader::open_path(const char* path) {
  DIR* d = ::opendir(path);
  if (d == nullptr) return std::unexpected(errno);
  return DirectoryReader(d);
}

DirectoryReader::~DirectoryReader() {
  if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
}

// The view points into the stream's own storage, which the next call may overwrite and closing
// frees; copy a name that has to last.
IoResult<std::optional<std::string_view>> DirectoryReader::next() {
  while (true) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so an
    // old value must be cleared first.
    errno = 0;
    const dirent* e = ::readdir(static_cast<DIR*>(stream_));
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return std::optional<std::string_view>();
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    return std::optional<std::string_view>(name);
  }
}

int DirectoryReader::fd() const noexcept {
  return ::dirfd(static_cast<DIR*>(stream_));
}

// ---- Modes ----

int set_mode(int fd, uint32_t mode) {
  return result(::fchmod(fd, static_cast<mode_t>(mode)));
}

int set_mode_at(int dir, const char* name, uint32_t mode) {
  // The flag keeps a symlink from passing the change on to its target; where the system cannot
  // honour that, the call fails.
  return result(::fchmodat(dir, name, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW));
}

// ---- Content ----

IoResult<size_t> read_some(int fd, std::span<uint8_t> buffer) {
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // 0 means the end of the file, or an empty buffer; a short count is passed on as it is.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

IoResult<std::string> read_regular_file(const char* path, size_t limit) {
  auto fd = open_regular_file(path, false);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  std::array<uint8_t, 16384> chunk{};
  while (true) {
    auto n = read_some(fd->get(), chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return text;
    // text never grows beyond limit, so the subtraction cannot wrap. With a limit of 4096 and 4000
    // bytes held, 96 more are accepted and 97 refused.
    if (*n > limit - text.size()) return std::unexpected(EFBIG);
    text.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

IoResult<size_t> read_at(int fd, std::span<uint8_t> buffer, uint64_t offset) {
  // Compared by subtraction because offset plus size could wrap; once this holds, every offset +
  // done below fits off_t.
  if (offset > kMaxOffset || buffer.size() > kMaxOffset - offset) return std::unexpected(EINVAL);
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // At the end of the file the count returned is smaller than the buffer, and the rest of the
    // buffer is left untouched.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int write_all(int fd, std::span<const uint8_t> bytes) {
  // Asked once per call, however many writes follow. A real error midway leaves the earlier bytes
  // in the file, and the caller does not learn how many.
  if (const int err = injected_fault(IoOp::Write); err != 0) return err;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Bytes are still left here, so trying again after a write of nothing could loop for ever.
    if (n == 0) return kWroteNothing;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return 0;
}

// On Linux, pwrite ignores the offset on an O_APPEND descriptor and appends, so fd must not come
// from open_for_append.
int write_all_at(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  if (const int err = injected_fault(IoOp::Write); err != 0) return err;
  while (!bytes.empty()) {
    if (offset > kMaxOffset) return EFBIG;
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWroteNothing;
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// This also moves the file position, so a write_all on the same descriptor continues from the end.
IoResult<uint64_t> seek_to_end(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return std::unexpected(errno);
  return static_cast<uint64_t>(end);
}

int set_size(int fd, uint64_t size) {
  if (size > kMaxOffset) return EFBIG;
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Starts writing dirty pages out and promises nothing about durability: neither metadata nor the
// disk's cache is flushed, so a sync is still needed. A length of 0 means up to the end of the
// file.
void start_writeback(int fd, uint64_t offset, uint64_t length) noexcept {
  if (offset > kMaxOffset || length > kMaxOffset - offset) return;
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

// With mode 0, fallocate also raises a smaller file to size, the new part reading as zeros. A
// failure is dropped, so later writes can still run out of space.
void reserve_blocks(int fd, uint64_t size) noexcept {
  if (size == 0 || size > kMaxOffset) return;
  (void)::fallocate(fd, 0, 0, static_cast<off_t>(size));
}

size_t enable_direct_writes(int fd) noexcept {
  // Never finer than a memory page: a direct write then shares no cached page with any other
  // write of the file.
  size_t alignment = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // A -1 from sysconf becomes a huge number in the cast and is caught by the upper bound.
  if (alignment == 0 || alignment > (size_t{1} << 20)) return 0;
#ifdef STATX_DIOALIGN
  struct statx st {};
  // A kernel that does not know this field leaves its mask bit clear; the page size then stands,
  // and setting O_DIRECT below is the only test.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) == 0 && (st.stx_mask & STATX_DIOALIGN)) {
    if (st.stx_dio_offset_align == 0) return 0;  // no direct writes on this file system
    // For powers of two the largest is a multiple of the others, so one number serves offsets,
    // lengths and addresses: 4096, 512 and 4 give 4096.
    alignment = std::max<size_t>({alignment, st.stx_dio_offset_align, st.stx_dio_mem_align});
    if (alignment > (size_t{1} << 20)) return 0;
  }
#endif
  const int flags = ::fcntl(fd, F_GETFL);
  // The flag belongs to the open file description, so duplicates of fd change too. After success,
  // writes must keep to the returned alignment until disable_direct_writes; 0 means the flag was
  // not set.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return 0;
  return alignment;
}

void disable_direct_writes(int fd) noexcept {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first to keep the
  // rest, such as O_APPEND.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
}

// ---- Durability ----

int sync_file(int fd) {
  if (const int err = injected_fault(IoOp::Sync); err != 0) return err;
  return result(::fsync(fd));
}

// fdatasync skips metadata that reading the data back does not need, such as timestamps; a changed
// size is still written.
int sync_file_data(int fd) {
  if (const int err = injected_fault(IoOp::Sync); err != 0) return err;
  return result(::fdatasync(fd));
}

// Syncing a file does not make its name durable; after a create or rename, the directory that
// holds the entry needs this.
int sync_directory(int fd) {
  if (const int err = injected_fault(IoOp::DirectorySync); err != 0) return err;
  return result(::fsync(fd));
}

int sync_file_system(int fd) {
  if (const int err = injected_fault(IoOp::Sync); err != 0) return err;
  return result(::syncfs(fd));
}

namespace {

// The magic number that ext2, ext3 and ext4 share.
constexpr unsigned long kExtMagic = 0xEF53;
// More than any of the kernel's one-value files holds.
constexpr size_t kSysfsFileLimit = 4096;

// The kernel's name of the block device, as ext4 names its directory under /sys/fs/ext4.
std::optional<std::string> block_device_name(dev_t device) {
  const std::string uevent = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                             std::to_string(minor(device)) + "/uevent";
  auto text = read_regular_file(uevent.c_str(), kSysfsFileLimit);
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "DEVNAME=";
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A last line without a newline makes find return npos, hence the bounds.
    // "MAJOR=8\nDEVNAME=sda1" gives end 7 and drops 8 characters, then end 12 and drops the 12
    // left.
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with(kKey)) continue;
    std::string name(line.substr(kKey.size()));
    // A device in a subdirectory of /dev ("cciss/c0d0") has "!" for "/" in sysfs names.
    std::replace(name.begin(), name.end(), '/', '!');
    // The name becomes one component of a path under /sys/fs/ext4, where these values would lead
    // to a different directory.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// Without a journal ext4 names no journal thread.
bool ext_without_journal(dev_t device) {
  const auto name = block_device_name(device);
  // Whatever cannot be found out counts as having a journal, here and when the file cannot be
  // read.
  if (!name) return false;
  const std::string task = "/sys/fs/ext4/" + *name + "/journal_task";
  auto text = read_regular_file(task.c_str(), kSysfsFileLimit);
  if (!text) return false;
  std::string_view value = *text;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  return value == "<none>";
}

// By device, read once: a file system mounted there again with a journal (and the same
// magic) changes only how its syncs are ordered, never whether they run.
class InPlaceDevices {
 public:
  bool lookup(dev_t device) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& [known, in_place] : known_) {
        if (known == device) return in_place;
      }
    }
    // Read with the mutex free, so that file access holds up no other lookup. Two threads may both
    // miss and add the same device; the search stops at the first match, so a duplicate does no
    // harm.
    const bool in_place = ext_without_journal(device);
    std::lock_guard lock(mutex_);
    known_.emplace_back(device, in_place);
    return in_place;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<dev_t, bool>> known_;
};

}  // namespace

bool syncs_write_in_place(int fd) noexcept {
  struct statfs fs {};
  // Other file systems leave here, before anything in sysfs is read or remembered.
  if (::fstatfs(fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != kExtMagic) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The function is noexcept, while building paths, growing the list and locking can throw; an
  // exception that got out would end the process.
  try {
    static InPlaceDevices devices;
    return devices.lookup(st.st_dev);
  } catch (...) {
    // Out of memory for a path: today's way is always safe.
    return false;
  }
}

}  // namespace tarnel::platform
