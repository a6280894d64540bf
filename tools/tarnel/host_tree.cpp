#include "host_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host_io.h"
#include "tarnel_paths.h"

namespace tarnel::tool {
namespace {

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

Status library_status(bool ok) {
  if (!ok) return library_failure();
  return {};
}

}  // namespace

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
    const auto path = tarnel_path;
    if (!tarnel_is_dir(tarnel_, bytes_of(path), path.size())) {
      if (buffer_last_error()[0] != '\0') return library_failure();
      if (!tarnel_create_dir(tarnel_, bytes_of(path), path.size(), false)) {
        return library_failure();
      }
    }
    if (auto set =
            library_status(tarnel_set_permissions(tarnel_, bytes_of(path), path.size(), mode));
        !set) {
      return set;
    }
    ++counts_.directories;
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
  // O_NONBLOCK: should the name have been swapped for a FIFO meanwhile, open does not wait.
  UniqueFd fd(
      openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return host_failure("open", host_path);
  struct stat opened;
  if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return failed(host_path + " changed while it was being added");
  }
  auto& bytes = content_.bytes();
  const auto size = static_cast<size_t>(opened.st_size);
  // Wiped before a larger buffer replaces it, so no copy of earlier content is left behind.
  if (bytes.capacity() < size + 1) content_.wipe();
  bytes.resize(size + 1);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return host_failure("read", host_path);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != size) return failed(host_path + " changed while it was being added");
  bytes.resize(done);
  const bool exists = tarnel_exists(tarnel_, bytes_of(tarnel_path), tarnel_path.size());
  if (!exists && buffer_last_error()[0] != '\0') return library_failure();
  if (!tarnel_add_file_with_permissions(tarnel_, bytes_of(tarnel_path), tarnel_path.size(),
                                        bytes.data(), bytes.size(),
                                        static_cast<uint32_t>(st.st_mode & 0777), exists)) {
    return library_failure();
  }
  ++counts_.files;
  counts_.bytes += done;
  progress_.add(1, done);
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
  const bool exists = tarnel_exists(tarnel_, bytes_of(tarnel_path), tarnel_path.size());
  if (!exists && buffer_last_error()[0] != '\0') return library_failure();
  if (!tarnel_add_symlink(tarnel_, bytes_of(tarnel_path), tarnel_path.size(), bytes_of(stored),
                          stored.size(), exists)) {
    return library_failure();
  }
  ++counts_.symlinks;
  progress_.add(0, 0);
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
