#include "tarnel_api/storage/storage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/lock_file.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tarnel::storage {

namespace {

// Reads larger than this are checked against the file's size before the buffer is made, so a
// wild length is Truncated rather than an allocation failure.
constexpr uint64_t kCheckedReadThreshold = 64ull << 20;

using platform::kCurrentDirectory;

std::string parent_directory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::atomic<IoFaultHook> io_fault_hook{nullptr};

// The errno a test asks a step to fail with, or 0.
int injected_fault(IoStep step, const std::string& path) {
  IoFaultHook hook = io_fault_hook.load(std::memory_order_relaxed);
  return hook == nullptr ? 0 : hook(step, path.c_str());
}

// Creates dir and its missing ancestors (0700), each synced into its parent so that the file
// made in it survives a crash.
Status create_directory_tree(const std::string& dir) {
  if (dir.empty()) return {};
  if (auto st = platform::entry_info(kCurrentDirectory, dir.c_str(), true)) {
    if (st->kind == platform::FileKind::Directory) return {};
    return std::unexpected(Error::io(os_error_text(ENOTDIR)));
  }
  if (auto up = create_directory_tree(parent_directory(dir)); !up) return up;
  if (const int err = platform::make_directory(kCurrentDirectory, dir.c_str(), 0700); err != 0) {
    if (err == EEXIST) return {};
    return std::unexpected(Error::io(os_error_text(err)));
  }
  return sync_parent_directory(dir);
}

// The final name of path, or empty when it has none to build a sibling's name from.
std::string_view final_name(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

// The purposes temporaries beside a container are made for.
constexpr std::string_view kTemporaryPurposes[] = {"create", "compact"};
constexpr std::string_view kCreatePurpose = "create";

// Whether rest is "PURPOSE-DIGITS" for one of the purposes.
bool is_temporary_suffix(std::string_view rest) {
  for (std::string_view purpose : kTemporaryPurposes) {
    if (rest.size() <= purpose.size() + 1 || rest.substr(0, purpose.size()) != purpose ||
        rest[purpose.size()] != '-') {
      continue;
    }
    std::string_view pid = rest.substr(purpose.size() + 1);
    if (std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

Error op_error(const char* op, const std::string& path, const std::string& detail) {
  return Error::io(std::string(op) + " " + path + ": " + detail);
}

// The system reads a path only up to its first NUL: opening, creating or locking such a path
// would reach another file than the one named.
Status refuse_nul_byte(const char* op, const std::string& path) {
  if (path.find('\0') == std::string::npos) return {};
  return std::unexpected(op_error(op, path, "path contains a NUL byte"));
}

}  // namespace

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

void set_io_fault_hook(IoFaultHook hook) noexcept {
  io_fault_hook.store(hook, std::memory_order_relaxed);
}

Result<std::vector<uint8_t>> Storage::read_at(uint64_t offset, uint64_t len) {
  std::vector<uint8_t> out;
  try {
    out.resize(len);
  } catch (const std::exception&) {
    // Memory exhausted or a length past what a vector holds: a whole damaged file read to be
    // searched may be larger than this machine's memory; that is this read's error, never the
    // end of the process.
    return std::unexpected(Error::security_limit("reading " + std::to_string(len) +
                                                 " bytes of the tarnel does not fit in memory"));
  }
  if (auto r = read_at_into(offset, out); !r) return std::unexpected(r.error());
  return out;
}

Result<page_api::SecureVec> Storage::read_at_secure(uint64_t offset, uint64_t len) {
  page_api::SecureVec out;
  if (auto r = out.resize_zeroed(len); !r) return std::unexpected(Error(r.error()));
  Status read;
  auto done =
      out.with_mut_bytes([&](std::span<uint8_t> bytes) { read = read_at_into(offset, bytes); });
  if (!done) return std::unexpected(Error(done.error()));
  if (!read) return std::unexpected(read.error());
  return out;
}

// ---- MemoryStore ----

Status MemoryStore::check_range(uint64_t offset, uint64_t len) const {
  if (len > UINT64_MAX - offset) return std::unexpected(Error::io("storage read offset overflow"));
  if (offset + len > bytes_.size()) return std::unexpected(Error::truncated());
  return {};
}

Result<std::vector<uint8_t>> MemoryStore::read_at(uint64_t offset, uint64_t len) {
  if (auto r = check_range(offset, len); !r) return std::unexpected(r.error());
  auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
  return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(len));
}

Status MemoryStore::read_at_into(uint64_t offset, std::span<uint8_t> buffer) {
  if (auto r = check_range(offset, buffer.size()); !r) return r;
  if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return {};
}

Status MemoryStore::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (bytes.size() > UINT64_MAX - offset) {
    return std::unexpected(Error::io("storage write offset overflow"));
  }
  if (offset + bytes.size() > bytes_.size()) {
    return std::unexpected(Error::io("storage write beyond end"));
  }
  if (!bytes.empty()) std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
  return {};
}

Result<uint64_t> MemoryStore::append(std::span<const uint8_t> bytes) {
  uint64_t at = bytes_.size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return at;
}

Status MemoryStore::set_len(uint64_t len) {
  if (len > bytes_.max_size()) return std::unexpected(Error::io("storage length overflow"));
  bytes_.resize(static_cast<size_t>(len), 0);
  return {};
}

// ---- FileStore ----

// Writes of this many bytes since the last sync start the file's writeback.
constexpr uint64_t kWritebackStart = uint64_t{4} << 20;

struct FileStore::Shared {
  platform::UniqueFd fd;
  // Reads share it (pread moves no file position); writes, appends and syncs hold it alone.
  std::shared_mutex mutex;
  std::atomic<bool> poisoned = false;
  // Written since writeback was last started or the file synced, and the range it lies in;
  // under the exclusive lock.
  uint64_t unsynced = 0;
  uint64_t unsynced_from = UINT64_MAX;
  uint64_t unsynced_to = 0;
  // A new file not yet linked into place: its temporary name and that name's lock.
  std::string staged_path;
  std::shared_ptr<ScopedFileLock> staged_lock;
  // Where this store's own writes end, and what closing may cut off (see cut_on_close).
  uint64_t written_end = 0;
  std::optional<uint64_t> cut_to;
  std::vector<uint8_t> cut_header;
  ~Shared() {
    cut_back();
    // An unpublished file goes with its lock file, while the lock is still held; the lock
    // names that file, since a path built here could find no memory, which ends the process.
    if (!staged_path.empty()) {
      (void)platform::remove_file(kCurrentDirectory, staged_path.c_str());
      if (staged_lock) {
        (void)platform::remove_file(kCurrentDirectory, staged_lock->lock_path().c_str());
      }
    }
    // Closed before the temporary's lock is given up.
    fd.reset();
  }

 private:
  // Best effort: a failure leaves the bytes where they are, unreferenced, as before.
  void cut_back() noexcept {
    if (!cut_to || poisoned || !fd || written_end <= *cut_to) return;
    auto st = platform::file_info(fd.get());
    if (!st || st->size != written_end) return;
    std::array<uint8_t, 256> header{};
    if (cut_header.size() > header.size()) return;
    const std::span<uint8_t> start(header.data(), cut_header.size());
    auto got = platform::read_at(fd.get(), start, 0);
    if (!got || *got != start.size() || !std::ranges::equal(start, cut_header)) return;
    if (platform::set_size(fd.get(), *cut_to) != 0) return;
    (void)platform::sync_file(fd.get());
  }
};

namespace {

// Holds the store's mutex, alone or shared; an exception leaving while it is held marks the
// store broken.
template <class Guard>
class LockedFile {
 public:
  explicit LockedFile(std::shared_mutex& m, std::atomic<bool>& poisoned)
      : guard_(m), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~LockedFile() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  bool broken() const noexcept { return poisoned_; }

 private:
  Guard guard_;
  std::atomic<bool>& poisoned_;
  int exceptions_;
};
using ExclusiveFile = LockedFile<std::unique_lock<std::shared_mutex>>;
using SharedFile = LockedFile<std::shared_lock<std::shared_mutex>>;

const Error& poisoned_error() {
  static const Error e = Error::io("storage file lock poisoned");
  return e;
}

}  // namespace

int FileStore::descriptor() const noexcept {
  return file_ ? file_->fd.get() : -1;
}

namespace {

// Opens an existing regular file; anything else (a FIFO, a socket, a device, a directory) is
// refused before a single read or write, and without blocking on it.
Result<platform::UniqueFd> open_regular_file(const std::string& path, bool writable) {
  if (auto r = refuse_nul_byte("open", path); !r) return std::unexpected(r.error());
  auto fd = platform::open_regular_file(path.c_str(), writable);
  if (fd) return std::move(*fd);
  if (fd.error() == platform::kNotRegularFile) {
    return std::unexpected(op_error("open", path, "not a regular file"));
  }
  return std::unexpected(op_error("open", path, os_error_text(fd.error())));
}

}  // namespace

Result<FileStore> FileStore::open(std::string path, std::shared_ptr<ScopedFileLock> lock) {
  auto fd = open_regular_file(path, true);
  if (!fd) return std::unexpected(fd.error());
  auto shared = std::make_shared<Shared>();
  shared->fd = std::move(*fd);
  return FileStore(std::move(path), std::move(shared), std::move(lock));
}

Result<FileStore> FileStore::open_read_only(std::string path) {
  auto fd = open_regular_file(path, false);
  if (!fd) return std::unexpected(fd.error());
  auto shared = std::make_shared<Shared>();
  shared->fd = std::move(*fd);
  return FileStore(std::move(path), std::move(shared), nullptr);
}

namespace {

// Makes the directories a new file goes in and, when asked, takes the file's writer lock.
Result<std::shared_ptr<ScopedFileLock>> prepare_new_file(const std::string& path, bool take_lock) {
  if (auto r = refuse_nul_byte("create", path); !r) return std::unexpected(r.error());
  if (auto made = create_directory_tree(parent_directory(path)); !made) {
    return std::unexpected(made.error());
  }
  if (!take_lock) return std::shared_ptr<ScopedFileLock>();
  auto guard = ScopedFileLock::acquire_for_writer(path, LockScope::Tarnel);
  if (!guard) return std::unexpected(guard.error());
  return std::make_shared<ScopedFileLock>(std::move(*guard));
}

}  // namespace

Result<FileStore> FileStore::create_exclusive(std::string path, std::span<const uint8_t> initial,
                                              bool take_lock) {
  auto lock = prepare_new_file(path, take_lock);
  if (!lock) return std::unexpected(lock.error());
  auto fd = platform::create_file(kCurrentDirectory, path.c_str(), 0600, true);
  if (!fd) {
    if (fd.error() == EEXIST) return std::unexpected(Error::already_exists(path));
    return std::unexpected(op_error("create", path, os_error_text(fd.error())));
  }
  auto shared = std::make_shared<Shared>();
  shared->fd = std::move(*fd);
  FileStore store(path, std::move(shared), std::move(*lock));
  // A half-made file must not stay behind to be taken for a tarnel.
  auto remove_created = [&](Error e) -> Result<FileStore> {
    (void)platform::remove_file(kCurrentDirectory, path.c_str());
    (void)sync_parent_directory(path);
    return std::unexpected(std::move(e));
  };
  if (auto w = store.pwrite_all(0, initial, "write"); !w) return remove_created(w.error());
  if (auto r = store.sync(); !r) return remove_created(r.error());
  if (auto d = sync_parent_directory(path); !d) {
    return remove_created(op_error("sync", path, d.error().text()));
  }
  return store;
}

Result<FileStore> FileStore::create(std::string path, std::span<const uint8_t> initial,
                                    bool take_lock) {
  auto store = create_unpublished(std::move(path), initial, take_lock);
  if (!store) return store;
  if (auto r = store->publish(); !r) return std::unexpected(r.error());
  return store;
}

Result<FileStore> FileStore::create_unpublished(std::string path, std::span<const uint8_t> initial,
                                                bool take_lock) {
  auto lock = prepare_new_file(path, take_lock);
  if (!lock) return std::unexpected(lock.error());
  // Refused before anything is written; the link refuses what appears meanwhile.
  if (auto st = platform::entry_info(kCurrentDirectory, path.c_str(), false); st) {
    return std::unexpected(Error::already_exists(path));
  } else if (st.error() != ENOENT) {
    return std::unexpected(op_error("create", path, os_error_text(st.error())));
  }
  remove_abandoned_temporaries(path);

  std::string temp = temporary_path_for(path, kCreatePurpose);
  auto temp_guard = ScopedFileLock::acquire_for_writer(temp, LockScope::Tarnel);
  if (!temp_guard) return std::unexpected(temp_guard.error());
  auto temp_lock = std::make_shared<ScopedFileLock>(std::move(*temp_guard));
  auto fd = platform::create_file(kCurrentDirectory, temp.c_str(), 0600, true);
  if (!fd) {
    (void)platform::remove_file(kCurrentDirectory, file_lock::lock_path_for(temp).c_str());
    return std::unexpected(op_error("create", path, os_error_text(fd.error())));
  }
  auto shared = std::make_shared<Shared>();
  shared->fd = std::move(*fd);
  shared->staged_path = std::move(temp);
  shared->staged_lock = std::move(temp_lock);
  // Errors name the path the caller asked for; the temporary is this store's own business.
  FileStore store(std::move(path), std::move(shared), std::move(*lock));
  if (auto w = store.pwrite_all(0, initial, "write"); !w) return std::unexpected(w.error());
  return store;
}

bool FileStore::unpublished() const noexcept {
  return file_ && !file_->staged_path.empty();
}

Status FileStore::publish() {
  Shared& f = *file_;
  if (f.staged_path.empty()) return {};
  if (auto r = sync(); !r) return r;
  // The temporary's lock file goes first, while its lock is held: once the file is in place
  // nothing is left to tell a later writer about.
  (void)platform::remove_file(kCurrentDirectory, file_lock::lock_path_for(f.staged_path).c_str());
  int err = injected_fault(IoStep::Link, path_);
  if (err == 0)
    err = platform::link_no_replace(kCurrentDirectory, f.staged_path.c_str(), path_.c_str());
  if (err == EEXIST) return std::unexpected(Error::already_exists(path_));
  if (err != 0) return std::unexpected(op_error("create", path_, os_error_text(err)));
  if (auto d = sync_parent_directory(path_); !d) {
    // Not durably in place: taken out again, so that a failed creation leaves nothing there.
    // Back under its temporary name the store is still unpublished, and a later publish tries
    // again; where it cannot go back, that publish fails on the missing temporary.
    if (platform::link_no_replace(kCurrentDirectory, path_.c_str(), f.staged_path.c_str()) != 0) {
      (void)platform::remove_file(kCurrentDirectory, path_.c_str());
    }
    (void)sync_parent_directory(path_);
    return std::unexpected(op_error("sync", path_, d.error().text()));
  }
  f.staged_path.clear();
  f.staged_lock.reset();
  return {};
}

Status FileStore::pwrite_all(uint64_t offset, std::span<const uint8_t> bytes, const char* op) {
  if (int err = injected_fault(IoStep::Write, path_); err != 0) {
    return std::unexpected(op_error(op, path_, os_error_text(err)));
  }
  if (!bytes.empty() && offset > static_cast<uint64_t>(INT64_MAX)) {
    return std::unexpected(op_error("seek", path_, os_error_text(EINVAL)));
  }
  if (const int err = platform::write_all_at(file_->fd.get(), bytes, offset); err != 0) {
    if (err == platform::kWroteNothing) {
      return std::unexpected(op_error(op, path_, "failed to write whole buffer"));
    }
    // Past the largest offset the file can have.
    if (err == EFBIG && offset + bytes.size() > static_cast<uint64_t>(INT64_MAX)) {
      return std::unexpected(op_error("seek", path_, os_error_text(EINVAL)));
    }
    return std::unexpected(op_error(op, path_, os_error_text(err)));
  }
  // Long runs of writes (an import) start their writeback as they go, so that the commit's
  // sync finds most of it on disk already instead of writing it all at once.
  Shared& f = *file_;
  f.written_end = std::max(f.written_end, offset + bytes.size());
  f.unsynced += bytes.size();
  f.unsynced_from = std::min(f.unsynced_from, offset);
  f.unsynced_to = std::max(f.unsynced_to, offset + bytes.size());
  if (f.unsynced >= kWritebackStart) {
    platform::start_writeback(f.fd.get(), f.unsynced_from, f.unsynced_to - f.unsynced_from);
    f.unsynced = 0;
    f.unsynced_from = UINT64_MAX;
    f.unsynced_to = 0;
  }
  return {};
}

Status FileStore::read_at_into(uint64_t offset, std::span<uint8_t> buffer) {
  SharedFile held(file_->mutex, file_->poisoned);
  if (held.broken()) return std::unexpected(poisoned_error());
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      buffer.size() > static_cast<uint64_t>(INT64_MAX) - offset) {
    return std::unexpected(op_error("seek", path_, os_error_text(EINVAL)));
  }
  auto done = platform::read_at(file_->fd.get(), buffer, offset);
  if (!done) return std::unexpected(op_error("read", path_, os_error_text(done.error())));
  if (*done < buffer.size()) return std::unexpected(Error::truncated());
  return {};
}

Result<std::vector<uint8_t>> FileStore::read_at(uint64_t offset, uint64_t len) {
  if (len > kCheckedReadThreshold) {
    auto size = this->len();
    if (!size) return std::unexpected(size.error());
    if (offset > *size || len > *size - offset) return std::unexpected(Error::truncated());
  }
  return Storage::read_at(offset, len);
}

Status FileStore::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  ExclusiveFile held(file_->mutex, file_->poisoned);
  if (held.broken()) return std::unexpected(poisoned_error());
  return pwrite_all(offset, bytes, "write");
}

