#pragma once

// The store under a container: the interface, its memory and file backends.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "page_api/secure_vec.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/storage/file_lock.h"

namespace tarnel::storage {

// The byte-store operations every page read and write runs through. Offsets are absolute,
// from the start of the store. The interface lets tests put a failing or crashing store
// wherever a real one goes.
class Storage {
 public:
  virtual ~Storage() = default;

  // A new buffer of exactly len bytes read from offset.
  [[nodiscard]] virtual Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len);
  // Fills the whole buffer from offset; end of store before it is full is Truncated.
  [[nodiscard]] virtual Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) = 0;
  [[nodiscard]] virtual Status write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // Writes at the current end; returns the offset the bytes start at.
  [[nodiscard]] virtual Result<uint64_t> append(std::span<const uint8_t> bytes) = 0;
  [[nodiscard]] virtual Result<uint64_t> len() = 0;
  // Cuts the store to len bytes, or extends it with zeros; a failed operation uses it to take
  // back what it appended.
  [[nodiscard]] virtual Status set_len(uint64_t len) = 0;
  // Makes written data durable.
  [[nodiscard]] virtual Status sync() = 0;

  // len bytes from offset straight into secure memory.
  [[nodiscard]] Result<page_api::SecureVec> read_at_secure(uint64_t offset, uint64_t len);
};

// The platform's error text: its description, then " (os error N)".
std::string os_error_text(int err);

// The steps of a file store that can fail on their own.
enum class IoStep : uint8_t { Write, Sync, DirectorySync, Link };
// For tests: called before every write, sync, directory sync and link of a file store, with
// the path the step concerns; a non-zero errno it returns fails the step as the system would
// have. Null (the default) for none.
using IoFaultHook = int (*)(IoStep step, const char* path);
void set_io_fault_hook(IoFaultHook hook) noexcept;

// A byte vector as a store: a tarnel built from bytes or not yet saved. Never grows through
// write_at.
class MemoryStore final : public Storage {
 public:
  MemoryStore() = default;
  explicit MemoryStore(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override;
  [[nodiscard]] Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override;
  [[nodiscard]] Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  [[nodiscard]] Result<uint64_t> append(std::span<const uint8_t> bytes) override;
  [[nodiscard]] Result<uint64_t> len() override { return bytes_.size(); }
  [[nodiscard]] Status set_len(uint64_t len) override;
  [[nodiscard]] Status sync() override { return {}; }

  const std::vector<uint8_t>& bytes() const noexcept { return bytes_; }
  std::vector<uint8_t>& bytes() noexcept { return bytes_; }

 private:
  [[nodiscard]] Status check_range(uint64_t offset, uint64_t len) const;
  std::vector<uint8_t> bytes_;
};

// A container file. Copies share the one descriptor, its mutex and the lock; the lock goes
// when the last copy does.
class FileStore final : public Storage {
 public:
  // Opens an existing file for reading and writing; never creates or truncates it. On failure
  // the lock passed in is given up.
  [[nodiscard]] static Result<FileStore> open(std::string path,
                                              std::shared_ptr<ScopedFileLock> lock = {});
  // Opens an existing file read-only, for reading and inspection: works on a 0400 file or a
  // read-only mount. Writes fail with the system's error.
  [[nodiscard]] static Result<FileStore> open_read_only(std::string path);
  // Creates a new file (0600) holding exactly the initial bytes, durably and atomically: it is
  // written under a temporary name beside path and linked into place without replacing
  // anything, so that a failed or killed creation leaves nothing at path. With take_lock the
  // tarnel lock is taken first; without, the caller holds it. Leftover temporaries of path
  // whose writer is gone are removed on the way.
  [[nodiscard]] static Result<FileStore> create(std::string path, std::span<const uint8_t> initial,
                                                bool take_lock);
  // The same up to the link: the file stays under its temporary name, where it can be
  // written further, until publish() links it into place. Dropping the last copy of a store
  // that was never published removes its file.
  [[nodiscard]] static Result<FileStore> create_unpublished(std::string path,
                                                            std::span<const uint8_t> initial,
                                                            bool take_lock);
  // Syncs a file made by create_unpublished and links it into place at path, failing with
  // AlreadyExists if anything is there by now; then syncs the directory. Does nothing for a
  // file that is in place already.
  [[nodiscard]] Status publish();
  // Whether the file is still under its temporary name: nobody can reach it until publish(),
  // which syncs everything written before it links the file into place.
  bool unpublished() const noexcept;
  // Creates a new file (0600) at exactly path, for a temporary that its caller renames itself.
  // A failure after the file was created removes it again.
  [[nodiscard]] static Result<FileStore> create_exclusive(std::string path,
                                                          std::span<const uint8_t> initial,
                                                          bool take_lock);

