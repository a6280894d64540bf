#include "host_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "host_io.h"
#include "tarnel_paths.h"
#include "wire.h"

namespace tarnel::tool {
namespace {

// Files up to this size are read into one reused buffer; larger ones are mapped, so that no
// copy of a large file is held while the library frames it.
constexpr uint64_t kMappedFileThreshold = uint64_t{1} << 20;
// Stored and host content are compared in pieces of this size.
constexpr uint64_t kComparePiece = uint64_t{2} << 20;

// File content read from the host; wiped before release since it is the user's plaintext.
class ContentBuffer {
 public:
  ~ContentBuffer() { wipe(); }
  std::vector<uint8_t>& bytes() { return bytes_; }
  void wipe() {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.capacity());
  }

 private:
  std::vector<uint8_t> bytes_;
};

Status library_status(bool ok) {
  if (!ok) return library_failure();
  return {};
}

// The live entry at path, if any.
Result<std::optional<EntryInfo>> entry_at(TarnelHandle* tarnel, const std::string& path) {
  Buffer stat(tarnel_stat(tarnel, bytes_of(path), path.size()));
  if (!stat) {
    if (buffer_last_error()[0] != '\0') return library_failure();
    return std::optional<EntryInfo>();
  }
  auto entries = decode_stat(stat);
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) return std::optional<EntryInfo>();
  return std::optional<EntryInfo>(std::move(entries->front()));
}

// Whether the stored file at path holds exactly content; neither is ever held whole.
Result<bool> same_content(TarnelHandle* tarnel, const std::string& path,
                          std::span<const uint8_t> content) {
  for (uint64_t offset = 0; offset < content.size(); offset += kComparePiece) {
    Buffer piece(tarnel_read_range(tarnel, bytes_of(path), path.size(), offset, kComparePiece));
    if (!piece) return library_failure();
    const auto expected = content.subspan(static_cast<size_t>(offset));
    const size_t n = std::min(expected.size(), static_cast<size_t>(kComparePiece));
    if (piece.bytes().size() != n || std::memcmp(piece.bytes().data(), expected.data(), n) != 0) {
      return false;
    }
  }
  return true;
}

std::unexpected<Failure> kind_clash(const std::string& path, std::string_view is) {
  return failed(path + " is " + std::string(is) + " in the tarnel; nothing was added");
}

