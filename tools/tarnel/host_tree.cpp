#include "host_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host_io.h"
#include "lock_wait.h"
#include "messages.h"
#include "tarnel_paths.h"

namespace tarnel::tool {
namespace {

// Files up to this size are read whole (ahead of their turn inside a tree); larger ones are
// mapped, so that no copy of a large file is held while the library frames it.
constexpr uint64_t kMappedFileThreshold = uint64_t{1} << 20;
// Stored and host content are compared in pieces of this size.
constexpr uint64_t kComparePiece = uint64_t{2} << 20;

// File content read from the host into ordinary memory, kept for the next file. It is never
// zero filled (a read writes it at once), and whatever earlier content lies past the current
// one is wiped, as is everything before the memory goes back to the allocator, since it is
// the user's plaintext.
class PlainBuffer {
 public:
  PlainBuffer() = default;
  PlainBuffer(const PlainBuffer&) = delete;
  PlainBuffer& operator=(const PlainBuffer&) = delete;
  ~PlainBuffer() { release(); }

  // Room for at least capacity bytes; earlier content is wiped when the buffer is replaced.
  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    release();
    data_.reset(new uint8_t[capacity]);
    capacity_ = capacity;
  }
  uint8_t* data() { return data_.get(); }
  // The first size bytes, just written, are the content now.
  std::span<const uint8_t> hold(size_t size) {
    if (touched_ > size) explicit_bzero(data_.get() + size, touched_ - size);
    touched_ = size;
    return {data_.get(), size};
  }

