#pragma once

// Host file access the commands need beyond the library: whole files mapped (never copied to
// the heap) for the exports that take bytes, standard input gathered for one entry, and the
// descriptors and error texts around them.

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library.h"

namespace tarnel::tool {

// The whole regular file at path. Refuses FIFOs, sockets, devices and directories without
// blocking on them.
Result<std::vector<uint8_t>> read_host_file(const std::string& path);

// The text of errno.
std::string system_error(int err);

// A host path as it may be shown on a terminal: a control character (a newline, an escape,
// a C1 control) and every byte that is not part of valid UTF-8 are written as escapes (\n,
// \x1b, \xff), and so is the backslash that starts one; anything else is unchanged.
std::string shown_host_path(std::string_view path);

// Whether text is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view text);

// "WHAT PATH: " and the text of errno as a failure.
std::unexpected<Failure> host_failure(std::string_view what, const std::string& path);

// An open descriptor, closed when dropped.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A read-only private mapping of the first size bytes of an open regular file. The pages are
// the page cache's: they count as the file's memory, not the process's own, and are dropped
// again under pressure. Should the file shrink while it is mapped, the pages it lost read as
// zeros instead of ending the process (SIGBUS), and damaged() says so afterwards.
class MappedFile {
 public:
  // Maps fd (size 0 maps nothing); shown names the file in the failure.
  static Result<MappedFile> map(int fd, uint64_t size, const std::string& shown);
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(addr_), size_}; }
  // Whether a page was lost while mapped: the bytes read since are not the file's.
  bool damaged() const;

 private:
  void release() noexcept;
  void* addr_ = nullptr;
  size_t size_ = 0;
  int guard_ = -1;  // the SIGBUS guard's slot, -1 for none
};

// The whole regular file at path mapped, refusing what is not one (without blocking on a
// FIFO); st receives what fstat said of it.
Result<MappedFile> map_host_file(const std::string& path, struct stat& st);

// Whether the file behind fd still has the size and change time it had in before: content
// read meanwhile may be torn otherwise.
bool unchanged_since(int fd, const struct stat& before);
// The same for what fstat said of it now.
bool unchanged_since(const struct stat& now, const struct stat& before);

// Bytes gathered from a pipe or terminal for one entry, in memory the process owns (an
// anonymous mapping, reserved once, touched only as far as it is filled), kept out of core
// dumps and wiped before release.
class GatheredBytes {
 public:
  GatheredBytes() = default;
  GatheredBytes(GatheredBytes&& other) noexcept;
  GatheredBytes& operator=(GatheredBytes&& other) noexcept;
  GatheredBytes(const GatheredBytes&) = delete;
  GatheredBytes& operator=(const GatheredBytes&) = delete;
  ~GatheredBytes();

  // Reads fd to its end; more than limit bytes is refused (as "NAME holds more than LIMIT
  // bytes") as soon as the limit is passed.
  static Result<GatheredBytes> read_all(int fd, uint64_t limit, const std::string& name);
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  void release() noexcept;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t reserved_ = 0;
};

}  // namespace tarnel::tool