Result<uint64_t> FileStore::append(std::span<const uint8_t> bytes) {
  ExclusiveFile held(file_->mutex, file_->poisoned);
  if (held.broken()) return std::unexpected(poisoned_error());
  auto end = platform::seek_to_end(file_->fd.get());
  if (!end) return std::unexpected(op_error("seek", path_, os_error_text(end.error())));
  const uint64_t at = *end;
  if (auto w = pwrite_all(at, bytes, "append"); !w) return std::unexpected(w.error());
  return at;
}

Result<uint64_t> FileStore::len() {
  auto st = platform::file_info(file_->fd.get());
  if (!st) return std::unexpected(op_error("metadata", path_, os_error_text(st.error())));
  return st->size;
}

Status FileStore::set_len(uint64_t len) {
  ExclusiveFile held(file_->mutex, file_->poisoned);
  if (held.broken()) return std::unexpected(poisoned_error());
  if (len > static_cast<uint64_t>(INT64_MAX)) {
    return std::unexpected(op_error("truncate", path_, os_error_text(EINVAL)));
  }
  if (const int err = platform::set_size(file_->fd.get(), len); err != 0) {
    return std::unexpected(op_error("truncate", path_, os_error_text(err)));
  }
  file_->written_end = len;
  return {};
}

void FileStore::cut_on_close(uint64_t len, std::span<const uint8_t> header) {
  ExclusiveFile held(file_->mutex, file_->poisoned);
  file_->cut_to = len;
  // The file is len bytes long now: whatever this store wrote before lies within.
  file_->written_end = len;
  file_->cut_header.assign(header.begin(), header.end());
}

