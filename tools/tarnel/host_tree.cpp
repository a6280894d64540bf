#include "host_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host_io.h"
#include "messages.h"
#include "tarnel_paths.h"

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
struct EntryInfo {
  int32_t kind = 0;
  uint64_t size = 0;
  uint32_t permissions = 0;
};

Result<std::optional<EntryInfo>> entry_at(TarnelHandle* tarnel, const std::string& path) {
  auto found = stat_entry(tarnel, path);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<EntryInfo>();
  const proto::TarnelEntry& entry = **found;
  return std::optional<EntryInfo>(
      EntryInfo{static_cast<int32_t>(entry.kind()), entry.size(), entry.permissions()});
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

// Whether an open of a name the walk saw as a regular file failed because something else
// stands there now: a symlink (never followed) or a socket.
bool swapped_in(int err) {
  return err == ELOOP || err == ENXIO;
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

// A host file read ahead of its turn: opened below its directory's descriptor, checked to be
// the file the walk saw, and read whole (small files only).
struct ReadJob {
  ReadJob(int dir, std::string file, std::string shown, const struct stat& seen)
      : dir_fd(dir), name(std::move(file)), host_path(std::move(shown)), st(seen) {}
  ReadJob(const ReadJob&) = delete;
  ReadJob& operator=(const ReadJob&) = delete;
  ~ReadJob() {
    if (!data.empty()) explicit_bzero(data.data(), data.capacity());
  }

  int dir_fd;
  std::string name;
  std::string host_path;
  struct stat st;
  std::vector<uint8_t> data;  // the user's plaintext: wiped before release
  std::string error;
  bool done = false;

  void read_now() {
    UniqueFd fd(
        openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
      error = swapped_in(errno) ? host_path + " changed while it was being added"
                                : "open " + host_path + ": " + system_error(errno);
      return;
    }
    struct stat opened;
    if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino || opened.st_size != st.st_size) {
      error = host_path + " changed while it was being added";
      return;
    }
    data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t done_bytes = 0;
    while (done_bytes < data.size()) {
      const ssize_t n = read(fd.get(), data.data() + done_bytes, data.size() - done_bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "read " + host_path + ": " + system_error(errno);
        return;
      }
      if (n == 0) break;
      done_bytes += static_cast<size_t>(n);
    }
    if (done_bytes != static_cast<size_t>(st.st_size) || !unchanged_since(fd.get(), opened)) {
      error = host_path + " changed while it was being added";
      return;
    }
    data.resize(done_bytes);
  }
};

// A few threads that open and read small files ahead of the adding thread: adding many small
// files is bound by system calls, which then overlap the library's work. At most kBudget
// bytes are read ahead; past it the adding thread reads a file itself.
class ReadAhead {
 public:
  static constexpr size_t kThreads = 3;
  static constexpr uint64_t kBudget = uint64_t{16} << 20;
  static constexpr size_t kWindow = 256;  // entries of a directory looked ahead

  ReadAhead() {
    for (size_t i = 0; i < kThreads; ++i)
      threads_.emplace_back([this] { work(); });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (auto& thread : threads_)
      thread.join();
  }

  // Queues the job unless the budget is spent.
  bool try_submit(ReadJob* job) {
    const auto size = static_cast<uint64_t>(job->st.st_size);
    std::lock_guard lock(mutex_);
    if (held_bytes_ + size > kBudget) return false;
    held_bytes_ += size;
    queue_.push_back(job);
    queued_.notify_one();
    return true;
  }
  // Waits until the job is read, then gives its bytes back to the budget (the caller still
  // holds them until it drops the job).
  void finish(ReadJob* job) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return job->done; });
    held_bytes_ -= static_cast<uint64_t>(job->st.st_size);
  }

 private:
  void work() {
    for (;;) {
      ReadJob* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      job->read_now();
      {
        std::lock_guard lock(mutex_);
        job->done = true;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable done_;
  std::deque<ReadJob*> queue_;
  uint64_t held_bytes_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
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
  Status add_stat_entry(int dir_fd, const std::string& name, const struct stat& st,
                        const std::string& host_path, const std::string& tarnel_path, ReadJob* job);
  bool is_container(const struct stat& st) const {
    return S_ISREG(st.st_mode) && st.st_dev == container_.st_dev && st.st_ino == container_.st_ino;
  }
  Status add_directory(int fd, const std::string& host_path, const std::string& tarnel_path,
                       uint32_t mode);
  Status add_file(int dir_fd, const std::string& name, const struct stat& st,
                  const std::string& host_path, const std::string& tarnel_path, ReadJob* job);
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
  ReadAhead read_ahead_;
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
  return add_stat_entry(dir_fd, name, st, host_path, tarnel_path, nullptr);
}

Status TreeAdder::add_stat_entry(int dir_fd, const std::string& name, const struct stat& st,
                                 const std::string& host_path, const std::string& tarnel_path,
                                 ReadJob* job) {
  if (S_ISLNK(st.st_mode)) return add_symlink(dir_fd, name, host_path, tarnel_path);
  if ((st.st_mode & 07000) != 0) {
    std::fprintf(notes_,
                 "tarnel: note: %s: set-user-ID, set-group-ID and sticky bits are not kept\n",
                 host_path.c_str());
  }
  if (is_container(st)) {
    std::fprintf(notes_, "tarnel: note: %s is the tarnel being added to; skipped\n",
                 host_path.c_str());
    ++counts_.skipped;
    return {};
  }
  if (S_ISREG(st.st_mode)) return add_file(dir_fd, name, st, host_path, tarnel_path, job);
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
  const size_t count = names->size();
  auto child_host = [&](size_t i) {
    return host_path == "/" ? "/" + (*names)[i] : host_path + "/" + (*names)[i];
  };
  std::vector<struct stat> stats(count);
  for (size_t i = 0; i < count; ++i) {
    if (fstatat(fd, (*names)[i].c_str(), &stats[i], AT_SYMLINK_NOFOLLOW) != 0) {
      return host_failure("stat", child_host(i));
    }
  }
  // Small files ahead of their turn are read by the read-ahead threads; every job is finished
  // before this returns, since they read below fd.
  std::vector<std::unique_ptr<ReadJob>> jobs(count);
  struct Finisher {
    ReadAhead& read_ahead;
    std::vector<std::unique_ptr<ReadJob>>& jobs;
    ~Finisher() {
      for (auto& job : jobs)
        if (job) read_ahead.finish(job.get());
    }
  } finisher{read_ahead_, jobs};
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    for (next = std::max(next, i); next < count && next < i + ReadAhead::kWindow; ++next) {
      const struct stat& st = stats[next];
      if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMappedFileThreshold ||
          is_container(st)) {
        continue;
      }
      auto job = std::make_unique<ReadJob>(fd, (*names)[next], child_host(next), st);
      if (!read_ahead_.try_submit(job.get())) break;
      jobs[next] = std::move(job);
    }
    if (auto added = add_stat_entry(fd, (*names)[i], stats[i], child_host(i),
                                    join_tarnel(tarnel_path, (*names)[i]), jobs[i].get());
        !added) {
      return added;
    }
    jobs[i].reset();
  }
  return {};
}

