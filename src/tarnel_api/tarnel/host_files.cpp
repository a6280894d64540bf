#include "tarnel_api/tarnel/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tarnel_api/model/limits.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/storage/storage.h"

namespace tarnel::engine {

namespace {

// Directories are opened for reading (so their mode can be set through the descriptor), and a
// symbolic link in their place fails with ELOOP instead of being followed.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A file made by extraction: always new, never through a link.
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kCopyBufferBytes = 256 * 1024;
constexpr std::string_view kTempPrefix = ".tarnel-extract-";

// Seeds of temporary names made here on the caller's behalf; kept apart from job numbers,
// which the caller counts up from 0.
std::atomic<uint64_t> g_internal_seed{uint64_t{1} << 63};

uint64_t next_internal_seed() noexcept {
  return g_internal_seed.fetch_add(1, std::memory_order_relaxed);
}

// A name that stays in the directory it is given to: no separator, no "." or "..".
bool is_plain_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Plain names joined by single "/".
bool is_plain_relative(std::string_view relative) noexcept {
  size_t start = 0;
  while (true) {
    const size_t slash = relative.find('/', start);
    if (!is_plain_name(relative.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Error not_plain(std::string_view name) {
  return Error::invalid_path(std::string(name));
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

class DirStream {
 public:
  explicit DirStream(DIR* d) noexcept : d_(d) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (d_ != nullptr) ::closedir(d_);
  }
  DIR* get() const noexcept { return d_; }

 private:
  DIR* d_;
};

// Opens a stream over the directory fd without taking fd over.
std::expected<std::unique_ptr<DirStream>, int> open_stream(int fd) {
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    const int err = errno;
    ::close(own);
    return std::unexpected(err);
  }
  return std::make_unique<DirStream>(d);
}

// Calls visit(name) for every entry but "." and ".."; stops at visit's first error.
template <class Visit>
HostStatus for_each_entry(DirStream& stream, Visit&& visit) {
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return {};
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (auto r = visit(name); !r) return r;
  }
}

int open_directory_at(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, kDirectoryOpenFlags);
}

#ifdef SYS_openat2
// Cleared when the kernel (or a sandbox in front of it) refuses openat2 outright.
std::atomic<bool> g_openat2_usable{true};

// One call for a whole existing chain; -1 when it does not resolve cleanly, and the walk
// below then gives the authoritative answer.
int open_beneath_fast(int dir_fd, const char* relative) {
  if (!g_openat2_usable.load(std::memory_order_relaxed)) return -1;
  open_how how{};
  how.flags = static_cast<uint64_t>(kDirectoryOpenFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir_fd, relative, &how, sizeof how);
  if (fd < 0) {
    if (errno == ENOSYS || errno == EPERM) {
      g_openat2_usable.store(false, std::memory_order_relaxed);
    }
    return -1;
  }
  return static_cast<int>(fd);
}
#else
int open_beneath_fast(int, const char*) {
  return -1;
}
#endif

// Why a directory could not be opened: a link in its place (reported as ELOOP or ENOTDIR,
// depending on the kernel) is an escape attempt, anything else the host's own error.
Error refused_component(int dir_fd, const char* name, int err) {
  struct stat st {};
  if (err == ELOOP || (err == ENOTDIR && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(st.st_mode))) {
    return escaped_root();
  }
  return host_error(err);
}

// One component at a time, each opened without following a link.
Result<UniqueFd> walk_beneath(int dir_fd, std::string_view relative, bool create) {
  UniqueFd current;
  int at = dir_fd;
  size_t start = 0;
  while (true) {
    const size_t slash = relative.find('/', start);
    const std::string part(relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    int fd = open_directory_at(at, part.c_str());
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(at, part.c_str(), kCreatedDirectoryMode) != 0 && errno != EEXIST) {
        return std::unexpected(host_error(errno));
      }
      fd = open_directory_at(at, part.c_str());
    }
    if (fd < 0) return std::unexpected(refused_component(at, part.c_str(), errno));
    current.reset(fd);
    at = fd;
    if (slash == std::string_view::npos) return current;
    start = slash + 1;
  }
}

// Moves temp over nothing: an existing name fails with EEXIST.
int rename_no_replace(int dir_fd, const char* from, const char* to) {
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // File systems without the flag: a hard link cannot replace either.
  if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return errno;
  ::unlinkat(dir_fd, from, 0);
  return 0;
}

// Writes all of bytes, retrying interrupted writes: 0, the host error, or kShortWrite for a
// write that took nothing.
constexpr int kShortWrite = -1;
int write_all_host(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kShortWrite;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return 0;
}

HostStatus copy_bytes(int from, int to) {
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  while (true) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    const int err = write_all_host(to, std::span(buffer.data(), static_cast<size_t>(n)));
    if (err != 0) return std::unexpected(err == kShortWrite ? EIO : err);
  }
}

// A new file with the first free temporary name, as a host error.
std::expected<TempFile, int> create_temp_file_host(int dir_fd, uint64_t seed) {
  for (uint32_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = temp_file_name(seed, attempt);
    const int fd = ::openat(dir_fd, name.c_str(), kNewFileFlags, kCreatedFileMode);
    if (fd >= 0) return TempFile{std::move(name), UniqueFd(fd)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::expected<std::string, int> create_temp_directory_host(int parent_fd) {
  for (uint32_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = temp_directory_name(attempt);
    if (::mkdirat(parent_fd, name.c_str(), kCreatedDirectoryMode) == 0) return name;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

HostStatus copy_regular_file(int from_dir, const char* name, int to_dir, mode_t mode) {
  UniqueFd src(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return std::unexpected(errno);
  UniqueFd dst(::openat(to_dir, name, kNewFileFlags, kCreatedFileMode));
  if (!dst) return std::unexpected(errno);
  if (auto c = copy_bytes(src.get(), dst.get()); !c) return c;
  if (::fchmod(dst.get(), mode & model::kMaxPermissions) != 0) return std::unexpected(errno);
  if (::close(dst.release()) != 0) return std::unexpected(errno);
  return {};
}

HostStatus copy_symlink(int from_dir, const char* name, int to_dir) {
  std::array<char, PATH_MAX + 1> text{};
  const ssize_t n = ::readlinkat(from_dir, name, text.data(), text.size());
  if (n < 0) return std::unexpected(errno);
  if (static_cast<size_t>(n) >= text.size()) return std::unexpected(ENAMETOOLONG);
  text[static_cast<size_t>(n)] = '\0';
  if (::symlinkat(text.data(), to_dir, name) != 0) return std::unexpected(errno);
  return {};
}

HostStatus remove_contents(int dir_fd) {
  auto stream = open_stream(dir_fd);
  if (!stream) return std::unexpected(stream.error());
  const int at = ::dirfd((*stream)->get());
  bool opened_up = false;
  return for_each_entry(**stream, [&](std::string_view name) -> HostStatus {
    auto r = remove_tree(at, name);
    if (!r && r.error() == EACCES && !opened_up) {
      // A directory restored read-only still has to go: open it up once and try again.
      opened_up = true;
      if (::fchmod(at, kCreatedDirectoryMode) != 0) return std::unexpected(errno);
      r = remove_tree(at, name);
    }
    return r;
  });
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error host_error(int err) {
  return Error::io(storage::os_error_text(err));
}

Error destination_exists(std::string_view host_path) {
  std::string text = "destination exists: ";
  text += host_path;
  return Error::security_limit(std::move(text));
}

Error escaped_root() {
  return Error::security_limit("extraction destination escaped root");
}

std::string_view HostDestination::name() const noexcept {
  const std::string_view rel(relative);
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string_view HostDestination::parent() const noexcept {
  const std::string_view rel(relative);
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

Result<HostDestination> checked_destination(std::string_view root, std::string_view entry_path) {
  auto canonical = model::canonicalize_stored_path(entry_path, false);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  std::string_view rest = canonical->view();
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  HostDestination out;
  out.relative.reserve(rest.size());
  size_t start = 0;
  while (true) {
    const size_t slash = rest.find('/', start);
    const std::string_view part = rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_plain_name(part)) return std::unexpected(Error::invalid_path(std::string(entry_path)));
    if (!out.relative.empty()) out.relative += '/';
    out.relative += part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  out.host_path = join_path(root, out.relative);
  // Lexical: what is on the host below the root is the descriptor walk's business.
  const size_t prefix = root.size() + (root.empty() || root.back() != '/' ? 1 : 0);
  if (root.empty() || out.host_path.size() <= prefix ||
      std::string_view(out.host_path).substr(0, root.size()) != root ||
      out.host_path[prefix - 1] != '/') {
    return std::unexpected(escaped_root());
  }
  return out;
}

Result<UniqueFd> open_root_directory(const std::string& canonical_root) {
  UniqueFd fd(::open(canonical_root.c_str(), kDirectoryOpenFlags));
  if (!fd) return std::unexpected(host_error(errno));
  return fd;
}

Result<UniqueFd> open_directory_beneath(int dir_fd, std::string_view relative, bool create) {
  if (relative.empty()) {
    UniqueFd fd(open_directory_at(dir_fd, "."));
    if (!fd) return std::unexpected(host_error(errno));
    return fd;
  }
  // Checked whole before anything is made, so a bad last component leaves no directories.
  if (!is_plain_relative(relative)) return std::unexpected(not_plain(relative));
  const std::string text(relative);
  if (const int fd = open_beneath_fast(dir_fd, text.c_str()); fd >= 0) return UniqueFd(fd);
  return walk_beneath(dir_fd, relative, create);
}

Result<HostEntryKind> entry_kind_at(int dir_fd, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(not_plain(name));
  struct stat st {};
  const std::string text(name);
  if (::fstatat(dir_fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return HostEntryKind::Missing;
    return std::unexpected(host_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return HostEntryKind::Directory;
  if (S_ISREG(st.st_mode)) return HostEntryKind::RegularFile;
  if (S_ISLNK(st.st_mode)) return HostEntryKind::Symlink;
  return HostEntryKind::Other;
}

std::string temp_file_name(uint64_t seed, uint32_t attempt) {
  std::string name(kTempPrefix);
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(seed);
  name += '-';
  name += std::to_string(attempt);
  name += ".tmp";
  return name;
}

std::string temp_directory_name(uint32_t attempt) {
  std::string name(kTempPrefix);
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(attempt);
  name += ".tmpdir";
  return name;
}

Result<TempFile> create_temp_file(int dir_fd, uint64_t seed) {
  auto made = create_temp_file_host(dir_fd, seed);
  if (made) return std::move(*made);
  if (made.error() == EEXIST) {
    return std::unexpected(Error::io("unable to create unique extraction temporary file"));
  }
  return std::unexpected(host_error(made.error()));
}

Result<TempDirectory> create_temp_directory(int parent_fd, std::string_view parent_path) {
  auto name = create_temp_directory_host(parent_fd);
  if (!name) {
    if (name.error() == EEXIST) {
      return std::unexpected(Error::io("unable to create unique extraction temporary directory"));
    }
    return std::unexpected(host_error(name.error()));
  }
  UniqueFd fd(open_directory_at(parent_fd, name->c_str()));
  if (!fd) {
    const int err = errno;
    ::unlinkat(parent_fd, name->c_str(), AT_REMOVEDIR);
    return std::unexpected(host_error(err));
  }
  std::string path = join_path(parent_path, *name);
  return TempDirectory{std::move(*name), std::move(path), std::move(fd)};
}

// ---- StagedFile ----

Result<StagedFile> StagedFile::create(int dir_fd, std::string_view name, std::string host_path,
                                      uint64_t seed, bool overwrite) {
  if (!is_plain_name(name)) return std::unexpected(not_plain(name));
  if (!overwrite) {
    auto kind = entry_kind_at(dir_fd, name);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != HostEntryKind::Missing) return std::unexpected(destination_exists(host_path));
  }
  auto temp = create_temp_file(dir_fd, seed);
  if (!temp) return std::unexpected(std::move(temp.error()));
  return StagedFile(dir_fd, std::string(name), std::move(temp->name), std::move(host_path),
                    std::move(temp->fd), overwrite);
}

Result<StagedFile> StagedFile::create_in_place(int dir_fd, std::string_view name,
                                               std::string host_path) {
  if (!is_plain_name(name)) return std::unexpected(not_plain(name));
  std::string own(name);
  UniqueFd fd(::openat(dir_fd, own.c_str(), kNewFileFlags, kCreatedFileMode));
  if (!fd) {
    if (errno == EEXIST) return std::unexpected(destination_exists(host_path));
    return std::unexpected(host_error(errno));
  }
  std::string temp = own;
  return StagedFile(dir_fd, std::move(own), std::move(temp), std::move(host_path), std::move(fd),
                    false);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      host_path_(std::move(other.host_path_)),
      file_(std::move(other.file_)),
      overwrite_(other.overwrite_) {}

StagedFile::~StagedFile() {
  file_.reset();
  if (!temp_name_.empty()) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
}

Status StagedFile::commit(uint32_t entry_mode, const ExtractOptions& options,
                          DurableBatch* durable) {
  if (temp_name_.empty() || !file_) {
    return std::unexpected(Error::invalid_operation("staged file already committed"));
  }
  auto placed = place(entry_mode, options, durable);
  if (!placed) {
    file_.reset();
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  temp_name_.clear();
  return placed;
}

Status StagedFile::place(uint32_t entry_mode, const ExtractOptions& options,
                         DurableBatch* durable) {
  struct stat old {};
  bool replacing = false;
  if (overwrite_) {
    if (::fstatat(dir_fd_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      replacing = true;
    } else if (errno != ENOENT) {
      return std::unexpected(host_error(errno));
    }
  }
  if (options.restore_permissions) {
    if (auto r = restore_permissions(file_.get(), entry_mode, options); !r) return r;
  } else if (replacing && S_ISREG(old.st_mode)) {
    if (::fchmod(file_.get(), old.st_mode & model::kMaxPermissions) != 0) {
      return std::unexpected(host_error(errno));
    }
  }
  // The rename is what destroys the old content, so the new content must be on disk first.
  if (replacing && ::fsync(file_.get()) != 0) return std::unexpected(host_error(errno));
  // Kept open for the batch that syncs it; a failure below closes it unsynced.
  UniqueFd file = std::move(file_);
  if (durable == nullptr && ::close(file.release()) != 0) {
    return std::unexpected(host_error(errno));
  }
  if (temp_name_ != name_) {
    if (overwrite_) {
      if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
        return std::unexpected(host_error(errno));
      }
    } else if (const int err = rename_no_replace(dir_fd_, temp_name_.c_str(), name_.c_str());
               err != 0) {
      if (err == EEXIST) return std::unexpected(destination_exists(host_path_));
      return std::unexpected(host_error(err));
    }
  }
  if (durable != nullptr) return durable->add(std::move(file));
  return {};
}

// ---- Symbolic links ----

Result<std::string> relative_symlink_text(std::string_view link_path, std::string_view target) {
  auto link = model::TarnelPath::from_api(link_path, false);
  if (!link) return std::unexpected(std::move(link.error()));
  auto to = model::TarnelPath::from_api(target, false);
  if (!to) return std::unexpected(std::move(to.error()));

  auto split = [](std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 1;
    while (start <= text.size()) {
      const size_t slash = text.find('/', start);
      const size_t end = slash == std::string_view::npos ? text.size() : slash;
      parts.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  };
  std::vector<std::string_view> from_dir = split(link->view());
  from_dir.pop_back();  // the link's own name
  const std::vector<std::string_view> dest = split(to->view());

  size_t common = 0;
  while (common < from_dir.size() && common < dest.size() && from_dir[common] == dest[common])
    ++common;
  std::string text;
  for (size_t i = common; i < from_dir.size(); ++i)
    text += "../";
  for (size_t i = common; i < dest.size(); ++i) {
    text += dest[i];
    text += '/';
  }
  if (text.empty()) return std::string(".");  // the target is the link's own directory
  text.pop_back();
  return text;
}

Status create_symlink(int dir_fd, std::string_view name, std::string_view host_path,
                      std::string_view link_path, std::string_view target, bool overwrite) {
  if (!is_plain_name(name)) return std::unexpected(not_plain(name));
  auto text = relative_symlink_text(link_path, target);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string final_name(name);
  if (!overwrite) {
    if (::symlinkat(text->c_str(), dir_fd, final_name.c_str()) == 0) return {};
    if (errno == EEXIST) return std::unexpected(destination_exists(host_path));
    return std::unexpected(host_error(errno));
  }
  // Made under a temporary name and renamed over what is there, so the name is never missing
  // and nothing at it is followed.
  const uint64_t seed = next_internal_seed();
  for (uint32_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::string temp = temp_file_name(seed, attempt);
    if (::symlinkat(text->c_str(), dir_fd, temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(host_error(errno));
    }
    if (::renameat(dir_fd, temp.c_str(), dir_fd, final_name.c_str()) != 0) {
      const int err = errno;
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return std::unexpected(host_error(err));
    }
    return {};
  }
  return std::unexpected(Error::io("unable to create unique extraction temporary file"));
}

// ---- Moves, copies and removal ----

HostStatus move_file(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  if (!is_plain_name(from) || !is_plain_name(to)) return std::unexpected(EINVAL);
  const std::string src_name(from);
  const std::string dst_name(to);
  if (::renameat(from_dir, src_name.c_str(), to_dir, dst_name.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(errno);

  UniqueFd src(::openat(from_dir, src_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  auto temp = create_temp_file_host(to_dir, next_internal_seed());
  if (!temp) return std::unexpected(temp.error());
  auto fail = [&](int err) -> HostStatus {
    temp->fd.reset();
    ::unlinkat(to_dir, temp->name.c_str(), 0);
    return std::unexpected(err);
  };
  if (auto c = copy_bytes(src.get(), temp->fd.get()); !c) return fail(c.error());
  if (::fchmod(temp->fd.get(), st.st_mode & model::kMaxPermissions) != 0) return fail(errno);
  // The source goes next: its copy must be durable before that.
  if (::fsync(temp->fd.get()) != 0) return fail(errno);
  if (::close(temp->fd.release()) != 0) return fail(errno);
  if (::renameat(to_dir, temp->name.c_str(), to_dir, dst_name.c_str()) != 0) return fail(errno);
  if (::unlinkat(from_dir, src_name.c_str(), 0) != 0) return std::unexpected(errno);
  return {};
}

HostStatus move_directory(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  if (!is_plain_name(from) || !is_plain_name(to)) return std::unexpected(EINVAL);
  const std::string src_name(from);
  const std::string dst_name(to);
  if (::renameat(from_dir, src_name.c_str(), to_dir, dst_name.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(errno);

  UniqueFd src(open_directory_at(from_dir, src_name.c_str()));
  if (!src) return std::unexpected(errno);
  // The copy is built under a temporary name and appears at to in one rename.
  auto temp = create_temp_directory_host(to_dir);
  if (!temp) return std::unexpected(temp.error());
  auto fail = [&](int err) -> HostStatus {
    (void)remove_tree(to_dir, *temp);
    return std::unexpected(err);
  };
  if (auto c = copy_directory_recursive(src.get(), to_dir, *temp); !c) return fail(c.error());
  {
    UniqueFd copy(open_directory_at(to_dir, temp->c_str()));
    if (!copy) return fail(errno);
    // The source tree goes next: the whole copy must be durable before that.
    if (::syncfs(copy.get()) != 0) return fail(errno);
  }
  if (::renameat(to_dir, temp->c_str(), to_dir, dst_name.c_str()) != 0) return fail(errno);
  return remove_tree(from_dir, from);
}

HostStatus copy_directory_recursive(int from_fd, int to_parent, std::string_view to) {
  if (!is_plain_name(to)) return std::unexpected(EINVAL);
  const std::string to_name(to);
  if (::mkdirat(to_parent, to_name.c_str(), kCreatedDirectoryMode) != 0 && errno != EEXIST) {
    return std::unexpected(errno);
  }
  UniqueFd dst(open_directory_at(to_parent, to_name.c_str()));
  if (!dst) return std::unexpected(errno);
  struct stat self {};
  if (::fstat(from_fd, &self) != 0) return std::unexpected(errno);

  auto stream = open_stream(from_fd);
  if (!stream) return std::unexpected(stream.error());
  const int at = ::dirfd((*stream)->get());
  auto copied = for_each_entry(**stream, [&](std::string_view entry) -> HostStatus {
    const std::string name(entry);
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return copy_symlink(at, name.c_str(), dst.get());
    if (S_ISREG(st.st_mode)) return copy_regular_file(at, name.c_str(), dst.get(), st.st_mode);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(open_directory_at(at, name.c_str()));
      if (!sub) return std::unexpected(errno);
      return copy_directory_recursive(sub.get(), dst.get(), name);
    }
    return {};  // devices, sockets and pipes are not copied
  });
  if (!copied) return copied;
  // Last, so that a read-only directory could still be filled.
  if (::fchmod(dst.get(), self.st_mode & model::kMaxPermissions) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

HostStatus remove_tree(int dir_fd, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  const std::string text(name);
  struct stat st {};
  if (::fstatat(dir_fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, text.c_str(), 0) != 0) return std::unexpected(errno);
    return {};
  }
  if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    (void)::fchmodat(dir_fd, text.c_str(), kCreatedDirectoryMode, AT_SYMLINK_NOFOLLOW);
  }
  {
    UniqueFd sub(open_directory_at(dir_fd, text.c_str()));
    if (!sub) return std::unexpected(errno);
    if (auto r = remove_contents(sub.get()); !r) return r;
  }
  if (::unlinkat(dir_fd, text.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
}

// ---- Modes and content ----

Status restore_permissions(int fd, uint32_t mode, const ExtractOptions& options) {
  if (!options.restore_permissions) return {};
  // Only permission bits: an archive never makes a set-id or sticky file.
  if (::fchmod(fd, static_cast<mode_t>(mode & model::kMaxPermissions)) != 0) {
    return std::unexpected(host_error(errno));
  }
  return {};
}

namespace {

// The error of a failed write_all_host or write_all_at_host.
Error write_error(int code) {
  return code == kShortWrite ? Error::io("failed to write whole buffer") : host_error(code);
}

}  // namespace

Status write_all(int fd, std::span<const uint8_t> bytes) {
  const int err = write_all_host(fd, bytes);
  if (err == 0) return {};
  return std::unexpected(write_error(err));
}

namespace {

// Writes all of bytes at offset: 0, the host error, or kShortWrite for a write that takes
// nothing.
int write_all_at_host(int fd, std::span<const uint8_t> bytes, uint64_t offset) noexcept {
  while (!bytes.empty()) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kShortWrite;
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

Status write_all_at(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  const int err = write_all_at_host(fd, bytes, offset);
  if (err == 0) return {};
  return std::unexpected(write_error(err));
}

Result<bool> write_all_at_direct(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  const int err = write_all_at_host(fd, bytes, offset);
  if (err == 0) return true;
  if (err == EINVAL) return false;
  return std::unexpected(write_error(err));
}

size_t enable_direct_writes(int fd) noexcept {
  // Never finer than a memory page: a direct write then shares no cached page with any other
  // write of the file.
  size_t alignment = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (alignment == 0 || alignment > (size_t{1} << 20)) return 0;
#ifdef STATX_DIOALIGN
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) == 0 && (st.stx_mask & STATX_DIOALIGN)) {
    if (st.stx_dio_offset_align == 0) return 0;  // no direct writes on this file system
    alignment = std::max<size_t>({alignment, st.stx_dio_offset_align, st.stx_dio_mem_align});
    if (alignment > (size_t{1} << 20)) return 0;
  }
#endif
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return 0;
  return alignment;
}

void disable_direct_writes(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
}

void reserve_file_blocks(int fd, uint64_t size) noexcept {
  if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return;
  (void)::fallocate(fd, 0, 0, static_cast<off_t>(size));
}

void start_writeback(int fd, uint64_t offset, uint64_t length) noexcept {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMax || length > kMax - offset) return;
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Status set_file_size(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(host_error(EFBIG));
  }
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return std::unexpected(host_error(errno));
  }
  return {};
}

Status write_zeroes(int fd, uint64_t count) {
  static constexpr std::array<uint8_t, kZeroPieceBytes> kZeroes{};
  while (count > 0) {
    const size_t piece = count < kZeroPieceBytes ? static_cast<size_t>(count) : kZeroPieceBytes;
    if (auto r = write_all(fd, std::span(kZeroes.data(), piece)); !r) return r;
    count -= piece;
  }
  return {};
}

// ---- Paths the caller names ----

Status create_directory_path(const std::string& path) {
  if (path.empty()) return std::unexpected(host_error(ENOENT));
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), kCreatedDirectoryMode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // The caller's own path: links in it are the caller's choice and are followed.
    if (::stat(prefix.c_str(), &st) != 0) return std::unexpected(host_error(err));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(host_error(ENOTDIR));
  }
  return {};
}

Result<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(host_error(errno));
  return std::string(resolved.get());
}

namespace {

std::atomic<SyncObserver> g_sync_observer{nullptr};

void observe_sync(int fd) noexcept {
  if (const SyncObserver observer = g_sync_observer.load(std::memory_order_relaxed)) {
    observer(fd);
  }
}

int sync_one(int fd, DurableBatch::Kind kind) noexcept {
  const int r = kind == DurableBatch::Kind::FileData ? ::fdatasync(fd) : ::fsync(fd);
  return r == 0 ? 0 : errno;
}

}  // namespace

void set_sync_observer(SyncObserver observer) noexcept {
  g_sync_observer.store(observer, std::memory_order_relaxed);
}

Status sync_directory(int fd) {
  observe_sync(fd);
  if (::fsync(fd) != 0) return std::unexpected(host_error(errno));
  return {};
}

namespace {

// Contexts of the kernel's asynchronous I/O, kept for the next batch: making one is quick, but
// tearing one down waits for a grace period of the kernel's, tens of milliseconds under load.
// What is kept goes when the process ends.
class AsyncContexts {
 public:
  std::optional<aio_context_t> take() {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        const aio_context_t context = kept_.back();
        kept_.pop_back();
        return context;
      }
      if (unavailable_) return std::nullopt;
    }
    aio_context_t context = 0;
    if (::syscall(SYS_io_setup, static_cast<long>(kDurableInFlight), &context) == 0) {
      return context;
    }
    // A kernel without it or a sandbox that forbids it will not change its mind; contexts
    // used up (EAGAIN) may be free again for the next batch.
    if (errno == ENOSYS || errno == EPERM) {
      std::lock_guard lock(mutex_);
      unavailable_ = true;
    }
    return std::nullopt;
  }
  void give(aio_context_t context) {
    std::lock_guard lock(mutex_);
    kept_.push_back(context);
  }

 private:
  std::mutex mutex_;
  std::vector<aio_context_t> kept_;
  bool unavailable_ = false;
};

AsyncContexts& async_contexts() {
  static AsyncContexts contexts;
  return contexts;
}

}  // namespace

DurableBatch::~DurableBatch() {
  // A context goes back for reuse only once nothing of this batch can still arrive on it.
  while (running_ > 0 && async_usable_)
    reap(1);
  pending_.clear();
  in_flight_.clear();
  if (async_usable_) async_contexts().give(static_cast<aio_context_t>(context_));
}

bool DurableBatch::async_ready() {
  if (!async_tried_) {
    async_tried_ = true;
    // Without one the batch is synced one by one.
    if (auto context = async_contexts().take()) {
      context_ = static_cast<unsigned long>(*context);
      async_usable_ = true;
      in_flight_.resize(kDurableInFlight);
      for (size_t slot = kDurableInFlight; slot > 0; --slot)
        free_slots_.push_back(slot - 1);
    }
  }
  return async_usable_;
}

Status DurableBatch::status() const {
  if (first_error_ != 0) return std::unexpected(host_error(first_error_));
  return {};
}

void DurableBatch::sync_pending_one_by_one() {
  for (UniqueFd& fd : pending_) {
    observe_sync(fd.get());
    if (const int err = sync_one(fd.get(), kind_); err != 0) note(err);
    if (::close(fd.release()) != 0) note(errno);
  }
  pending_.clear();
}

void DurableBatch::submit_pending() {
  size_t next = 0;
  while (next < pending_.size() && async_usable_) {
    if (free_slots_.empty()) {
      reap(1);
      continue;
    }
    const size_t n = std::min({pending_.size() - next, free_slots_.size(), kDurableBatchSize});
    std::array<iocb, kDurableBatchSize> blocks{};
    std::array<iocb*, kDurableBatchSize> pointers{};
    for (size_t i = 0; i < n; ++i) {
      blocks[i].aio_fildes = static_cast<uint32_t>(pending_[next + i].get());
      blocks[i].aio_lio_opcode = kind_ == Kind::FileData ? IOCB_CMD_FDSYNC : IOCB_CMD_FSYNC;
      blocks[i].aio_data = free_slots_[free_slots_.size() - 1 - i];
      pointers[i] = &blocks[i];
      observe_sync(pending_[next + i].get());
    }
    long r = 0;
    do {
      r = ::syscall(SYS_io_submit, context_, static_cast<long>(n), pointers.data());
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      // A file system without asynchronous fsync refuses it: the rest go one by one.
      break;
    }
    for (long i = 0; i < r; ++i) {
      const auto slot = static_cast<size_t>(blocks[static_cast<size_t>(i)].aio_data);
      in_flight_[slot] = std::move(pending_[next + static_cast<size_t>(i)]);
      free_slots_.pop_back();
      ++running_;
    }
    next += static_cast<size_t>(r);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(next));
  sync_pending_one_by_one();
}

void DurableBatch::reap(long min) {
  std::array<io_event, kDurableBatchSize> events{};
  timespec no_wait{};
  const long r = ::syscall(SYS_io_getevents, context_, min, static_cast<long>(events.size()),
                           events.data(), min == 0 ? &no_wait : nullptr);
  if (r < 0) {
    if (errno == EINTR) return;
    // Without the results nothing is known to be durable; the context is not used again.
    note(errno);
    (void)::syscall(SYS_io_destroy, context_);  // waits for what is still running
    async_usable_ = false;
    running_ = 0;
    for (UniqueFd& fd : in_flight_)
      fd.reset();
    return;
  }
  for (long i = 0; i < r; ++i) {
    const io_event& event = events[static_cast<size_t>(i)];
    if (event.res < 0) note(static_cast<int>(-event.res));
    const auto slot = static_cast<size_t>(event.data);
    if (::close(in_flight_[slot].release()) != 0) note(errno);
    free_slots_.push_back(slot);
    --running_;
  }
}

Status DurableBatch::add(UniqueFd fd) {
  pending_.push_back(std::move(fd));
  if (pending_.size() >= kDurableBatchSize) {
    if (async_ready()) {
      submit_pending();
      if (async_usable_) reap(0);
    } else {
      sync_pending_one_by_one();
    }
  }
  return status();
}

Status DurableBatch::flush() {
  if (!pending_.empty() && async_ready()) {
    submit_pending();
  } else {
    sync_pending_one_by_one();
  }
  while (running_ > 0 && async_usable_)
    reap(1);
  return status();
}

}  // namespace tarnel::engine