void FileStore::keep_on_close() {
  ExclusiveFile held(file_->mutex, file_->poisoned);
  file_->cut_to.reset();
}

Status FileStore::sync() {
  ExclusiveFile held(file_->mutex, file_->poisoned);
  if (held.broken()) return std::unexpected(poisoned_error());
  if (int err = injected_fault(IoStep::Sync, path_); err != 0) {
    return std::unexpected(op_error("sync", path_, os_error_text(err)));
  }
  if (const int err = platform::sync_file(file_->fd.get()); err != 0) {
    return std::unexpected(op_error("sync", path_, os_error_text(err)));
  }
  file_->unsynced = 0;
  file_->unsynced_from = UINT64_MAX;
  file_->unsynced_to = 0;
  return {};
}

Status sync_parent_directory(const std::string& path) {
  std::string dir = parent_directory(path);
  if (dir.empty()) dir = ".";
  if (int err = injected_fault(IoStep::DirectorySync, dir); err != 0) {
    return std::unexpected(Error::io(os_error_text(err)));
  }
  auto fd = platform::open_directory(kCurrentDirectory, dir.c_str(), true);
  if (!fd) return std::unexpected(Error::io(os_error_text(fd.error())));
  if (const int err = platform::sync_directory(fd->get()); err != 0) {
    return std::unexpected(Error::io(os_error_text(err)));
  }
  return {};
}

