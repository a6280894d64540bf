#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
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
  virtual Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len);
  // Fills the whole buffer from offset; end of store before it is full is Truncated.
  virtual Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) = 0;
  virtual Status write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // Writes at the current end; returns the offset the bytes start at.
  virtual Result<uint64_t> append(std::span<const uint8_t> bytes) = 0;
  virtual Result<uint64_t> len() = 0;
  // Cuts the store to len bytes, or extends it with zeros; a failed operation uses it to take
  // back what it appended.
  virtual Status set_len(uint64_t len) = 0;
  // Makes written data durable.
  virtual Status sync() = 0;

  // len bytes from offset straight into secure memory.
  Result<page_api::SecureVec> read_at_secure(uint64_t offset, uint64_t len);
};

// The platform's error text: its description, then " (os error N)".
std::string os_error_text(int err);

// A byte vector as a store: a tarnel built from bytes or not yet saved. Never grows through
// write_at.
class MemoryStore final : public Storage {
 public:
  MemoryStore() = default;
  explicit MemoryStore(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override;
  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override;
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  Result<uint64_t> append(std::span<const uint8_t> bytes) override;
  Result<uint64_t> len() override { return bytes_.size(); }
  Status set_len(uint64_t len) override;
  Status sync() override { return {}; }

  const std::vector<uint8_t>& bytes() const noexcept { return bytes_; }
  std::vector<uint8_t>& bytes() noexcept { return bytes_; }

 private:
  Status check_range(uint64_t offset, uint64_t len) const;
  std::vector<uint8_t> bytes_;
};

// A container file. Copies share the one descriptor, its mutex and the lock; the lock goes
// when the last copy does.
class FileStore final : public Storage {
 public:
  // Opens an existing file for reading and writing; never creates or truncates it. On failure
  // the lock passed in is given up.
  static Result<FileStore> open(std::string path, std::shared_ptr<ScopedFileLock> lock = {});
  // Opens an existing file read-only, for reading and inspection: works on a 0400 file or a
  // read-only mount. Writes fail with the system's error.
  static Result<FileStore> open_read_only(std::string path);
  // Creates a new file (0600) holding exactly the initial bytes, durably; with take_lock the
  // tarnel lock is taken first. A failure after the file was created removes it again.
  static Result<FileStore> create(std::string path, std::span<const uint8_t> initial,
                                  bool take_lock);

  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override;
  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override;
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  Result<uint64_t> append(std::span<const uint8_t> bytes) override;
  // The size of the open file (not of whatever is at the path now).
  Result<uint64_t> len() override;
  Status set_len(uint64_t len) override;
  Status sync() override;

  const std::string& path() const noexcept { return path_; }
  bool holds_lock() const noexcept { return lock_ != nullptr; }
  // The open descriptor, for callers that check how it was opened.
  int descriptor() const noexcept;

 private:
  struct Shared;
  FileStore(std::string path, std::shared_ptr<Shared> file, std::shared_ptr<ScopedFileLock> lock)
      : path_(std::move(path)), file_(std::move(file)), lock_(std::move(lock)) {}
  Status pwrite_all(uint64_t offset, std::span<const uint8_t> bytes, const char* op);

  std::string path_;
  std::shared_ptr<Shared> file_;
  std::shared_ptr<ScopedFileLock> lock_;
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
  static Result<StorageBackend> file(std::string path);
  // The tarnel lock first, then the file for reading and writing.
  static Result<StorageBackend> file_for_write(std::string path);

  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override;
  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override;
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  Result<uint64_t> append(std::span<const uint8_t> bytes) override;
  Result<uint64_t> len() override;
  Status set_len(uint64_t len) override;
  Status sync() override;

  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }

 private:
  Storage& store() noexcept;
  Variant v_;
};

// Syncs the directory holding path, so that a created, renamed or removed entry in it
// survives a crash.
Status sync_parent_directory(const std::string& path);

}  // namespace tarnel::storage