Status TreeAdder::add_file(int dir_fd, const std::string& name, const struct stat& st,
                           const std::string& host_path, const std::string& tarnel_path,
                           ReadJob* job) {
  const auto size = static_cast<uint64_t>(st.st_size);
  if (job != nullptr) {
    read_ahead_.finish(job);
    if (!job->error.empty()) return failed(job->error);
    const uint64_t stored_before = counts_.files;
    auto put = put_file(tarnel_, tarnel_path, job->data, static_cast<uint32_t>(st.st_mode & 0777),
                        counts_);
    // Given back to the budget once here; the caller's reset does not give it again.
    job->st.st_size = 0;
    if (!put) return put;
    progress_.add(1, counts_.files != stored_before ? size : 0);
    return {};
  }
  // Known from the size alone: nothing of a file that no entry could hold is read.
  if (size > kLargestEntryBytes) {
    return failed(host_path + " holds " + std::to_string(size) +
                  " bytes; one entry holds at most " + std::to_string(kLargestEntryBytes) +
                  "; nothing was added");
  }
  // O_NONBLOCK: should the name have been swapped for a FIFO meanwhile, open does not wait.
  UniqueFd fd(
      openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (swapped_in(errno)) return failed(host_path + " changed while it was being added");
    return host_failure("open", host_path);
  }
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