 private:
  void release() noexcept {
    if (touched_ != 0) explicit_bzero(data_.get(), touched_);
    data_.reset();
    capacity_ = touched_ = 0;
  }
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  size_t touched_ = 0;  // bytes from the start that may hold content
};

// Reads the regular file behind fd, of size bytes when it was looked at, into room for size + 1
// bytes at into: a file that grew since reads the extra byte too. It stops once size bytes are
// in (a regular file reads short only at its end), so a file that grows later is told by its
// size and change time afterwards. done: the bytes written at into. False when a read failed
// (errno says why).
bool read_whole(int fd, uint8_t* into, size_t size, size_t& done) {
  done = 0;
  while (done <= size) {
    const ssize_t n = read(fd, into + done, size + 1 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (done == size) break;
  }
  return true;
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

// What the tarnel holds at a path: its live entry or none. asked: the library was asked about
// this very path; else it is known from the listing of the directory, or from the directory
// being made by this add.
struct Known {
  std::optional<EntryInfo> entry;
  bool asked = false;
};

Result<Known> asked(TarnelHandle* tarnel, const std::string& path) {
  auto entry = entry_at(tarnel, path);
  if (!entry) return std::unexpected(entry.error());
  return Known{*entry, true};
}

// The failure of a call made at a path nobody asked about: the failure asking would have given
// first (a path the library refuses), else the call's own.
std::unexpected<Failure> unasked_failure(TarnelHandle* tarnel, const std::string& path,
                                         const Known& known) {
  auto failure = library_failure();
  if (!known.asked) {
    if (auto entry = entry_at(tarnel, path); !entry) return std::unexpected(entry.error());
  }
  return failure;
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

// put_file with what the tarnel holds at the path known.
Status put_known(TarnelHandle* tarnel, const std::string& tarnel_path,
                 std::span<const uint8_t> content, uint32_t mode, const Known& existing,
                 AddCounts& counts) {
  const auto& entry = existing.entry;
  if (entry && entry->kind == kWireDirectory) return kind_clash(tarnel_path, "a directory");
  if (entry && entry->kind == kWireFile && entry->size == content.size()) {
    auto same = same_content(tarnel, tarnel_path, content);
    if (!same) return std::unexpected(same.error());
    if (*same) {
      if ((entry->permissions & 0777) == mode) {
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
                                        content.data(), content.size(), mode, entry.has_value())) {
    return unasked_failure(tarnel, tarnel_path, existing);
  }
  ++(entry.has_value() ? counts.replaced : counts.added);
  ++counts.files;
  counts.bytes += content.size();
  return {};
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

// The memory file content read ahead waits in: one mapping of fixed size, taken front to back
// in walk order and given back in the same order, so that each of its pages is touched once
// (and in huge pages, where the system has them) however many files pass through: a fresh
// buffer per file costs a page fault per page. Content of entries given back stays until later
// content overwrites it; the rest of each room taken is wiped, and so is everything that ever
// held content before the mapping goes, since it is the user's plaintext.
class ContentRing {
 public:
  static constexpr size_t kAlign = 64;

  explicit ContentRing(size_t size) {
    constexpr size_t kHugePage = size_t{2} << 20;
    void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return;
    mapping_ = mapped;
    mapped_ = size + kHugePage;
    const auto start = (reinterpret_cast<uintptr_t>(mapped) + kHugePage - 1) & ~(kHugePage - 1);
    base_ = reinterpret_cast<uint8_t*>(start);
    size_ = size;
    madvise(base_, size_, MADV_HUGEPAGE);  // a hint; without it the ring only faults more
  }
  ContentRing(const ContentRing&) = delete;
  ContentRing& operator=(const ContentRing&) = delete;
  ~ContentRing() {
    if (mapping_ == nullptr) return;
    explicit_bzero(base_, touched_);
    munmap(mapping_, mapped_);
  }

  // Whether the mapping was made; without it nothing is read ahead.
  bool valid() const { return base_ != nullptr; }
  static size_t room_for(size_t length) { return (length + kAlign - 1) / kAlign * kAlign; }
  // Where room for length bytes starts after all the room still out, or none while too much
  // is out.
  std::optional<size_t> take(size_t length) {
    const size_t n = room_for(length);
    if (out_ == 0) head_ = tail_ = 0, wrapped_ = false;
    size_t at = head_;
    if (!wrapped_ && size_ - head_ < n) {
      if (tail_ < n) return std::nullopt;
      at = 0;  // the end is too short: go on at the start, before the oldest room out
      wrapped_ = true;
    } else if (wrapped_ && tail_ - head_ < n) {
      return std::nullopt;
    }
    head_ = at + n;
    ++out_;
    return at;
  }
  // Gives back the oldest room still out, taken at offset for length bytes.
  void give_back(size_t offset, size_t length) {
    if (offset < tail_) wrapped_ = false;  // the room at the start after the end was left
    tail_ = offset + room_for(length);
    if (--out_ == 0) head_ = tail_ = 0, wrapped_ = false;
  }
  uint8_t* at(size_t offset) { return base_ + offset; }
  // After length bytes of the room at offset were taken and written bytes of it written: wipes
  // the rest, which may hold earlier content.
  void written(size_t offset, size_t length, size_t written) {
    const size_t n = room_for(length);
    explicit_bzero(base_ + offset + written, n - written);
    touched_ = std::max(touched_, offset + n);
  }

 private:
  void* mapping_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;  // aligned to a huge page
  size_t size_ = 0;
  size_t head_ = 0;       // where the next room starts
  size_t tail_ = 0;       // where the oldest room out starts
  size_t out_ = 0;        // rooms taken and not given back
  bool wrapped_ = false;  // the newest room lies before the oldest
  size_t touched_ = 0;    // bytes from the start that may hold content
};

// The file of the tarnel being added to and the lock files beside it, which the command holds:
// none is ever added to the tarnel. Known by device and inode, whatever name the walk meets
// them by.
struct OwnFiles {
  struct stat container {};
  std::vector<struct stat> locks;  // those that stand

  static bool same(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  bool is_container(const struct stat& st) const { return same(st, container); }
  bool is_lock(const struct stat& st) const {
    return std::any_of(locks.begin(), locks.end(),
                       [&](const struct stat& lock) { return same(st, lock); });
  }
  bool holds(const struct stat& st) const { return is_container(st) || is_lock(st); }
};

bool plain_ascii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
}

// A host directory's descriptor, shared by the walk and by the entries below it that are
// opened later. The count of those alive keeps the walk within the descriptor limit.
class OpenDir {
 public:
  OpenDir(UniqueFd fd, std::atomic<size_t>& alive) : fd_(std::move(fd)), alive_(alive) {
    alive_.fetch_add(1, std::memory_order_relaxed);
  }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  ~OpenDir() { alive_.fetch_sub(1, std::memory_order_relaxed); }
  int get() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<size_t>& alive_;
};

// One entry of the host tree as the walk found it, in the order it is added.
struct HostEntry {
  enum class Kind : uint8_t { Directory, File, Symlink, Other, Failed };
  Kind kind = Kind::Other;
  uint32_t depth = 0;  // 1 for the entries of the walked directory
  // Every name in the entry's host directory is ASCII, so no other name there can be turned
  // into the same tarnel path by the library's normalisation.
  bool plain_siblings = false;
  bool read = false;  // a file whose content was read ahead into data
  std::string name;
  std::string host_path;
  struct stat st {};
  std::shared_ptr<const OpenDir> dir;  // a file's directory, until it is read
  std::span<const uint8_t> data;       // the content read ahead, in the walk's ring
  // The room a file has in the ring (length 0 for none), given back once it is added.
  size_t room_offset = 0;
  size_t room_length = 0;
  std::string link;  // a symlink's target
  std::optional<Failure> failure;
};

// Walks a host directory in preorder, each directory's names sorted, on a thread of its own,
// and reads small files on a few more, so that the adding thread only adds: adding many small
// files is bound by system calls, which then overlap the library's work. Entries come out in
// walk order; at most kBudget bytes of content (in one ring, the entries being added included)
// and kItems entries wait. A failure ends the walk and takes the place of the entries after it.
class HostWalk {
 public:
  static constexpr size_t kReaders = 3;
  static constexpr uint64_t kBudget = uint64_t{16} << 20;
  static constexpr size_t kItems = 4096;
  // Directories held open for entries still waiting, beyond those on the walk's own path.
  static constexpr size_t kOpenDirs = 64;
  // Entries and content bytes the adding thread takes at a time.
  static constexpr size_t kTake = 64;
  static constexpr uint64_t kTakeBytes = uint64_t{2} << 20;

  HostWalk(UniqueFd root, std::string host_path, const OwnFiles& own)
      : root_host_(std::move(host_path)), own_(own) {
    root_ = std::make_shared<const OpenDir>(std::move(root), open_dirs_);
    try {
      readers_.reserve(kReaders);
      walker_ = std::jthread([this] { run_walk(); });
      for (size_t i = 0; i < kReaders; ++i)
        readers_.emplace_back([this] { read_files(); });
    } catch (...) {
      // A thread that cannot start (a user at its process limit) fails the walk; no
      // destructor runs after a throwing constructor, so the threads already started are
      // stopped here, or their joins would wait for work that never comes.
      stop();
      throw;
    }
  }
  HostWalk(const HostWalk&) = delete;
  HostWalk& operator=(const HostWalk&) = delete;
  ~HostWalk() { stop(); }

  // The next entry, null after the last. It stays valid until the next call.
  HostEntry* next() {
    // The directory of the entry just added may be what the walk waits for.
    if (taken_next_ != 0) taken_[taken_next_ - 1].dir.reset();
    if (taken_next_ < taken_.size()) return &taken_[taken_next_++];
    // Entries are taken a stretch at a time, and given back to the readers to be freed, so
    // that the adding thread seldom waits for the lock or for the allocator.
    std::vector<HostEntry> spent;
    std::unique_lock lock(mutex_);
    for (HostEntry& entry : taken_) {
      if (entry.room_length != 0) ring_.give_back(entry.room_offset, entry.room_length);
      released_.push_back(std::move(entry));
    }
    // Readers that found the ring full may go on now.
    const bool room_made = ring_full_ && !taken_.empty();
    if (room_made) ring_full_ = false;
    taken_.clear();
    taken_next_ = 0;
    if (released_.size() >= kItems) spent.swap(released_);  // no reader came for them
    adder_waiting_ = true;
    ready_.wait(lock, [&] { return slots_.empty() ? walked_ : slots_.front().ready; });
    adder_waiting_ = false;
    if (slots_.empty()) return nullptr;
    uint64_t bytes = 0;
    while (!slots_.empty() && slots_.front().ready && taken_.size() < kTake && bytes < kTakeBytes) {
      HostEntry& entry = taken_.emplace_back(std::move(slots_.front().entry));
      bytes += entry.room_length;
      slots_.pop_front();
      ++popped_;
    }
    // A waiting thread is woken only once there is room for a good stretch of work, not at
    // every entry taken.
    const bool wake_readers = room_made && idle_readers_ != 0;
    const bool wake_walker = walker_may_go_on();
    lock.unlock();
    if (wake_walker) space_.notify_one();
    if (wake_readers) work_.notify_all();
    return &taken_[taken_next_++];
  }

 private:
  void stop() noexcept {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    space_.notify_all();
    work_.notify_all();
    readers_.clear();  // joins
    if (walker_.joinable()) walker_.join();
  }
  struct Slot {
    HostEntry entry;
    bool ready = true;
    bool taken = false;  // a reader is at it
  };
  enum class WalkerWait : uint8_t { None, Room, Directories };

  void run_walk() {
    const std::shared_ptr<const OpenDir> root = std::move(root_);
    std::vector<Slot> batch;
    if (walk(root, root_host_, 1, batch)) flush(batch);
    std::lock_guard lock(mutex_);
    walked_ = true;
    ready_.notify_one();
  }

  bool walker_may_go_on() const {
    switch (walker_wait_) {
      case WalkerWait::None:
        return false;
      case WalkerWait::Room:
        return slots_.size() <= kItems / 2;
      case WalkerWait::Directories:
        return open_dirs_.load(std::memory_order_relaxed) <= open_dirs_resume_;
    }
    return false;
  }
  // Waits until the walk may go on; false when it is to stop.
  bool wait_walker(std::unique_lock<std::mutex>& lock, WalkerWait why) {
    walker_wait_ = why;
    if (!walker_may_go_on()) space_.wait(lock, [&] { return stopped_ || walker_may_go_on(); });
    walker_wait_ = WalkerWait::None;
    return !stopped_;
  }

  // Queues the batch of entries; false once the walk is to stop.
  bool flush(std::vector<Slot>& batch) {
    if (batch.empty()) return true;
    std::unique_lock lock(mutex_);
    if (stopped_) return false;
    if (slots_.size() >= kItems && !wait_walker(lock, WalkerWait::Room)) return false;
    const bool front_was_empty = slots_.empty();
    size_t unread = 0;
    for (Slot& slot : batch) {
      unread += slot.ready ? 0 : 1;
      slots_.push_back(std::move(slot));
    }
    batch.clear();
    const size_t idle = ring_full_ ? 0 : idle_readers_;
    const bool wake_adder = front_was_empty && slots_.front().ready && adder_waiting_;
    lock.unlock();
    if (unread > 1 && idle > 1) {
      work_.notify_all();
    } else if (unread != 0 && idle != 0) {
      work_.notify_one();
    }
    if (wake_adder) ready_.notify_one();
    return true;
  }
  static constexpr size_t kBatch = 64;
  bool add(std::vector<Slot>& batch, HostEntry entry, bool ready) {
    batch.push_back(Slot{std::move(entry), ready, false});
    return batch.size() < kBatch || flush(batch);
  }
  bool fail(std::vector<Slot>& batch, std::unexpected<Failure> failure, uint32_t depth) {
    HostEntry entry;
    entry.kind = HostEntry::Kind::Failed;
    entry.depth = depth;
    entry.failure = std::move(failure.error());
    batch.push_back(Slot{std::move(entry), true, false});
    flush(batch);
    return false;
  }

  // Queues the entries below dir; false when the walk stopped or failed.
  bool walk(const std::shared_ptr<const OpenDir>& dir, const std::string& host_path, uint32_t depth,
            std::vector<Slot>& batch) {
    auto names = sorted_names(dir->get(), host_path);
    if (!names) return fail(batch, std::unexpected(names.error()), depth);
    const bool plain = std::all_of(names->begin(), names->end(), plain_ascii);
    std::vector<struct stat> stats(names->size());
    std::vector<std::string> hosts(names->size());
    for (size_t i = 0; i < names->size(); ++i) {
      hosts[i] = host_path == "/" ? "/" + (*names)[i] : host_path + "/" + (*names)[i];
      if (fstatat(dir->get(), (*names)[i].c_str(), &stats[i], AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(batch, host_failure("stat", hosts[i]), depth);
      }
    }
    for (size_t i = 0; i < names->size(); ++i) {
      HostEntry entry;
      entry.depth = depth;
      entry.plain_siblings = plain;
      entry.name = std::move((*names)[i]);
      entry.host_path = std::move(hosts[i]);
      entry.st = stats[i];
      const mode_t mode = entry.st.st_mode;
      bool ready = true;
      if (S_ISLNK(mode)) {
        std::string target(4096, '\0');
        const ssize_t n = readlinkat(dir->get(), entry.name.c_str(), target.data(), target.size());
        if (n < 0) return fail(batch, host_failure("read link", entry.host_path), depth);
        if (static_cast<size_t>(n) >= target.size()) {
          return fail(batch, failed(entry.host_path + ": link target too long"), depth);
        }
        target.resize(static_cast<size_t>(n));
        entry.kind = HostEntry::Kind::Symlink;
        entry.link = std::move(target);
      } else if (S_ISREG(mode)) {
        entry.kind = HostEntry::Kind::File;
        if (!own_.holds(entry.st)) {
          entry.dir = dir;
          // Without a ring the adding thread reads every file itself.
          ready = !ring_.valid() || static_cast<uint64_t>(entry.st.st_size) > kMappedFileThreshold;
        }
      } else if (S_ISDIR(mode)) {
        entry.kind = HostEntry::Kind::Directory;
      }
      if (entry.kind != HostEntry::Kind::Directory) {
        if (!add(batch, std::move(entry), ready)) return false;
        continue;
      }
      const std::string sub_host = entry.host_path;
      const std::string sub_name = entry.name;
      batch.push_back(Slot{std::move(entry), true, false});
      if (!flush(batch)) return false;
      // Entries still waiting hold their directories open: past a limit, wait for the adding
      // thread to take some before another is opened.
      if (open_dirs_.load(std::memory_order_relaxed) >= kOpenDirs + depth) {
        std::unique_lock lock(mutex_);
        open_dirs_resume_ = kOpenDirs / 2 + depth;
        if (!wait_walker(lock, WalkerWait::Directories)) return false;
      }
      UniqueFd fd(
          openat(dir->get(), sub_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return fail(batch, host_failure("open directory", sub_host), depth + 1);
      const auto sub = std::make_shared<const OpenDir>(std::move(fd), open_dirs_);
      if (!walk(sub, sub_host, depth + 1, batch)) return false;
    }
    return true;
  }

  // Takes the first file nobody reads yet and reads it without the lock; the slot stays where
  // it is meanwhile (a deque keeps its elements in place when it grows or shrinks at its ends,
  // and the adding thread takes only ready slots).
  void read_files() {
    std::vector<HostEntry> released;
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        ++idle_readers_;
        // Files are given room in the ring in walk order, which is the order the adding thread
        // gives it back in.
        work_.wait(lock, [&] {
          if (stopped_) return true;
          if (ring_full_) return false;
          slot = first_unread();
          if (slot == nullptr) return false;
          const size_t length = static_cast<size_t>(slot->entry.st.st_size) + 1;
          const auto room = ring_.take(length);
          if (!room) {
            ring_full_ = true;
            return false;
          }
          slot->entry.room_offset = *room;
          slot->entry.room_length = length;
          return true;
        });
        --idle_readers_;
        if (stopped_) return;
        slot->taken = true;
        std::swap(released, released_);
      }
      released.clear();
      HostEntry& entry = slot->entry;
      const size_t written = read_small(entry, ring_.at(entry.room_offset));
      entry.dir.reset();
      bool wake_adder = false;
      bool wake_walker = false;
      {
        std::lock_guard lock(mutex_);
        ring_.written(entry.room_offset, entry.room_length, written);
        slot->ready = true;
        wake_adder = adder_waiting_ && &slots_.front() == slot;
        // The directory it held may have been what the walk waits for.
        wake_walker = walker_may_go_on();
      }
      if (wake_adder) ready_.notify_one();
      if (wake_walker) space_.notify_one();
    }
  }
  Slot* first_unread() {
    // No slot before scan_ (counted from the first ever) is still unread.
    for (uint64_t i = std::max(scan_, popped_); i < popped_ + slots_.size(); ++i) {
      Slot& slot = slots_[static_cast<size_t>(i - popped_)];
      if (!slot.ready && !slot.taken) {
        scan_ = i;
        return &slot;
      }
    }
    scan_ = popped_ + slots_.size();
    return nullptr;
  }

  // Opens the file below its directory and reads it whole into room, which has space for one
  // byte more. The size and change time fstat gives afterwards must be the walk's, which also
  // tells a file that grew: no read up to the end is needed. The bytes written into room.
  static size_t read_small(HostEntry& entry, uint8_t* room) {
    const auto changed = [&] {
      entry.kind = HostEntry::Kind::Failed;
      entry.failure =
          Failure{Failure::Kind::Operation, entry.host_path + " changed while it was being added"};
    };
    UniqueFd fd(openat(entry.dir->get(), entry.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
      if (swapped_in(errno)) {
        changed();
      } else {
        entry.kind = HostEntry::Kind::Failed;
        entry.failure = host_failure("open", entry.host_path).error();
      }
      return 0;
    }
    const auto size = static_cast<size_t>(entry.st.st_size);
    size_t done = 0;
    const int read_error = read_whole(fd.get(), room, size, done) ? 0 : errno;
    struct stat now;
    if (fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != entry.st.st_dev ||
        now.st_ino != entry.st.st_ino || !unchanged_since(now, entry.st)) {
      changed();
    } else if (read_error != 0) {
      entry.kind = HostEntry::Kind::Failed;
      errno = read_error;
      entry.failure = host_failure("read", entry.host_path).error();
    } else if (done != size) {
      changed();
    } else {
      entry.data = std::span<const uint8_t>(room, done);
      entry.read = true;
    }
    return done;
  }

  std::shared_ptr<const OpenDir> root_;  // handed to the walk thread
  std::string root_host_;
  const OwnFiles& own_;
  std::atomic<size_t> open_dirs_{0};
  std::mutex mutex_;
  std::condition_variable ready_;  // the adding thread waits for the first slot
  std::condition_variable work_;   // the readers wait for an unread slot
  std::condition_variable space_;  // the walk waits for room
  std::deque<Slot> slots_;
  std::vector<HostEntry> released_;  // entries the adding thread is done with
  ContentRing ring_{kBudget};
  // The adding thread's own: the stretch of entries it took, and the next one to hand out.
  std::vector<HostEntry> taken_;
  size_t taken_next_ = 0;
  uint64_t popped_ = 0;  // slots taken by the adding thread so far
  uint64_t scan_ = 0;
  bool walked_ = false;
  bool stopped_ = false;
  bool ring_full_ = false;  // readers wait until the adding thread gives room back
  bool adder_waiting_ = false;
  WalkerWait walker_wait_ = WalkerWait::None;
  size_t open_dirs_resume_ = 0;
  size_t idle_readers_ = 0;
  // Last: they start once everything they use exists.
  std::vector<std::jthread> readers_;
  std::jthread walker_;
};

// What the library says of a path it refuses, when it has been asked about that path; every
// call at an entry's path asks about it before the call's own failure is told.
constexpr std::string_view kRefusedPath = "invalid path";
// And what it says when a link or its target is refused: the target's text not being UTF-8,
// or its tarnel path.
constexpr std::string_view kRefusedSymlink = "invalid symlink input";
constexpr std::string_view kRefusedTarnelPath = "invalid tarnel path: ";

// Why no tarnel path may hold the host name name at tarnel_path, in the words of the path
// rules: the library refused it, this only tells the user which rule it was.
std::string refusal_reason(std::string_view name, std::string_view tarnel_path) {
  constexpr size_t kMostBytes = 4096;
  constexpr size_t kMostComponents = 64;
  if (!valid_utf8(name)) return "its name is not UTF-8 text, which every tarnel path is";
  bool control = false;
  for (size_t i = 0; i < name.size() && !control; ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // U+0080 to U+009F, the C1 controls, are 0xC2 and a byte below 0xA0.
    control =
        byte < 0x20 || byte == 0x7F ||
        (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xA0);
  }
  if (control) {
    return "its name holds a control character (a newline, a tab, an escape), which no tarnel "
           "path may hold";
  }
  if (name.find(':') != std::string_view::npos) {
    return "its name holds \":\", which no tarnel path may hold";
  }
  if (name.find('\\') != std::string_view::npos) {
    return "its name holds \"\\\", which no tarnel path may hold";
  }
  if (tarnel_path.size() > kMostBytes) {
    return "its tarnel path would be " + std::to_string(tarnel_path.size()) +
           " bytes, more than the " + std::to_string(kMostBytes) + " a tarnel path may have";
  }
  if (static_cast<size_t>(std::count(tarnel_path.begin(), tarnel_path.end(), '/')) >
      kMostComponents) {
    return "it lies deeper than the " + std::to_string(kMostComponents) +
           " levels a tarnel path may have";
  }
  return "its name holds an invisible or direction-changing character, which no tarnel path "
         "may hold";
}

// status, or when the library refused tarnel_path itself, a failure that names the host
// entry whose name it is: the library's own text names neither.
Status named_refusal(Status status, const std::string& host_path, std::string_view name,
                     std::string_view tarnel_path) {
  if (status || status.error().message != kRefusedPath) return status;
  return failed(shown_host_path(host_path) +
                " cannot be added: " + refusal_reason(name, tarnel_path) + "; nothing was added");
}

// What the tarnel holds below one directory of the walk.
struct Level {
  std::string tarnel_path;
  bool fresh = false;   // made by this add: nothing is below it yet
  bool listed = false;  // children holds the live entries below it, by name
  std::unordered_map<std::string, EntryInfo> children;
};

class TreeAdder {
 public:
  TreeAdder(TarnelHandle* tarnel, std::string host_root, std::string tarnel_root,
            const OwnFiles& own, Progress& progress, std::FILE* notes, AddCounts& counts)
      : tarnel_(tarnel),
        own_(own),
        host_root_(std::move(host_root)),
        tarnel_root_(std::move(tarnel_root)),
        progress_(progress),
        notes_(notes),
        counts_(counts) {}

  Status add_entry(int dir_fd, const std::string& name, const std::string& host_path,
                   const std::string& tarnel_path);

 private:
  // Notes on the entry; true when it is skipped.
  bool noted_skip(const struct stat& st, const std::string& host_path);
  Status add_tree(UniqueFd fd, const std::string& host_path, const std::string& tarnel_path,
                  uint32_t mode);
  // One entry of the walk at path, below levels.back(); a directory adds its level.
  Status add_walked(HostEntry& entry, std::vector<Level>& levels, const std::string& path);
  Result<bool> add_directory(const std::string& tarnel_path, uint32_t mode, const Known& existing);
  Status add_file(int dir_fd, const std::string& name, const struct stat& st,
                  const std::string& host_path, const std::string& tarnel_path,
                  const Known& existing);
  Status add_symlink(const std::string& host_path, const std::string& target,
                     const std::string& tarnel_path, const Known& existing);
  Result<Known> known_entry(const HostEntry& entry, Level& parent, const std::string& path);
  std::string link_target(const std::string& host_path, std::string_view target) const;

  TarnelHandle* tarnel_;
  const OwnFiles& own_;
  std::string host_root_;
  std::string tarnel_root_;
  Progress& progress_;
  std::FILE* notes_;
  AddCounts& counts_;
  PlainBuffer content_;  // a file the walk did not read ahead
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

bool TreeAdder::noted_skip(const struct stat& st, const std::string& host_path) {
  if (S_ISLNK(st.st_mode)) return false;
  // The path is escaped only for a note, which few entries get.
  const auto note = [&](std::string_view says) {
    std::fprintf(notes_, "tarnel: note: %s%.*s\n", shown_host_path(host_path).c_str(),
                 static_cast<int>(says.size()), says.data());
  };
  if ((st.st_mode & 07000) != 0) {
    note(": set-user-ID, set-group-ID and sticky bits are not kept");
  }
  const char* skipped = own_.is_container(st) ? " is the tarnel being added to; skipped"
                        : own_.is_lock(st)
                            ? " is the lock file of the tarnel being added to; skipped"
                        : !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)
                            ? " is not a file, directory or symlink; skipped"
                            : nullptr;
  if (skipped == nullptr) return false;
  note(skipped);
  ++counts_.skipped;
  return true;
}

Status TreeAdder::add_entry(int dir_fd, const std::string& name, const std::string& host_path,
                            const std::string& tarnel_path) {
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return host_failure("stat", host_path);
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (n < 0) return host_failure("read link", host_path);
    if (static_cast<size_t>(n) >= target.size()) {
      return failed(host_path + ": link target too long");
    }
    target.resize(static_cast<size_t>(n));
    auto existing = asked(tarnel_, tarnel_path);
    if (!existing) return std::unexpected(existing.error());
    return add_symlink(host_path, target, tarnel_path, *existing);
  }
  if (noted_skip(st, host_path)) return {};
  if (S_ISREG(st.st_mode)) {
    auto existing = asked(tarnel_, tarnel_path);
    if (!existing) return std::unexpected(existing.error());
    return add_file(dir_fd, name, st, host_path, tarnel_path, *existing);
  }
  UniqueFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return host_failure("open directory", host_path);
  return add_tree(std::move(fd), host_path, tarnel_path, static_cast<uint32_t>(st.st_mode & 0777));
}

// Adds or keeps the directory; true when this add made it.
Result<bool> TreeAdder::add_directory(const std::string& path, uint32_t mode,
                                      const Known& existing) {
  const auto& entry = existing.entry;
  if (!entry) {
    if (!tarnel_create_dir(tarnel_, bytes_of(path), path.size(), false)) {
      return unasked_failure(tarnel_, path, existing);
    }
    ++counts_.added;
  } else if (entry->kind != kWireDirectory) {
    return kind_clash(path, "no directory");
  } else if ((entry->permissions & 0777) == mode) {
    ++counts_.unchanged;
  } else {
    ++counts_.replaced;
  }
  // A directory is made 0700: its mode is set whenever it is not the host's.
  if (!entry || (entry->permissions & 0777) != mode) {
    if (!tarnel_set_permissions(tarnel_, bytes_of(path), path.size(), mode)) {
      return library_failure();
    }
  }
  progress_.add(0, 0);
  return !entry.has_value();
}

Result<Known> TreeAdder::known_entry(const HostEntry& entry, Level& parent,
                                     const std::string& path) {
  // Only where no two host names can meet at one tarnel path does what the tarnel held
  // before the walk reached the directory still hold for each name.
  if (!entry.plain_siblings) return asked(tarnel_, path);
  if (parent.fresh) return Known{};
  if (!parent.listed) {
    auto listed = required(
        tarnel_list(tarnel_, bytes_of(parent.tarnel_path), parent.tarnel_path.size(), false));
    if (!listed) return std::unexpected(listed.error());
    auto list = parse_message<proto::TarnelEntryList>(*listed);
    if (!list) return std::unexpected(list.error());
    parent.children.reserve(static_cast<size_t>(list->entries_size()));
    for (const proto::TarnelEntry& child : list->entries()) {
      const std::string& text = child.path();
      parent.children.emplace(
          text.substr(text.rfind('/') + 1),
          EntryInfo{static_cast<int32_t>(child.kind()), child.size(), child.permissions()});
    }
    parent.listed = true;
  }
  Known known;
  if (auto found = parent.children.find(entry.name); found != parent.children.end()) {
    known.entry = found->second;
  }
  return known;
}

Status TreeAdder::add_walked(HostEntry& entry, std::vector<Level>& levels,
                             const std::string& path) {
  Level& parent = levels.back();
  auto existing = known_entry(entry, parent, path);
  if (!existing) return std::unexpected(existing.error());
  switch (entry.kind) {
    case HostEntry::Kind::Directory: {
      auto made = add_directory(path, static_cast<uint32_t>(entry.st.st_mode & 0777), *existing);
      if (!made) return std::unexpected(made.error());
      Level& level = levels.emplace_back();
      level.tarnel_path = path;
      level.fresh = *made;
      break;
    }
    case HostEntry::Kind::Symlink:
      if (auto added = add_symlink(entry.host_path, entry.link, path, *existing); !added) {
        return added;
      }
      break;
    case HostEntry::Kind::File:
      if (entry.read) {
        const uint64_t stored_before = counts_.files;
        auto put = put_known(tarnel_, path, entry.data,
                             static_cast<uint32_t>(entry.st.st_mode & 0777), *existing, counts_);
        if (!put) return put;
        progress_.add(1, counts_.files != stored_before ? entry.data.size() : 0);
      } else if (auto added = add_file(entry.dir->get(), entry.name, entry.st, entry.host_path,
                                       path, *existing);
                 !added) {
        return added;
      }
      break;
    case HostEntry::Kind::Other:
    case HostEntry::Kind::Failed:
      break;
  }
  return {};
}

Status TreeAdder::add_tree(UniqueFd fd, const std::string& host_path,
                           const std::string& tarnel_path, uint32_t mode) {
  std::vector<Level> levels(1);
  levels[0].tarnel_path = tarnel_path;
  if (tarnel_path != "/") {
    auto existing = asked(tarnel_, tarnel_path);
    if (!existing) return std::unexpected(existing.error());
    auto made = add_directory(tarnel_path, mode, *existing);
    if (!made) return std::unexpected(made.error());
    levels[0].fresh = *made;
  }
  std::optional<HostWalk> walk;
  try {
    walk.emplace(std::move(fd), host_path, own_);
  } catch (const std::system_error& e) {
    return failed("cannot start a thread to read " + shown_host_path(host_path) + ": " +
                  system_error(e.code().value()));
  }
  std::string path;  // reused: no allocation per entry
  while (HostEntry* next = walk->next()) {
    HostEntry& entry = *next;
    if (entry.kind == HostEntry::Kind::Failed) return std::unexpected(std::move(*entry.failure));
    levels.resize(entry.depth);
    path.assign(levels.back().tarnel_path);
    if (path.back() != '/') path += '/';
    path += entry.name;
    if (noted_skip(entry.st, entry.host_path)) continue;
    if (auto added = add_walked(entry, levels, path); !added) {
      return named_refusal(std::move(added), entry.host_path, entry.name, path);
    }
  }
  return {};
}

Status TreeAdder::add_file(int dir_fd, const std::string& name, const struct stat& st,
                           const std::string& host_path, const std::string& tarnel_path,
                           const Known& existing) {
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
    const auto want = static_cast<size_t>(size);
    content_.reserve(want + 1);
    size_t done = 0;
    const int read_error = read_whole(fd.get(), content_.data(), want, done) ? 0 : errno;
    content = content_.hold(done);
    if (read_error != 0) {
      errno = read_error;
      return host_failure("read", host_path);
    }
    if (done != want) return failed(host_path + " changed while it was being added");
  }
  const uint64_t stored_before = counts_.files;
  if (auto put = put_known(tarnel_, tarnel_path, content, mode, existing, counts_); !put) {
    return put;
  }
  if (mapping.damaged() || !unchanged_since(fd.get(), opened)) {
    return failed(host_path + " changed while it was being added");
  }
  progress_.add(1, counts_.files != stored_before ? size : 0);
  return {};
}

Status TreeAdder::add_symlink(const std::string& host_path, const std::string& target,
                              const std::string& tarnel_path, const Known& existing) {
  const std::string stored = link_target(host_path, target);
  const auto& entry = existing.entry;
  if (entry) {
    if (entry->kind == kWireDirectory) return kind_clash(tarnel_path, "a directory");
    if (entry->kind == kWireSymlink) {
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
                          stored.size(), entry.has_value())) {
    auto failure = unasked_failure(tarnel_, tarnel_path, existing);
    // With the link's own path accepted, a refused path is its target, which the library's
    // text shows unescaped, if at all.
    const std::string& says = failure.error().message;
    if (says == kRefusedSymlink || says.starts_with(kRefusedTarnelPath)) {
      return failed(shown_host_path(host_path) + " cannot be added: it links to " +
                    shown_host_path(target) + ", which no tarnel link may name; nothing was added");
    }
    return failure;
  }
  ++(entry.has_value() ? counts_.replaced : counts_.added);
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
  auto existing = asked(tarnel, tarnel_path);
  if (!existing) return std::unexpected(existing.error());
  return put_known(tarnel, tarnel_path, content, mode, *existing, counts);
}

Status add_host_path(TarnelHandle* tarnel, const std::string& host_path,
                     const std::string& tarnel_path, const std::string& container,
                     Progress& progress, std::FILE* notes, AddCounts& counts) {
  OwnFiles own;
  // A tarnel being created is written beside its path until it is put in place.
  std::string written = container;
  if (stat(container.c_str(), &own.container) != 0) {
    const int err = errno;
    written = staged_file_path(container);
    if (err != ENOENT || stat(written.c_str(), &own.container) != 0) {
      errno = err;
      return host_failure("stat", container);
    }
  }
  // Lock files are not followed where they are links, as the library does not follow them.
  for (const std::string& lock : {lock_file_path(container), lock_file_path(written)}) {
    if (struct stat st; lstat(lock.c_str(), &st) == 0) own.locks.push_back(st);
  }
  const size_t slash = host_path.rfind('/');
  const std::string parent = slash == 0 ? "/" : host_path.substr(0, slash);
  std::string name = host_path.substr(slash + 1);
  if (host_path == "/") name = ".";
  UniqueFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return host_failure("open directory", parent);
  TreeAdder adder(tarnel, host_path, tarnel_path, own, progress, notes, counts);
  return named_refusal(adder.add_entry(dir.get(), name, host_path, tarnel_path), host_path, name,
                       tarnel_path);
}

}  // namespace tarnel::tool
