#pragma once

// Extraction of a handle's entries to the host file system: the pass and its file writers,
// and how a parallel pass shares its files and threads among workers.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// One file of a parallel extraction: its ordinal among the file entries (which keeps the
// temporary names of concurrent workers apart) and the entry, borrowed from the handle.
struct ExtractionJob {
  uint64_t number = 0;
  const toc::TocEntry* entry = nullptr;
};

// The threads a parallel extraction pass may still start: each worker holds one of the pass's
// share, and the extra writers of a worker's large file take theirs from what is left.
class ExtractionThreads {
 public:
  explicit ExtractionThreads(size_t free) noexcept : free_(free) {}
  // Takes up to most of the free threads; returns how many it took.
  size_t take(size_t most) noexcept {
    size_t free = free_.load();
    while (free != 0) {
      const size_t n = std::min(free, most);
      if (free_.compare_exchange_weak(free, free - n)) return n;
    }
    return 0;
  }
  void give(size_t n) noexcept { free_.fetch_add(n); }

 private:
  std::atomic<size_t> free_;
};

class TarnelCore;
struct ExtractOptions;
class DurableBatch;

// How the files of a pass into a fresh root (a staging directory this extraction made, which
// nobody else can reach) are made: under their own names, handed to durable open to be synced
// with others, and, with restore_permissions, created with their own mode where the creation
// mask keeps every bit of it, so that no fchmod is needed. mask is the process's creation mask
// (0777, every bit, when it is not known).
struct FreshRootFiles {
  DurableBatch* durable = nullptr;
  uint32_t mask = 0777;
};

// What a pass into a fresh root knows besides its entries: the creation mask (as for its
// files), the directories it made with their own mode at once, which then need none set at
// the end (by relative host path), and the hold of the batches that sync its files
// (durable_hold).
struct FreshRootDirectories {
  uint32_t mask = 0777;
  std::set<std::string, std::less<>> made_with_mode;
  size_t hold = 0;
};

// The work of extracting a handle's live entries below a host directory: checking the plan,
// the pass over the entries (on workers reading through copies of the handle where it pays)
// and the writing of each file. It reads the handle and changes nothing in it.
class Extraction {
 public:
  explicit Extraction(const TarnelCore& tarnel) noexcept : tarnel_(tarnel) {}

  // Writes every live entry below root, which must be a canonical host directory.
  [[nodiscard]] Status extract_entries_to_directory(const std::string& root,
                                                    const ExtractOptions& options) const;
  // The same below the open directory root_fd, whose canonical path is root. A fresh root is
  // a staging directory this extraction made and nobody else writes to: its files are then
  // created under their own names, without a temporary file each.
  [[nodiscard]] Status extract_entries_beneath(int root_fd, const std::string& root,
                                               const ExtractOptions& options,
                                               bool fresh_root = false) const;
  // The limits, checked over the live entries (in path order) before anything is created.
  [[nodiscard]] Status validate_extract_plan(std::span<const toc::TocEntry* const> entries,
                                             const ExtractOptions& options) const;
  // Directories, then files on up to workers copies of the handle, then symlinks.
  [[nodiscard]] Status extract_entries_to_directory_parallel(
      int root_fd, const std::string& root, std::span<const toc::TocEntry* const> entries,
      const ExtractOptions& options, size_t workers,
      FreshRootDirectories* fresh_root = nullptr) const;
  // Writes the file entry as name in dir_fd (host_path names it in errors) through a
  // temporary file whose name carries job, or, in a fresh root, straight under name.
  [[nodiscard]] Status extract_file_entry_to_path(const toc::TocEntry& entry, int dir_fd,
                                                  std::string_view name, std::string_view host_path,
                                                  const ExtractOptions& options, uint64_t job,
                                                  const FreshRootFiles* fresh = nullptr) const;
  // Writes exactly the entry's size in bytes into the open host file fd, which is new.
  [[nodiscard]] Status write_file_entry_cached(const toc::TocEntry& entry, int fd) const;
  // The same for chunks in file order, decoded and written at their offsets by workers, this
  // thread counted among them.
  [[nodiscard]] Status write_chunks_in_parallel(const toc::TocEntry& entry,
                                                std::span<const toc::FileChunk* const> order,
                                                int fd, size_t workers) const;
  // The same with the workers reading the pages too, through copies of the handle; a file
  // of whole frames end to end is written past the page cache where the file system allows.
  [[nodiscard]] Status read_and_write_chunks_in_parallel(
      const toc::TocEntry& entry, std::span<const toc::FileChunk* const> order, int fd,
      size_t workers) const;

 private:
  const TarnelCore& tarnel_;
};

// The largest number of workers an extraction starts, whatever the policy allows.
inline constexpr size_t kMaxExtractionWorkers = 4;
// Fewer file entries than this are extracted on the calling thread, unless they hold at least
// kMinParallelExtractionBytes: a few hundred files of a megabyte are worth several workers.
inline constexpr size_t kMinParallelExtractionFiles = 256;
inline constexpr uint64_t kMinParallelExtractionBytes = uint64_t{16} << 20;

// Splits the jobs into at most worker_count non-empty lists. Jobs whose entries start in the
// same page (so in the same compression frame) stay together, in job order, so one worker opens
// that page and decodes its frames; groups go, in ascending page offset (then files whose
// chunks name no page, by frame id, then files without content), to the list holding the
// fewest jobs.
std::vector<std::vector<ExtractionJob>> group_parallel_extraction_jobs(
    std::span<const ExtractionJob> jobs, size_t worker_count);

}  // namespace tarnel::engine
