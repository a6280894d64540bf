#pragma once

// Files and directories through the kernel: every open, write, rename and sync the engine and
// storage make goes through here. Operations report the kernel's error number (0 or an
// unexpected value) and leave its meaning and its text to the caller. Names given with a
// directory descriptor are resolved from that directory; kCurrentDirectory makes them paths.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace tarnel::platform {

// The directory "descriptor" that resolves names as paths from the working directory.
inline constexpr int kCurrentDirectory = -100;
// Not an error number: a write that the kernel took nothing of.
inline constexpr int kWroteNothing = -1;
// Not an error number: something other than a regular file where one was to be opened.
inline constexpr int kNotRegularFile = -2;

template <class T>
using IoResult = std::expected<T, int>;
using IoStatus = std::expected<void, int>;

enum class FileKind : uint8_t { Directory, RegularFile, Symlink, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  // The permission, set-id and sticky bits.
  uint32_t mode = 0;
  uint64_t size = 0;
  // The owner's user id.
  uint32_t owner = 0;
  // Which file it is: equal for two names or descriptors of one file.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// ---- Opening ----

// Opens the directory name in dir for reading (so its mode can be set through it). Without
// follow, a symbolic link in its place fails (ELOOP or ENOTDIR, depending on the kernel).
[[nodiscard]] IoResult<UniqueFd> open_directory(int dir, const char* name, bool follow);
// The directory at relative (names joined by "/") below dir in one call, resolving no
// symbolic link and never leaving dir; empty when it does not resolve cleanly or the kernel
// cannot do it, and the caller then walks it one name at a time.
UniqueFd open_directory_beneath(int dir, const char* relative) noexcept;
// Opens an existing file for reading, not through a link.
[[nodiscard]] IoResult<UniqueFd> open_file_for_reading(int dir, const char* name);
// Opens an existing regular file; anything else (a FIFO, a socket, a device, a directory) is
// kNotRegularFile, refused without blocking on it and before any read or write.
[[nodiscard]] IoResult<UniqueFd> open_regular_file(const char* path, bool writable);
// Creates a new file (never through a link, never over anything) with mode, open for
// writing, and for reading too with readable.
[[nodiscard]] IoResult<UniqueFd> create_file(int dir, const char* name, uint32_t mode,
                                             bool readable = false);
// Opens name in dir for appending, not through a link, creating it with mode when missing;
// anything but a regular file is kNotRegularFile, refused without blocking on it.
[[nodiscard]] IoResult<UniqueFd> open_for_append(int dir, const char* name, uint32_t mode);
// Moves the open file of from to the descriptor number to, which then refers to it; the file
// to referred to before is closed.
[[nodiscard]] int replace_descriptor(int from, int to) noexcept;

// ---- Names ----

// What the open file is.
[[nodiscard]] IoResult<FileInfo> file_info(int fd);
// What is at name in dir; with follow, what a link there leads to.
[[nodiscard]] IoResult<FileInfo> entry_info(int dir, const char* name, bool follow);
[[nodiscard]] int make_directory(int dir, const char* name, uint32_t mode);
// Makes the directory at path and its missing ancestors with mode; 0 when it is there after.
[[nodiscard]] int make_directories(const char* path, uint32_t mode);
[[nodiscard]] int make_symlink(const char* text, int dir, const char* name);
[[nodiscard]] IoResult<std::string> read_symlink(int dir, const char* name);
[[nodiscard]] int remove_file(int dir, const char* name);
[[nodiscard]] int remove_directory(int dir, const char* name);
// Moves from over to in one step: a file at to is replaced, and is gone only once from has
// taken its place, so a crash leaves one of the two there, whole.
[[nodiscard]] int replace_file(int from_dir, const char* from, int to_dir, const char* to);
// Puts from at to in dir without replacing anything: EEXIST when something is there.
[[nodiscard]] int link_no_replace(int dir, const char* from, const char* to);
// Moves from (a directory too) to to without replacing anything: EEXIST when something is
// there. Where the file system has no such rename, what is there is looked for first.
[[nodiscard]] int move_no_replace(int from_dir, const char* from, int to_dir, const char* to);
// The absolute path with every symbolic link resolved.
[[nodiscard]] IoResult<std::string> real_path(const char* path);
// The process's working directory.
[[nodiscard]] IoResult<std::string> current_directory();
// The path an open descriptor was reached by, as the kernel keeps it; for messages about a
// failure, where only the descriptor is at hand. Empty when the kernel cannot tell.
[[nodiscard]] std::string descriptor_path(int fd);

// Reads the names of a directory, but "." and "..", one at a time.
class DirectoryReader {
 public:
  // Over the open directory dir, which stays the caller's.
  [[nodiscard]] static IoResult<DirectoryReader> open(int dir);
  // Over the directory at path.
  [[nodiscard]] static IoResult<DirectoryReader> open_path(const char* path);
  DirectoryReader(DirectoryReader&& other) noexcept : stream_(other.stream_) {
    other.stream_ = nullptr;
  }
  DirectoryReader& operator=(DirectoryReader&&) = delete;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  ~DirectoryReader();

