#include "tarnel_api/tarnel/host_files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async_sync.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tarnel_api/model/limits.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/storage/storage.h"

namespace tarnel::engine {

namespace {

using platform::FileKind;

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

// Calls visit(name) for every entry of the directory but "." and ".."; stops at visit's first
// error.
template <class Visit>
HostStatus for_each_entry(platform::DirectoryReader& reader, Visit&& visit) {
  while (true) {
    auto name = reader.next();
    if (!name) return std::unexpected(name.error());
    if (!*name) return {};
    if (auto r = visit(**name); !r) return r;
  }
}

// Directories are opened for reading (so their mode can be set through the descriptor), and a
// symbolic link in their place fails with ELOOP instead of being followed.
platform::IoResult<UniqueFd> open_directory_at(int dir_fd, const char* name) {
  return platform::open_directory(dir_fd, name, false);
}

// Why a directory could not be opened: a link in its place (reported as ELOOP or ENOTDIR,
// depending on the kernel) is an escape attempt, anything else the host's own error.
Error refused_component(int dir_fd, const char* name, int err) {
  if (err == ELOOP) return escaped_root();
  if (err == ENOTDIR) {
    auto info = platform::entry_info(dir_fd, name, false);
    if (info && info->kind == FileKind::Symlink) return escaped_root();
  }
  return host_error_at(err, "open", dir_fd, name);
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
    auto fd = open_directory_at(at, part.c_str());
    if (!fd && fd.error() == ENOENT && create) {
      if (const int err = platform::make_directory(at, part.c_str(), kCreatedDirectoryMode);
          err != 0 && err != EEXIST) {
        return std::unexpected(host_error_at(err, "mkdir", at, part));
      }
      fd = open_directory_at(at, part.c_str());
    }
    if (!fd) return std::unexpected(refused_component(at, part.c_str(), fd.error()));
    current = std::move(*fd);
    at = current.get();
    if (slash == std::string_view::npos) return current;
    start = slash + 1;
  }
}

HostStatus copy_bytes(int from, int to) {
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  while (true) {
    auto n = platform::read_some(from, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    const int err = platform::write_all(to, std::span(buffer.data(), *n));
    if (err != 0) return std::unexpected(err == platform::kWroteNothing ? EIO : err);
  }
}

// A new file with the first free temporary name, as a host error; failed_name, when given,
// is the name that failed.
std::expected<TempFile, int> create_temp_file_host(int dir_fd, uint64_t seed,
                                                   std::string* failed_name = nullptr) {
  for (uint32_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = temp_file_name(seed, attempt);
    auto fd = platform::create_file(dir_fd, name.c_str(), kCreatedFileMode);
    if (fd) return TempFile{std::move(name), std::move(*fd)};
    if (fd.error() != EEXIST) {
      if (failed_name != nullptr) *failed_name = std::move(name);
      return std::unexpected(fd.error());
    }
  }
  return std::unexpected(EEXIST);
}

std::expected<std::string, int> create_temp_directory_host(int parent_fd,
                                                           std::string* failed_name = nullptr) {
  for (uint32_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = temp_directory_name(attempt);
    const int err = platform::make_directory(parent_fd, name.c_str(), kCreatedDirectoryMode);
    if (err == 0) return name;
    if (err != EEXIST) {
      if (failed_name != nullptr) *failed_name = std::move(name);
      return std::unexpected(err);
    }
  }
  return std::unexpected(EEXIST);
}

HostStatus copy_regular_file(int from_dir, const char* name, int to_dir, uint32_t mode) {
  auto src = platform::open_file_for_reading(from_dir, name);
  if (!src) return std::unexpected(src.error());
  auto dst = platform::create_file(to_dir, name, kCreatedFileMode);
  if (!dst) return std::unexpected(dst.error());
  if (auto c = copy_bytes(src->get(), dst->get()); !c) return c;
  if (const int err = platform::set_mode(dst->get(), mode & model::kMaxPermissions); err != 0) {
    return std::unexpected(err);
  }
  if (const int err = dst->close(); err != 0) return std::unexpected(err);
  return {};
}

HostStatus copy_symlink(int from_dir, const char* name, int to_dir) {
  auto text = platform::read_symlink(from_dir, name);
  if (!text) return std::unexpected(text.error());
  if (const int err = platform::make_symlink(text->c_str(), to_dir, name); err != 0) {
    return std::unexpected(err);
  }
  return {};
}

HostStatus remove_contents(int dir_fd) {
  auto reader = platform::DirectoryReader::open(dir_fd);
  if (!reader) return std::unexpected(reader.error());
  const int at = reader->fd();
  bool opened_up = false;
  return for_each_entry(*reader, [&](std::string_view name) -> HostStatus {
    auto r = remove_tree(at, name);
    if (!r && r.error() == EACCES && !opened_up) {
      // A directory restored read-only still has to go: open it up once and try again.
      opened_up = true;
      if (const int err = platform::set_mode(at, kCreatedDirectoryMode); err != 0) {
        return std::unexpected(err);
      }
      r = remove_tree(at, name);
    }
    return r;
  });
}

}  // namespace

Error host_error(int err) {
  return Error::io(storage::os_error_text(err));
}

Error host_error(int err, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += storage::os_error_text(err);
  return Error::io(std::move(text));
}

Error host_error_at(int err, std::string_view op, int dir_fd, std::string_view name) {
  std::string dir = platform::descriptor_path(dir_fd);
  // Without the directory's path the name alone still says which entry it was.
  return host_error(err, op, dir.empty() ? std::string(name) : join_path(dir, name));
}

Error host_error_on(int err, std::string_view op, int fd) {
  return host_error(err, op, platform::descriptor_path(fd));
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
  auto fd = open_directory_at(platform::kCurrentDirectory, canonical_root.c_str());
  if (!fd) return std::unexpected(host_error(fd.error(), "open", canonical_root));
  return std::move(*fd);
}

Result<UniqueFd> open_directory_beneath(int dir_fd, std::string_view relative, bool create) {
  if (relative.empty()) {
    auto fd = open_directory_at(dir_fd, ".");
    if (!fd) return std::unexpected(host_error_on(fd.error(), "open", dir_fd));
    return std::move(*fd);
  }
  // Checked whole before anything is made, so a bad last component leaves no directories.
  if (!is_plain_relative(relative)) return std::unexpected(not_plain(relative));
  const std::string text(relative);
  if (UniqueFd fd = platform::open_directory_beneath(dir_fd, text.c_str())) return fd;
  return walk_beneath(dir_fd, relative, create);
}

Result<UniqueFd> make_directory_beneath(int dir_fd, std::string_view name, uint32_t mode,
                                        bool* made) {
  if (made != nullptr) *made = false;
  if (!is_plain_name(name)) return std::unexpected(not_plain(name));
  const std::string text(name);
  // mkdirat never follows a link at the name; what it made is opened the same way.
  const int err = platform::make_directory(dir_fd, text.c_str(), mode & model::kMaxPermissions);
  if (err == EEXIST) return walk_beneath(dir_fd, name, true);
  if (err != 0) return std::unexpected(host_error_at(err, "mkdir", dir_fd, name));
  auto fd = open_directory_at(dir_fd, text.c_str());
  if (!fd) return std::unexpected(refused_component(dir_fd, text.c_str(), fd.error()));
  if (made != nullptr) *made = true;
  return std::move(*fd);
}

Result<HostEntryKind> entry_kind_at(int dir_fd, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(not_plain(name));
  const std::string text(name);
  auto info = platform::entry_info(dir_fd, text.c_str(), false);
  if (!info) {
    if (info.error() == ENOENT) return HostEntryKind::Missing;
    return std::unexpected(host_error_at(info.error(), "stat", dir_fd, name));
  }
  switch (info->kind) {
    case FileKind::Directory:
      return HostEntryKind::Directory;
    case FileKind::RegularFile:
      return HostEntryKind::RegularFile;
    case FileKind::Symlink:
      return HostEntryKind::Symlink;
    case FileKind::Other:
      break;
  }
  return HostEntryKind::Other;
}

std::string temp_file_name(uint64_t seed, uint32_t attempt) {
  std::string name(kTempPrefix);
  name += std::to_string(platform::process_id());
  name += '-';
  name += std::to_string(seed);
  name += '-';
  name += std::to_string(attempt);
  name += ".tmp";
  return name;
}

std::string temp_directory_name(uint32_t attempt) {
  std::string name(kTempPrefix);
  name += std::to_string(platform::process_id());
  name += '-';
  name += std::to_string(attempt);
  name += ".tmpdir";
  return name;
}

Result<TempFile> create_temp_file(int dir_fd, uint64_t seed) {
  std::string failed;
  auto made = create_temp_file_host(dir_fd, seed, &failed);
  if (made) return std::move(*made);
  if (made.error() == EEXIST) {
    return std::unexpected(Error::io("unable to create unique extraction temporary file"));
  }
  return std::unexpected(host_error_at(made.error(), "create", dir_fd, failed));
}

Result<TempDirectory> create_temp_directory(int parent_fd, std::string_view parent_path) {
  std::string failed;
  auto name = create_temp_directory_host(parent_fd, &failed);
  if (!name) {
    if (name.error() == EEXIST) {
      return std::unexpected(Error::io("unable to create unique extraction temporary directory"));
    }
    return std::unexpected(host_error(name.error(), "mkdir", join_path(parent_path, failed)));
  }
  // Once made, the directory goes again whatever fails, memory running out included.
  try {
    auto fd = open_directory_at(parent_fd, name->c_str());
    if (!fd) {
      (void)platform::remove_directory(parent_fd, name->c_str());
      return std::unexpected(host_error(fd.error(), "open", join_path(parent_path, *name)));
    }
    std::string path = join_path(parent_path, *name);
    return TempDirectory{std::move(*name), std::move(path), std::move(*fd)};
  } catch (const std::bad_alloc&) {
    (void)platform::remove_directory(parent_fd, name->c_str());
    throw;
  }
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
                                               std::string host_path,
                                               std::optional<uint32_t> mode) {
  if (!is_plain_name(name)) return std::unexpected(not_plain(name));
  if (mode) *mode &= model::kMaxPermissions;
  std::string own(name);
  auto fd = platform::create_file(dir_fd, own.c_str(), mode.value_or(kCreatedFileMode));
  if (!fd) {
    if (fd.error() == EEXIST) return std::unexpected(destination_exists(host_path));
    return std::unexpected(host_error(fd.error(), "create", host_path));
  }
  std::string temp = own;
  return StagedFile(dir_fd, std::move(own), std::move(temp), std::move(host_path), std::move(*fd),
                    false, mode);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      host_path_(std::move(other.host_path_)),
      file_(std::move(other.file_)),
      overwrite_(other.overwrite_),
      mode_(other.mode_) {}

StagedFile::~StagedFile() {
  file_.reset();
  if (!temp_name_.empty()) (void)platform::remove_file(dir_fd_, temp_name_.c_str());
}

Status StagedFile::commit(uint32_t entry_mode, const ExtractOptions& options,
                          DurableBatch* durable) {
  if (temp_name_.empty() || !file_) {
    return std::unexpected(Error::invalid_operation("staged file already committed"));
  }
  auto placed = place(entry_mode, options, durable);
  if (!placed) {
    file_.reset();
    (void)platform::remove_file(dir_fd_, temp_name_.c_str());
  }
  temp_name_.clear();
  return placed;
}

Status StagedFile::place(uint32_t entry_mode, const ExtractOptions& options,
                         DurableBatch* durable) {
  std::optional<platform::FileInfo> old;
  if (overwrite_) {
    auto info = platform::entry_info(dir_fd_, name_.c_str(), false);
    if (info) {
      old = *info;
    } else if (info.error() != ENOENT) {
      return std::unexpected(host_error(info.error(), "stat", host_path_));
    }
  }
  if (options.restore_permissions) {
    if (mode_ != (entry_mode & model::kMaxPermissions)) {
      if (auto r = restore_permissions(file_.get(), entry_mode, options); !r) return r;
    }
  } else if (old && old->kind == FileKind::RegularFile) {
    if (const int err = platform::set_mode(file_.get(), old->mode & model::kMaxPermissions);
        err != 0) {
      return std::unexpected(host_error(err, "chmod", host_path_));
    }
  }
  // The rename is what destroys the old content, so the new content must be on disk first.
  if (old) {
    if (const int err = platform::sync_file(file_.get()); err != 0) {
      return std::unexpected(host_error(err, "sync", host_path_));
    }
  }
  // Kept open for the batch that syncs it; a failure below closes it unsynced.
  UniqueFd file = std::move(file_);
  if (durable == nullptr) {
    if (const int err = file.close(); err != 0) {
      return std::unexpected(host_error(err, "close", host_path_));
    }
  }
  if (temp_name_ != name_) {
    if (overwrite_) {
      if (const int err =
              platform::replace_file(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str());
          err != 0) {
        return std::unexpected(host_error(err, "replace", host_path_));
      }
    } else if (const int err =
                   platform::link_no_replace(dir_fd_, temp_name_.c_str(), name_.c_str());
               err != 0) {
      if (err == EEXIST) return std::unexpected(destination_exists(host_path_));
      return std::unexpected(host_error(err, "create", host_path_));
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
    const int err = platform::make_symlink(text->c_str(), dir_fd, final_name.c_str());
    if (err == 0) return {};
    if (err == EEXIST) return std::unexpected(destination_exists(host_path));
    return std::unexpected(host_error(err, "symlink", host_path));
  }
  // Made under a temporary name and renamed over what is there, so the name is never missing
  // and nothing at it is followed.
  const uint64_t seed = next_internal_seed();
  for (uint32_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::string temp = temp_file_name(seed, attempt);
    if (const int err = platform::make_symlink(text->c_str(), dir_fd, temp.c_str()); err != 0) {
      if (err == EEXIST) continue;
      return std::unexpected(host_error(err, "symlink", host_path));
    }
    if (const int err = platform::replace_file(dir_fd, temp.c_str(), dir_fd, final_name.c_str());
        err != 0) {
      (void)platform::remove_file(dir_fd, temp.c_str());
      return std::unexpected(host_error(err, "replace", host_path));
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
  const int moved = platform::replace_file(from_dir, src_name.c_str(), to_dir, dst_name.c_str());
  if (moved == 0) return {};
  if (moved != EXDEV) return std::unexpected(moved);

  auto src = platform::open_file_for_reading(from_dir, src_name.c_str());
  if (!src) return std::unexpected(src.error());
  auto st = platform::file_info(src->get());
  if (!st) return std::unexpected(st.error());
  if (st->kind != FileKind::RegularFile) return std::unexpected(EINVAL);
  auto temp = create_temp_file_host(to_dir, next_internal_seed());
  if (!temp) return std::unexpected(temp.error());
  auto fail = [&](int err) -> HostStatus {
    temp->fd.reset();
    (void)platform::remove_file(to_dir, temp->name.c_str());
    return std::unexpected(err);
  };
  if (auto c = copy_bytes(src->get(), temp->fd.get()); !c) return fail(c.error());
  if (const int err = platform::set_mode(temp->fd.get(), st->mode & model::kMaxPermissions);
      err != 0) {
    return fail(err);
  }
  // The source goes next: its copy must be durable before that.
  if (const int err = platform::sync_file(temp->fd.get()); err != 0) return fail(err);
  if (const int err = temp->fd.close(); err != 0) return fail(err);
  if (const int err = platform::replace_file(to_dir, temp->name.c_str(), to_dir, dst_name.c_str());
      err != 0) {
    return fail(err);
  }
  if (const int err = platform::remove_file(from_dir, src_name.c_str()); err != 0) {
    return std::unexpected(err);
  }
  return {};
}

HostStatus move_directory(int from_dir, std::string_view from, int to_dir, std::string_view to,
                          bool replace) {
  if (!is_plain_name(from) || !is_plain_name(to)) return std::unexpected(EINVAL);
  const std::string src_name(from);
  const std::string dst_name(to);
  const auto move = replace ? platform::replace_file : platform::move_no_replace;
  const int moved = move(from_dir, src_name.c_str(), to_dir, dst_name.c_str());
  if (moved == 0) return {};
  if (moved != EXDEV) return std::unexpected(moved);

  auto src = open_directory_at(from_dir, src_name.c_str());
  if (!src) return std::unexpected(src.error());
  // The copy is built under a temporary name and appears at to in one rename.
  auto temp = create_temp_directory_host(to_dir);
  if (!temp) return std::unexpected(temp.error());
  auto fail = [&](int err) -> HostStatus {
    (void)remove_tree(to_dir, *temp);
    return std::unexpected(err);
  };
  if (auto c = copy_directory_recursive(src->get(), to_dir, *temp); !c) return fail(c.error());
  {
    auto copy = open_directory_at(to_dir, temp->c_str());
    if (!copy) return fail(copy.error());
    // The source tree goes next: the whole copy must be durable before that.
    if (const int err = platform::sync_file_system(copy->get()); err != 0) return fail(err);
  }
  if (const int err = move(to_dir, temp->c_str(), to_dir, dst_name.c_str()); err != 0) {
    return fail(err);
  }
  return remove_tree(from_dir, from);
}

HostStatus copy_directory_recursive(int from_fd, int to_parent, std::string_view to) {
  if (!is_plain_name(to)) return std::unexpected(EINVAL);
  const std::string to_name(to);
  if (const int err = platform::make_directory(to_parent, to_name.c_str(), kCreatedDirectoryMode);
      err != 0 && err != EEXIST) {
    return std::unexpected(err);
  }
  auto dst = open_directory_at(to_parent, to_name.c_str());
  if (!dst) return std::unexpected(dst.error());
  auto self = platform::file_info(from_fd);
  if (!self) return std::unexpected(self.error());

  auto reader = platform::DirectoryReader::open(from_fd);
  if (!reader) return std::unexpected(reader.error());
  const int at = reader->fd();
  auto copied = for_each_entry(*reader, [&](std::string_view entry) -> HostStatus {
    const std::string name(entry);
    auto st = platform::entry_info(at, name.c_str(), false);
    if (!st) return std::unexpected(st.error());
    switch (st->kind) {
      case FileKind::Symlink:
        return copy_symlink(at, name.c_str(), dst->get());
      case FileKind::RegularFile:
        return copy_regular_file(at, name.c_str(), dst->get(), st->mode);
      case FileKind::Directory: {
        auto sub = open_directory_at(at, name.c_str());
        if (!sub) return std::unexpected(sub.error());
        return copy_directory_recursive(sub->get(), dst->get(), name);
      }
      case FileKind::Other:
        break;
    }
    return {};  // devices, sockets and pipes are not copied
  });
  if (!copied) return copied;
  // Last, so that a read-only directory could still be filled.
  if (const int err = platform::set_mode(dst->get(), self->mode & model::kMaxPermissions);
      err != 0) {
    return std::unexpected(err);
  }
  return {};
}

HostStatus remove_tree(int dir_fd, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  const std::string text(name);
  auto st = platform::entry_info(dir_fd, text.c_str(), false);
  if (!st) return std::unexpected(st.error());
  if (st->kind != FileKind::Directory) {
    if (const int err = platform::remove_file(dir_fd, text.c_str()); err != 0) {
      return std::unexpected(err);
    }
    return {};
  }
  if ((st->mode & kCreatedDirectoryMode) != kCreatedDirectoryMode) {
    (void)platform::set_mode_at(dir_fd, text.c_str(), kCreatedDirectoryMode);
  }
  {
    auto sub = open_directory_at(dir_fd, text.c_str());
    if (!sub) return std::unexpected(sub.error());
    if (auto r = remove_contents(sub->get()); !r) return r;
  }
  if (const int err = platform::remove_directory(dir_fd, text.c_str()); err != 0) {
    return std::unexpected(err);
  }
  return {};
}

// ---- Modes and content ----

Status restore_permissions(int fd, uint32_t mode, const ExtractOptions& options) {
  if (!options.restore_permissions) return {};
  // Only permission bits: an archive never makes a set-id or sticky file.
  if (const int err = platform::set_mode(fd, mode & model::kMaxPermissions); err != 0) {
    return std::unexpected(host_error_on(err, "chmod", fd));
  }
  return {};
}

namespace {

// The error of a failed platform write to fd.
Error write_error(int fd, int code) {
  return code == platform::kWroteNothing ? Error::io("failed to write whole buffer")
                                         : host_error_on(code, "write", fd);
}

}  // namespace

Status write_all(int fd, std::span<const uint8_t> bytes) {
  const int err = platform::write_all(fd, bytes);
  if (err == 0) return {};
  return std::unexpected(write_error(fd, err));
}

Status write_all_at(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  const int err = platform::write_all_at(fd, bytes, offset);
  if (err == 0) return {};
  return std::unexpected(write_error(fd, err));
}

Result<bool> write_all_at_direct(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  const int err = platform::write_all_at(fd, bytes, offset);
  if (err == 0) return true;
  if (err == EINVAL) return false;
  return std::unexpected(write_error(fd, err));
}

size_t enable_direct_writes(int fd) noexcept {
  return platform::enable_direct_writes(fd);
}

void disable_direct_writes(int fd) noexcept {
  platform::disable_direct_writes(fd);
}

void reserve_file_blocks(int fd, uint64_t size) noexcept {
  platform::reserve_blocks(fd, size);
}

void start_writeback(int fd, uint64_t offset, uint64_t length) noexcept {
  platform::start_writeback(fd, offset, length);
}

Status set_file_size(int fd, uint64_t size) {
  if (const int err = platform::set_size(fd, size); err != 0) {
    return std::unexpected(host_error_on(err, "truncate", fd));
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
    const int err = platform::make_directory(platform::kCurrentDirectory, prefix.c_str(),
                                             kCreatedDirectoryMode);
    if (err == 0) continue;
    // The caller's own path: links in it are the caller's choice and are followed.
    auto st = platform::entry_info(platform::kCurrentDirectory, prefix.c_str(), true);
    if (!st) return std::unexpected(host_error(err, "mkdir", prefix));
    if (st->kind != FileKind::Directory)
      return std::unexpected(host_error(ENOTDIR, "mkdir", prefix));
  }
  return {};
}

Result<std::string> canonical_path(const std::string& path) {
  auto resolved = platform::real_path(path.c_str());
  if (!resolved) return std::unexpected(host_error(resolved.error(), "resolve", path));
  return std::move(*resolved);
}

namespace {

std::atomic<SyncObserver> g_sync_observer{nullptr};

void observe_sync(int fd) noexcept {
  if (const SyncObserver observer = g_sync_observer.load(std::memory_order_relaxed)) {
    observer(fd);
  }
}

int sync_one(int fd, DurableBatch::Kind kind) noexcept {
  return kind == DurableBatch::Kind::FileData ? platform::sync_file_data(fd)
                                              : platform::sync_file(fd);
}

}  // namespace

void set_sync_observer(SyncObserver observer) noexcept {
  g_sync_observer.store(observer, std::memory_order_relaxed);
}

namespace {

constexpr size_t kNoHoldOverride = std::numeric_limits<size_t>::max();
std::atomic<size_t> g_hold_override{kNoHoldOverride};

}  // namespace

void set_durable_hold_override(std::optional<size_t> hold) noexcept {
  g_hold_override.store(hold.value_or(kNoHoldOverride), std::memory_order_relaxed);
}

size_t durable_hold(int dir_fd) noexcept {
  if (const size_t hold = g_hold_override.load(std::memory_order_relaxed);
      hold != kNoHoldOverride) {
    return hold;
  }
  return platform::syncs_write_in_place(dir_fd) ? kDurableHold : 0;
}

Status sync_directory(int fd) {
  observe_sync(fd);
  if (const int err = platform::sync_directory(fd); err != 0) {
    return std::unexpected(host_error_on(err, "sync", fd));
  }
  return {};
}

static_assert(kDurableBatchSize <= platform::AsyncSyncs::kMaxBatch);

namespace {

// With every slot taken, how many syncs end before more are started.
constexpr size_t kDurableRefill = kDurableBatchSize / 4;

}  // namespace

namespace {

// The descriptors that all batches of the process hold at this moment.
std::atomic<size_t> g_batch_descriptors{0};

}  // namespace

DurableBatch::DurableBatch(Kind kind, size_t hold) noexcept : kind_(kind), hold_(hold) {
  // Read for each batch: a process may change its limit between extractions.
  const std::optional<uint64_t> files = platform::open_file_limit();
  limit_ = files ? static_cast<size_t>(std::max<uint64_t>(*files / 2, 1))
                 : std::numeric_limits<size_t>::max();
}

DurableBatch::~DurableBatch() {
  // What was never started is closed unsynced; a context goes back for reuse only once nothing
  // of this batch can still arrive on it.
  finish(true);
  pending_.clear();
  in_flight_.clear();
  let_go(held_.load());
}

void DurableBatch::hold() noexcept {
  held_.fetch_add(1, std::memory_order_relaxed);
  g_batch_descriptors.fetch_add(1, std::memory_order_relaxed);
}

void DurableBatch::let_go(size_t n) noexcept {
  held_.fetch_sub(n, std::memory_order_relaxed);
  g_batch_descriptors.fetch_sub(n, std::memory_order_relaxed);
}

bool DurableBatch::over_limit() const noexcept {
  return g_batch_descriptors.load(std::memory_order_relaxed) > limit_;
}

bool DurableBatch::async_ready(bool kept_only) {
  if (!async_tried_) {
    // Without one the batch is synced one by one.
    auto context = kept_only ? platform::AsyncSyncs::take_kept(kDurableInFlight)
                             : platform::AsyncSyncs::take(kDurableInFlight);
    // Asking for a kept one only leaves a new one to be made when a batch fills.
    if (!kept_only || context) async_tried_ = true;
    if (context) {
      // Its slots first: a context in use without them would wait forever for room, should
      // memory run out in between.
      in_flight_.resize(kDurableInFlight);
      free_slots_.reserve(kDurableInFlight);
      for (size_t slot = kDurableInFlight; slot > 0; --slot)
        free_slots_.push_back(slot - 1);
      async_.emplace(std::move(*context));
      async_usable_ = true;
    }
  }
  return async_usable_;
}

void DurableBatch::note(int err, int fd) noexcept {
  if (first_error_ != 0) return;
  first_error_ = err;
  if (fd >= 0) {
    // Left out when there is no memory for it: the destructor reaps too.
    try {
      first_error_path_ = platform::descriptor_path(fd);
    } catch (...) {
      first_error_path_.clear();
    }
  }
  // Written once, before this: the caller reads them once it sees the flag.
  failed_.store(true, std::memory_order_release);
}

Status DurableBatch::status() const {
  if (first_error_ != 0)
    return std::unexpected(host_error(first_error_, "sync", first_error_path_));
  return {};
}

void DurableBatch::sync_pending_one_by_one() {
  // Every file's data goes on its way first, so that the disk writes them side by side and
  // each sync mostly waits for what is done already (and finds the blocks it shares with the
  // others, inodes and directory entries, written by the first). Held files' went as they came.
  if (kind_ == Kind::FileData && hold_ == 0 && pending_.size() > 1) {
    for (const UniqueFd& fd : pending_)
      platform::start_writeback(fd.get(), 0, 0);
  }
  for (UniqueFd& fd : pending_) {
    observe_sync(fd.get());
    if (const int err = sync_one(fd.get(), kind_); err != 0) note(err, fd.get());
    if (const int err = fd.close(); err != 0) note(err);
  }
  let_go(pending_.size());
  pending_.clear();
}

void DurableBatch::submit_pending() {
  size_t next = 0;
  while (next < pending_.size() && async_usable_) {
    if (free_slots_.empty()) {
      // The syncs are the bottleneck now: a few of them are waited for at once, so that the
      // next files go to the kernel together instead of one system call each.
      reap(static_cast<long>(std::min(running_, kDurableRefill)));
      continue;
    }
    const size_t n = std::min({pending_.size() - next, free_slots_.size(), kDurableBatchSize});
    std::array<platform::AsyncSyncs::Request, kDurableBatchSize> requests{};
    for (size_t i = 0; i < n; ++i) {
      const int fd = pending_[next + i].get();
      // The data goes on its way here, one file after another, before the kernel syncs the
      // batch side by side: a journalling file system allocates a file's blocks under a
      // journal handle when it writes the data, and hundreds of syncs allocating at once
      // outgrow what one transaction may reserve, so that each waits for commits (a 64 MiB
      // ext4 journal took 20 times as long). The syncs then only wait for the data and share
      // the commit. Held files' went as they came.
      if (kind_ == Kind::FileData && hold_ == 0) platform::start_writeback(fd, 0, 0);
      requests[i] = {fd, free_slots_[free_slots_.size() - 1 - i]};
      observe_sync(fd);
    }
    auto taken = async_->submit(std::span(requests.data(), n), kind_ == Kind::FileData);
    if (!taken || *taken == 0) {
      // A file system without asynchronous fsync refuses it: the rest go one by one.
      break;
    }
    for (size_t i = 0; i < *taken; ++i) {
      const auto slot = static_cast<size_t>(requests[i].tag);
      in_flight_[slot] = std::move(pending_[next + i]);
      free_slots_.pop_back();
      ++running_;
    }
    next += *taken;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(next));
  sync_pending_one_by_one();
}

void DurableBatch::reap(long min) {
  std::array<platform::AsyncSyncs::Completion, kDurableBatchSize> done{};
  auto r = async_->reap(static_cast<size_t>(min), done);
  if (!r) {
    if (r.error() == EINTR) return;
    // Without the results nothing is known to be durable; the context is not used again.
    note(r.error());
    async_->destroy();
    async_.reset();
    async_usable_ = false;
    let_go(running_);
    running_ = 0;
    for (UniqueFd& fd : in_flight_)
      fd.reset();
    return;
  }
  for (size_t i = 0; i < *r; ++i) {
    const auto slot = static_cast<size_t>(done[i].tag);
    if (done[i].err != 0) note(done[i].err, in_flight_[slot].get());
    if (const int err = in_flight_[slot].close(); err != 0) note(err);
    free_slots_.push_back(slot);
    --running_;
  }
  let_go(*r);
}

void DurableBatch::absorb(std::vector<UniqueFd>& fds, bool last, bool abandon) {
  if (abandon) {
    // Nothing allocated on the way: this runs from the destructor too.
    let_go(fds.size() + pending_.size());
    fds.clear();
    pending_.clear();
    while (running_ > 0 && async_usable_)
      reap(1);
    return;
  }
  pending_.reserve(pending_.size() + fds.size());
  for (UniqueFd& fd : fds) {
    // A held file's data goes on its way now, while the files after it are written; its sync
    // waits for the hold.
    if (hold_ != 0 && kind_ == Kind::FileData) platform::start_writeback(fd.get(), 0, 0);
    pending_.push_back(std::move(fd));
  }
  fds.clear();
  if (last) {
    // A batch that never filled is synced here, one by one, unless a context is at hand: a
    // new one costs more than a few syncs, for its teardown waits out the kernel's grace
    // periods and holds up the process's exit by tens of milliseconds. A hold of a batch or
    // more is worth a new one.
    const bool kept_only = hold_ == 0 || pending_.size() < kDurableBatchSize;
    if (!pending_.empty() && async_ready(kept_only)) {
      submit_pending();
    } else {
      sync_pending_one_by_one();
    }
  } else if (pending_.size() >= std::max(hold_, kDurableBatchSize) || over_limit()) {
    if (async_ready()) {
      submit_pending();
      if (async_usable_) reap(0);
    } else {
      sync_pending_one_by_one();
    }
  } else if (hold_ != 0 && running_ > 0 && async_usable_) {
    // The last round's files close as their syncs end, not a hold later.
    reap(0);
  }
  if (last) {
    while (running_ > 0 && async_usable_)
      reap(1);
    return;
  }
  // Past the share of open files the batches may hold, this one waits for its own syncs.
  while (over_limit() && running_ > 0 && async_usable_)
    reap(1);
}

void DurableBatch::run_syncer() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return closing_ || requested_; });
    std::vector<UniqueFd> fds = take_incoming();
    requested_ = false;
    const bool last = closing_;
    const bool abandon = abandon_;
    busy_ = true;
    lock.unlock();
    try {
      absorb(fds, last, abandon);
    } catch (...) {
      // Out of memory before anything was taken over: those files are closed unsynced.
      let_go(fds.size());
      fds.clear();
      note(ENOMEM);
    }
    lock.lock();
    busy_ = false;
    room_.notify_all();
    if (last) return;
  }
}

void DurableBatch::wake_syncer(std::unique_lock<std::mutex>& lock) {
  if (!syncer_.joinable() && !inline_) {
    try {
      syncer_ = std::thread([this] { run_syncer(); });
    } catch (...) {
      // Without a thread of its own the batch syncs on the caller's, as it comes.
      inline_ = true;
    }
  }
  if (!inline_) {
    requested_ = true;
    wake_.notify_one();
    return;
  }
  absorb_on_caller(lock, false, false);
}

void DurableBatch::finish(bool abandon) {
  std::unique_lock lock(mutex_);
  if (closing_ && !syncer_.joinable()) return;
  closing_ = true;
  abandon_ = abandon;
  if (syncer_.joinable()) {
    wake_.notify_one();
    lock.unlock();
    syncer_.join();
    return;
  }
  absorb_on_caller(lock, true, abandon);
}

std::vector<UniqueFd> DurableBatch::take_incoming() {
  std::vector<UniqueFd> fds = std::move(incoming_);
  incoming_.clear();
  return fds;
}

void DurableBatch::absorb_on_caller(std::unique_lock<std::mutex>& lock, bool last, bool abandon) {
  std::vector<UniqueFd> fds = take_incoming();
  lock.unlock();
  absorb(fds, last, abandon);
  lock.lock();
}

Status DurableBatch::add(UniqueFd fd) {
  std::unique_lock lock(mutex_);
  incoming_.push_back(std::move(fd));
  hold();
  if (incoming_.size() >= kDurableBatchSize || over_limit()) {
    wake_syncer(lock);
    // With as many files in flight as the kernel is given at once (beyond the hold), or past
    // the share of open files the batches may hold, the caller waits for the round that takes
    // its files (in which the batch waits for its own syncs): writing on far ahead of the
    // syncs would only pile up open files and unwritten data. Only this batch's thread ends
    // the wait: the share itself changes with other batches, which tell nobody.
    if (held_.load(std::memory_order_relaxed) > descriptors_held(hold_) || over_limit()) {
      room_.wait(lock, [&] {
        return (incoming_.empty() && !busy_) || failed_.load(std::memory_order_acquire);
      });
    }
  }
  if (failed_.load(std::memory_order_acquire)) return status();
  return {};
}

Status DurableBatch::flush() {
  finish(false);
  return status();
}

}  // namespace tarnel::engine