Result<std::vector<std::string>> sorted_names(int dir_fd, const std::string& host_path) {
  const int copy = dup(dir_fd);
  if (copy < 0) return host_failure("read directory", host_path);
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return host_failure("read directory", host_path);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  closedir(dir);
  if (err != 0) {
    errno = err;
    return host_failure("read directory", host_path);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TreeAdder {
 public:
  TreeAdder(TarnelHandle* tarnel, std::string host_root, std::string tarnel_root,
            const struct stat& container, Progress& progress, std::FILE* notes, AddCounts& counts)
      : tarnel_(tarnel),
        container_(container),
        host_root_(std::move(host_root)),
        tarnel_root_(std::move(tarnel_root)),
        progress_(progress),
        notes_(notes),
        counts_(counts) {}

  Status add_entry(int dir_fd, const std::string& name, const std::string& host_path,
                   const std::string& tarnel_path);

 private:
  Status add_directory(int fd, const std::string& host_path, const std::string& tarnel_path,
                       uint32_t mode);
  Status add_file(int dir_fd, const std::string& name, const struct stat& st,
                  const std::string& host_path, const std::string& tarnel_path);
  Status add_symlink(int dir_fd, const std::string& name, const std::string& host_path,
                     const std::string& tarnel_path);
  std::string link_target(const std::string& host_path, std::string_view target) const;

  TarnelHandle* tarnel_;
  struct stat container_;
  std::string host_root_;
  std::string tarnel_root_;
  Progress& progress_;
  std::FILE* notes_;
  AddCounts& counts_;
  ContentBuffer content_;
};

std::string TreeAdder::link_target(const std::string& host_path, std::string_view target) const {
  const std::string parent = host_path.substr(0, host_path.rfind('/'));
  const std::string reached = normalize_absolute(
      target.starts_with('/') ? std::string(target) : parent + "/" + std::string(target));
  // Inside the added tree the link names the tarnel path it reaches there, so that it
  // extracts with the same relative text; outside it keeps the host path it names.
  if (auto rest = below(reached, host_root_); rest && !rest->empty()) {
    return tarnel_root_ == "/" ? *rest : tarnel_root_ + *rest;
  }
  return reached;
}

Status TreeAdder::add_entry(int dir_fd, const std::string& name, const std::string& host_path,
                            const std::string& tarnel_path) {
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return host_failure("stat", host_path);
  }
  if (S_ISLNK(st.st_mode)) return add_symlink(dir_fd, name, host_path, tarnel_path);
  if ((st.st_mode & 07000) != 0) {
    std::fprintf(notes_,
                 "tarnel: note: %s: set-user-ID, set-group-ID and sticky bits are not kept\n",
                 host_path.c_str());
  }
  if (S_ISREG(st.st_mode) && st.st_dev == container_.st_dev && st.st_ino == container_.st_ino) {
    std::fprintf(notes_, "tarnel: note: %s is the tarnel being added to; skipped\n",
                 host_path.c_str());
    ++counts_.skipped;
    return {};
  }
  if (S_ISREG(st.st_mode)) return add_file(dir_fd, name, st, host_path, tarnel_path);
  if (S_ISDIR(st.st_mode)) {
    UniqueFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return host_failure("open directory", host_path);
    return add_directory(fd.get(), host_path, tarnel_path,
                         static_cast<uint32_t>(st.st_mode & 0777));
  }
  std::fprintf(notes_, "tarnel: note: %s is not a file, directory or symlink; skipped\n",
               host_path.c_str());
  ++counts_.skipped;
  return {};
}

Status TreeAdder::add_directory(int fd, const std::string& host_path,
                                const std::string& tarnel_path, uint32_t mode) {
  if (tarnel_path != "/") {
    const auto& path = tarnel_path;
    auto existing = entry_at(tarnel_, path);
    if (!existing) return std::unexpected(existing.error());
    if (!*existing) {
      if (auto made =
              library_status(tarnel_create_dir(tarnel_, bytes_of(path), path.size(), false));
          !made) {
        return made;
      }
      ++counts_.added;
    } else if ((*existing)->kind != kWireDirectory) {
      return kind_clash(path, "no directory");
    } else if (((*existing)->permissions & 0777) == mode) {
      ++counts_.unchanged;
    } else {
      ++counts_.replaced;
    }
    // A directory is made 0700: its mode is set whenever it is not the host's.
    if (!*existing || ((*existing)->permissions & 0777) != mode) {
      if (auto set =
              library_status(tarnel_set_permissions(tarnel_, bytes_of(path), path.size(), mode));
          !set) {
        return set;
      }
    }
    progress_.add(0, 0);
  }
  auto names = sorted_names(fd, host_path);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const std::string child_host = host_path == "/" ? "/" + name : host_path + "/" + name;
    if (auto added = add_entry(fd, name, child_host, join_tarnel(tarnel_path, name)); !added) {
      return added;
    }
  }
  return {};
}

Status TreeAdder::add_file(int dir_fd, const std::string& name, const struct stat& st,
                           const std::string& host_path, const std::string& tarnel_path) {
  const auto size = static_cast<uint64_t>(st.st_size);
  // Known from the size alone: nothing of a file that no entry could hold is read.
  if (size > kLargestEntryBytes) {
    return failed(host_path + " holds " + std::to_string(size) +
                  " bytes; one entry holds at most " + std::to_string(kLargestEntryBytes) +
                  "; nothing was added");
  }
  // O_NONBLOCK: should the name have been swapped for a FIFO meanwhile, open does not wait.
  UniqueFd fd(
      openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return host_failure("open", host_path);
  struct stat opened;
  if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino || opened.st_size != st.st_size) {
    return failed(host_path + " changed while it was being added");
  }
  const auto mode = static_cast<uint32_t>(st.st_mode & 0777);
  std::span<const uint8_t> content;
  MappedFile mapping;
  if (size > kMappedFileThreshold) {
    auto mapped = MappedFile::map(fd.get(), size, host_path);
    if (!mapped) return std::unexpected(mapped.error());
    mapping = std::move(*mapped);
    content = mapping.bytes();
  } else {
    auto& bytes = content_.bytes();
    // Wiped before a larger buffer replaces it, so no copy of earlier content is left behind.
    if (bytes.capacity() < size + 1) content_.wipe();
    bytes.resize(static_cast<size_t>(size) + 1);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = read(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return host_failure("read", host_path);
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != size) return failed(host_path + " changed while it was being added");
    content = std::span<const uint8_t>(bytes.data(), done);
  }
  const uint64_t stored_before = counts_.files;
  if (auto put = put_file(tarnel_, tarnel_path, content, mode, counts_); !put) return put;
  if (mapping.damaged() || !unchanged_since(fd.get(), opened)) {
    return failed(host_path + " changed while it was being added");
  }
  progress_.add(1, counts_.files != stored_before ? size : 0);
  return {};
}