std::string temporary_path_for(const std::string& path, std::string_view purpose) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + "." + std::string(final_name(path)) + "." + std::string(purpose) + "-" +
         std::to_string(platform::process_id());
}

void remove_abandoned_temporaries(const std::string& path) {
  const std::string_view name = final_name(path);
  if (name.empty()) return;
  std::string dir = parent_directory(path);
  if (dir.empty()) dir = ".";
  const std::string prefix = "." + std::string(name) + ".";
  // Temporaries, and lock files of temporaries: "." + temporary + ".lock".
  std::vector<std::string> temporaries;
  std::vector<std::string> lock_files;
  if (auto reader = platform::DirectoryReader::open_path(dir.c_str())) {
    while (true) {
      auto next = reader->next();
      if (!next || !*next) break;
      const std::string_view n = **next;
      if (n.size() > prefix.size() && n.substr(0, prefix.size()) == prefix &&
          is_temporary_suffix(n.substr(prefix.size()))) {
        temporaries.emplace_back(n);
      } else if (n.size() > prefix.size() + 6 && n.front() == '.' && n.ends_with(".lock")) {
        std::string_view temp = n.substr(1, n.size() - 6);
        if (temp.substr(0, prefix.size()) == prefix &&
            is_temporary_suffix(temp.substr(prefix.size()))) {
          lock_files.emplace_back(temp);
        }
      }
    }
  }
  bool removed = false;
  auto remove_if_free = [&](const std::string& temp) {
    const std::string temp_path = dir + "/" + temp;
    const std::string lock_path = file_lock::lock_path_for(temp_path);
    auto fd = platform::open_lock_file(lock_path.c_str(), false);
    if (!fd && fd.error() != ENOENT) return;
    if (fd && platform::try_lock_exclusive(fd->get()) != 0) return;  // its writer lives
    removed |= platform::remove_file(kCurrentDirectory, temp_path.c_str()) == 0;
    removed |= platform::remove_file(kCurrentDirectory, lock_path.c_str()) == 0;
  };
  for (const std::string& temp : temporaries)
    remove_if_free(temp);
  for (const std::string& temp : lock_files) {
    if (std::find(temporaries.begin(), temporaries.end(), temp) == temporaries.end()) {
      remove_if_free(temp);
    }
  }
  if (removed) (void)sync_parent_directory(path);
}