  [[nodiscard]] Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override;
  [[nodiscard]] Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override;
  [[nodiscard]] Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  [[nodiscard]] Result<uint64_t> append(std::span<const uint8_t> bytes) override;
  // The size of the open file (not of whatever is at the path now).
  [[nodiscard]] Result<uint64_t> len() override;
  [[nodiscard]] Status set_len(uint64_t len) override;
  [[nodiscard]] Status sync() override;

  const std::string& path() const noexcept { return path_; }
  bool holds_lock() const noexcept { return lock_ != nullptr; }

  // What closing the last copy of the store may take back: bytes this store wrote past len
  // since, as long as the file still begins with header (nobody committed since) and nobody
  // else wrote past them. A writer holding the lock sets it at every commit it makes durable,
  // so that what it wrote at once and never committed does not stay in the file.
  void cut_on_close(uint64_t len, std::span<const uint8_t> header);
  // Closing takes nothing back: what the file holds is no longer known for sure.
  void keep_on_close();
  // The open descriptor, for callers that check how it was opened.
  int descriptor() const noexcept;

 private:
  struct Shared;
  FileStore(std::string path, std::shared_ptr<Shared> file, std::shared_ptr<ScopedFileLock> lock)
      : path_(std::move(path)), lock_(std::move(lock)), file_(std::move(file)) {}
  [[nodiscard]] Status pwrite_all(uint64_t offset, std::span<const uint8_t> bytes, const char* op);

  std::string path_;
  // Declared before the file, so that the file is closed (and an unpublished one removed)
  // before the lock is given up.
  std::shared_ptr<ScopedFileLock> lock_;
  std::shared_ptr<Shared> file_;
};

// The store of one tarnel: its file, its bytes in memory, or (in tests) any other store.
class StorageBackend final : public Storage {
 public:
  using Variant = std::variant<FileStore, MemoryStore, std::shared_ptr<Storage>>;

  explicit StorageBackend(FileStore f) : v_(std::move(f)) {}
  explicit StorageBackend(MemoryStore m) : v_(std::move(m)) {}
  // A store supplied by the caller; copies of the backend share it.
  explicit StorageBackend(std::shared_ptr<Storage> s) : v_(std::move(s)) {}

  // An existing file opened read-only and without the lock, for inspection.
  [[nodiscard]] static Result<StorageBackend> file(std::string path);
  // The tarnel lock first, then the file for reading and writing.
  [[nodiscard]] static Result<StorageBackend> file_for_write(std::string path);

  [[nodiscard]] Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override;
  [[nodiscard]] Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override;
  [[nodiscard]] Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  [[nodiscard]] Result<uint64_t> append(std::span<const uint8_t> bytes) override;
  [[nodiscard]] Result<uint64_t> len() override;
  [[nodiscard]] Status set_len(uint64_t len) override;
  [[nodiscard]] Status sync() override;

  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }

 private:
  Storage& store() noexcept;
  Variant v_;
};

// Syncs the directory holding path, so that a created, renamed or removed entry in it
// survives a crash.
[[nodiscard]] Status sync_parent_directory(const std::string& path);

// A writer building a new file for path, or a replacement of it, does so beside it under
// ".NAME.PURPOSE-PID", holding the tarnel lock of that temporary name. This is that name.
std::string temporary_path_for(const std::string& path, std::string_view purpose);
// Removes the temporaries of path (of creation and compaction) whose lock nobody holds, with
// their lock files: what writers killed midway left. Only for a caller that holds path's
// lock, since only holders of it make such temporaries.
void remove_abandoned_temporaries(const std::string& path);

}  // namespace tarnel::storage