Status TreeAdder::add_symlink(int dir_fd, const std::string& name, const std::string& host_path,
                              const std::string& tarnel_path) {
  std::string target(4096, '\0');
  const ssize_t n = readlinkat(dir_fd, name.c_str(), target.data(), target.size());
  if (n < 0) return host_failure("read link", host_path);
  if (static_cast<size_t>(n) >= target.size()) return failed(host_path + ": link target too long");
  target.resize(static_cast<size_t>(n));
  const std::string stored = link_target(host_path, target);
  auto existing = entry_at(tarnel_, tarnel_path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if ((*existing)->kind == kWireDirectory) return kind_clash(tarnel_path, "a directory");
    if ((*existing)->kind == kWireSymlink) {
      auto now =
          required(tarnel_get_symlink_target(tarnel_, bytes_of(tarnel_path), tarnel_path.size()));
      if (!now) return std::unexpected(now.error());
      if (now->text() == stored) {
        ++counts_.unchanged;
        progress_.add(0, 0);
        return {};
      }
    }
  }
  if (!tarnel_add_symlink(tarnel_, bytes_of(tarnel_path), tarnel_path.size(), bytes_of(stored),
                          stored.size(), existing->has_value())) {
    return library_failure();
  }
  ++(existing->has_value() ? counts_.replaced : counts_.added);
  progress_.add(0, 0);
  return {};
}

}  // namespace

std::string describe(const AddCounts& counts) {
  return std::to_string(counts.added) + " added, " + std::to_string(counts.replaced) +
         " replaced, " + std::to_string(counts.unchanged) + " unchanged";
}

Status put_file(TarnelHandle* tarnel, const std::string& tarnel_path,
                std::span<const uint8_t> content, uint32_t mode, AddCounts& counts) {
  auto existing = entry_at(tarnel, tarnel_path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing && (*existing)->kind == kWireDirectory) {
    return kind_clash(tarnel_path, "a directory");
  }
  if (*existing && (*existing)->kind == kWireFile && (*existing)->size == content.size()) {
    auto same = same_content(tarnel, tarnel_path, content);
    if (!same) return std::unexpected(same.error());
    if (*same) {
      if (((*existing)->permissions & 0777) == mode) {
        ++counts.unchanged;
        return {};
      }
      // Equal content under another mode: only the mode changes.
      if (!tarnel_set_permissions(tarnel, bytes_of(tarnel_path), tarnel_path.size(), mode)) {
        return library_failure();
      }
      ++counts.replaced;
      return {};
    }
  }
  if (!tarnel_add_file_with_permissions(tarnel, bytes_of(tarnel_path), tarnel_path.size(),
                                        content.data(), content.size(), mode,
                                        existing->has_value())) {
    return library_failure();
  }
  ++(existing->has_value() ? counts.replaced : counts.added);
  ++counts.files;
  counts.bytes += content.size();
  return {};
}

Status add_host_path(TarnelHandle* tarnel, const std::string& host_path,
                     const std::string& tarnel_path, const std::string& container,
                     Progress& progress, std::FILE* notes, AddCounts& counts) {
  struct stat container_stat {};
  if (stat(container.c_str(), &container_stat) != 0) return host_failure("stat", container);
  const size_t slash = host_path.rfind('/');
  const std::string parent = slash == 0 ? "/" : host_path.substr(0, slash);
  std::string name = host_path.substr(slash + 1);
  if (host_path == "/") name = ".";
  UniqueFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return host_failure("open directory", parent);
  TreeAdder adder(tarnel, host_path, tarnel_path, container_stat, progress, notes, counts);
  return adder.add_entry(dir.get(), name, host_path, tarnel_path);
}

}  // namespace tarnel::tool