  // The next name, valid until the next call; nullopt at the end.
  [[nodiscard]] IoResult<std::optional<std::string_view>> next();
  // The reader's own descriptor of the directory, for names relative to it.
  int fd() const noexcept;

 private:
  explicit DirectoryReader(void* stream) noexcept : stream_(stream) {}
  void* stream_;
};

// ---- Modes ----

// Sets the permission bits (and set-id and sticky bits) of the open file or directory.
[[nodiscard]] int set_mode(int fd, uint32_t mode);
// The same for name in dir, not through a link.
[[nodiscard]] int set_mode_at(int dir, const char* name, uint32_t mode);

// ---- Content ----

// Reads what is there, up to buffer's size; 0 at the end of the file.
[[nodiscard]] IoResult<size_t> read_some(int fd, std::span<uint8_t> buffer);
// The whole content of the regular file at path (through links); EFBIG when it holds more
// than limit bytes, kNotRegularFile for anything but a regular file.
[[nodiscard]] IoResult<std::string> read_regular_file(const char* path, size_t limit);
// Fills buffer from offset, leaving the file position alone; fewer bytes at the end of the file.
[[nodiscard]] IoResult<size_t> read_at(int fd, std::span<uint8_t> buffer, uint64_t offset);
// Writes all of bytes at the file position, retrying interrupted writes.
[[nodiscard]] int write_all(int fd, std::span<const uint8_t> bytes);
// Writes all of bytes at offset, leaving the file position alone.
[[nodiscard]] int write_all_at(int fd, std::span<const uint8_t> bytes, uint64_t offset);
// The file's end, which the file position is moved to.
[[nodiscard]] IoResult<uint64_t> seek_to_end(int fd);
// Makes the file exactly size bytes long; bytes never written read as zeros.
[[nodiscard]] int set_size(int fd, uint64_t size);
// Starts writing [offset, offset + length) out without waiting (length 0: to the end).
void start_writeback(int fd, uint64_t offset, uint64_t length) noexcept;
// Reserves the blocks of the file's first size bytes; best effort.
void reserve_blocks(int fd, uint64_t size) noexcept;
// Turns on writes that bypass the page cache; the alignment they need, or 0 (nothing
// changed) where the file system has none.
size_t enable_direct_writes(int fd) noexcept;
void disable_direct_writes(int fd) noexcept;

// ---- Durability ----

// A file's data and metadata.
[[nodiscard]] int sync_file(int fd);
// A file's data and what is needed to find it.
[[nodiscard]] int sync_file_data(int fd);
// A directory's names, so that files made, renamed or removed in it survive a crash.
[[nodiscard]] int sync_directory(int fd);
// Everything written to the file system that holds fd.
[[nodiscard]] int sync_file_system(int fd);
// Whether a sync on fd's file system writes the file's inode and directory blocks in place
// itself, there being no journal to take them: ext2, ext3 or ext4 mounted without one. False
// for every other file system and wherever the kernel does not tell.
[[nodiscard]] bool syncs_write_in_place(int fd) noexcept;

}  // namespace tarnel::platform