// ---- StorageBackend ----

Result<StorageBackend> StorageBackend::file(std::string path) {
  auto f = FileStore::open_read_only(std::move(path));
  if (!f) return std::unexpected(f.error());
  return StorageBackend(std::move(*f));
}

Result<StorageBackend> StorageBackend::file_for_write(std::string path) {
  if (auto r = refuse_nul_byte("open", path); !r) return std::unexpected(r.error());
  auto guard = ScopedFileLock::acquire_for_writer(path, LockScope::Tarnel);
  if (!guard) return std::unexpected(guard.error());
  auto f = FileStore::open(std::move(path), std::make_shared<ScopedFileLock>(std::move(*guard)));
  if (!f) return std::unexpected(f.error());
  return StorageBackend(std::move(*f));
}

Storage& StorageBackend::store() noexcept {
  if (auto* f = std::get_if<FileStore>(&v_)) return *f;
  if (auto* m = std::get_if<MemoryStore>(&v_)) return *m;
  return *std::get<std::shared_ptr<Storage>>(v_);
}

Result<std::vector<uint8_t>> StorageBackend::read_at(uint64_t offset, uint64_t len) {
  return store().read_at(offset, len);
}
Status StorageBackend::read_at_into(uint64_t offset, std::span<uint8_t> buffer) {
  return store().read_at_into(offset, buffer);
}
Status StorageBackend::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  return store().write_at(offset, bytes);
}
Result<uint64_t> StorageBackend::append(std::span<const uint8_t> bytes) {
  return store().append(bytes);
}
Result<uint64_t> StorageBackend::len() {
  return store().len();
}
Status StorageBackend::set_len(uint64_t len) {
  return store().set_len(len);
}
Status StorageBackend::sync() {
  return store().sync();
}

}  // namespace tarnel::storage
