#pragma once

// Compression frames of file content and the writer that packs their segments into pages.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/file_format/page_object_packer.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine::files {

// The largest page the writer fills: pages that hold file data may be this large.
inline constexpr uint64_t kFilePageLimit = 8388608;
// The most stored frame bytes one segment holds, so that a segment object fits an empty page.
inline constexpr uint64_t kSegmentLimit = 8318976;
// A page of shared frames is closed before it would pass this many encoded bytes. Replacing one
// small file moves every other frame of its page and wipes the page, so a small page bounds what
// one change rewrites; a frame larger than this gets a page of its own.
inline constexpr uint64_t kSharedFramePageTarget = 65536;
inline constexpr uint8_t kFileDataObjectKind = 4;
// Content of at most this many bytes waits in the handle for a shared frame.
inline constexpr uint64_t kSmallFileLimit = 1048576;
// Larger content is read, compressed and framed in pieces of this size.
inline constexpr uint64_t kPieceSize = 2097152;
// Under bulk import, pending small files are flushed once they hold this many bytes, or once
// this many files wait: each waiting file costs far more than its bytes (its pending record,
// its share of the flush and of the commit's rollback), so a tree of tiny files would
// otherwise hold all of them until the commit.
inline constexpr uint64_t kBulkImportPendingThreshold = 8318976;
inline constexpr uint64_t kBulkImportPendingFiles = 32768;
// Batch targets of shared frames: bulk import packs bigger frames, interactive use small ones
// that read fast.
inline constexpr uint64_t kBulkImportBatchTarget = 2097152;
inline constexpr uint64_t kInteractiveBatchTarget = 4096;
// Compression levels of added content: bulk import trades speed for size.
inline constexpr uint32_t kInteractiveLevel = 1;
inline constexpr uint32_t kBulkImportLevel = 3;

uint32_t compression_level_for(storage::WorkloadProfile profile) noexcept;

// The most a manifest's fixed part can take: magic, version, frame fields, slice count.
inline constexpr uint64_t kManifestHeadBound = 4 + 1 + 3 * file_format::kMaxVarintLen + 1 +
                                               file_format::kChecksumSize +
                                               file_format::kMaxVarintLen;
// What the slice of a whole small file adds to its frame's manifest, at most.
uint64_t manifest_slice_bound(const TarnelPath& path, uint32_t permissions, uint64_t size,
                              uint64_t frame_offset) noexcept;
uint64_t saturating_add(uint64_t a, uint64_t b) noexcept;

// One slice of one file to place into a frame; everything is borrowed.
struct CompressionFrameWrite {
  const TarnelPath* path = nullptr;
  std::span<const uint8_t> data;
  // The whole file's size when the file is stored whole in the frame, 0 for a piece.
  uint64_t size = 0;
  uint64_t file_offset = 0;
  uint32_t permissions = 0;
};

// A compressed and checksummed frame ready to be written; its stored bytes are wiped when it
// is dropped.
struct PreparedCompressionFrame {
  file_format::Checksum checksum{};
  u128 elapsed_nanos = 0;
  uint64_t plain_length = 0;
  uint64_t stored_length = 0;
  std::vector<file_format::CompressionFrameSlice> slices;
  // The stored bytes from stored_offset on: the room before them takes the head of the frame's
  // segment, so that the writer does not copy the stored bytes into a payload of their own.
  page_api::ZeroizingBuffer stored;
  size_t stored_offset = 0;
  uint8_t codec = 0;
  std::span<const uint8_t> stored_bytes() const noexcept {
    return stored.span().subspan(stored_offset);
  }
};

// Concatenates the writes' data and frames it; cannot fail.
PreparedCompressionFrame prepare_compression_frame(std::span<const CompressionFrameWrite> writes,
                                                   uint32_t level);
// Compresses a plaintext (wiped here) and checksums the result.
PreparedCompressionFrame prepare_compression_frame_payload(
    page_api::ZeroizingBuffer plaintext, std::vector<file_format::CompressionFrameSlice> slices,
    uint32_t level, std::chrono::steady_clock::time_point start);
// One prepared frame per batch, in batch order, on up to jobs worker threads.
[[nodiscard]] Result<std::vector<PreparedCompressionFrame>> prepare_compression_frame_batches(
    std::span<const std::vector<CompressionFrameWrite>> batches, uint32_t level, size_t jobs);

// Whether the contents entry of a large file of this size, path and mode fits one contents
// leaf whatever ids and offsets its chunks get; and the largest size for which it does.
bool large_file_entry_fits(const TarnelPath& path, uint64_t size, uint32_t mode);
// The encoded leaf size (node header included) of that widest entry.
uint64_t widest_large_file_entry_len(const TarnelPath& path, uint64_t size, uint32_t mode);
uint64_t max_storable_file_size(const TarnelPath& path, uint32_t mode);

// Fills piece from the source until it is full or the source ends; adds the time spent to
// read_nanos and returns the bytes read.
[[nodiscard]] Result<size_t> read_piece(TarnelCore::ByteSource& source, std::span<uint8_t> piece,
                                        u128& read_nanos);

// Appends count zero bytes (the holes of a file) to an in-memory sink.
[[nodiscard]] Status write_zeroes(std::vector<uint8_t>& sink, uint64_t count);
[[nodiscard]] Status write_zeroes(page_api::ZeroizingBuffer& sink, uint64_t count);
// A whole file, or a range of one, asked for in memory that the process cannot get: its size
// is recorded by the container's writer, so a hostile or faulty container must not abort us.
std::unexpected<Error> too_large_for_memory(const TarnelPath& path);

// A compression worker that could not finish its job, memory having run out: the error of the
// call that handed the job out.
Error worker_stopped();
// Every compression worker passes here as it takes up a job, before it allocates for it.
void worker_allocation_point();
// A test seam, inert unless set: with n > 0, the n-th job taken up by any compression worker
// from then on fails as if an allocation had thrown std::bad_alloc; 0 turns it off.
void fail_worker_allocation_at(uint64_t n) noexcept;

// What a packed segment object carries until its page is written.
struct PendingSegment {
  std::vector<size_t> chunk_indices;
  uint64_t offset_in_frame = 0;
  uint64_t length = 0;
};

// Gives frames their ids and chunks, cuts their stored bytes into segments and packs those into
// file-data pages. Used on the handle's thread only; flush it before dropping it, or the
// segments still packed are lost.
class FilePageWriter {
 public:
  // Pages are filled up to page_target encoded bytes (never beyond the page limit).
  explicit FilePageWriter(TarnelCore& tarnel, uint64_t page_target = kFilePageLimit)
      : tarnel_(tarnel), page_target_(page_target) {}

  // Appends one chunk per slice to chunks and returns their positions, in slice order.
  [[nodiscard]] Result<std::vector<size_t>> write_prepared_compression_frame(
      PreparedCompressionFrame frame, std::vector<toc::FileChunk>& chunks);
  // Prepares (on workers where the policy allows) and writes one frame per batch; returns the
  // positions of each batch's new chunks.
  [[nodiscard]] Result<std::vector<std::vector<size_t>>> write_compression_frame_batches(
      std::span<const std::vector<CompressionFrameWrite>> batches,
      std::vector<toc::FileChunk>& chunks);
  // Stages (under bulk import: writes) the current page and records its segments' places.
  [[nodiscard]] Status flush(std::vector<toc::FileChunk>& chunks);
  // Under bulk import, keeps the pages it fills staged until write_held_pages, so that the
  // many small pages of one flush of small files are sealed and written together.
  void hold_pages() noexcept { hold_pages_ = true; }
  // Writes the pages held back; with none held it does nothing.
  [[nodiscard]] Status write_held_pages();

  // Every page this writer staged or wrote, for a caller that must undo a failed operation.
  const std::vector<storage::FreeSlot>& pages() const noexcept { return pages_; }

 private:
  [[nodiscard]] Status add_segment(const file_format::CompressionFrameManifest& frame,
                                   uint64_t segment_offset, std::span<const size_t> chunk_indices,
                                   std::span<const uint8_t> bytes,
                                   std::vector<toc::FileChunk>& chunks);
  // Packs one segment object whose payload is made; length is its share of the stored bytes.
  [[nodiscard]] Status add_segment_object(file_format::PagePayload payload, uint64_t object_id,
                                          uint64_t segment_offset, uint64_t length,
                                          std::span<const size_t> chunk_indices,
                                          std::vector<toc::FileChunk>& chunks);

  TarnelCore& tarnel_;
  uint64_t page_target_;
  file_format::PageObjectPacker<PendingSegment> packer_{kFilePageLimit};
  std::vector<storage::FreeSlot> pages_;
  bool hold_pages_ = false;
  bool holding_ = false;  // a page is staged that write_held_pages has to write
};

// Frames prepared on several workers, written in sequence order (0, 1, ...) through one file
// page writer: the thread that delivers the next frame writes it and every following one that
// is ready, outside the lock, while the others go on preparing. After a failed write every
// later frame is dropped (and wiped).
class OrderedFrameWriter {
 public:
  OrderedFrameWriter(FilePageWriter& writer, std::vector<toc::FileChunk>& chunks) noexcept
      : writer_(writer), chunks_(chunks) {}

  // Never throws: memory that runs out while the frame is kept or written fails the writer.
  void deliver(uint64_t sequence, PreparedCompressionFrame frame);
  // Fails the writer (the first failure is kept): later frames are dropped.
  void fail(Error error);
  // Waits until count frames are written or a write failed.
  void wait_written(uint64_t count);
  bool failed() const;
  // The first failure, else success; and the chunk positions of each frame written.
  [[nodiscard]] Status status() const;
  std::vector<std::vector<size_t>> take_positions();

 private:
  FilePageWriter& writer_;
  std::vector<toc::FileChunk>& chunks_;
  mutable std::mutex mutex_;
  std::condition_variable written_cv_;
  std::map<uint64_t, PreparedCompressionFrame> ready_;
  std::vector<std::vector<size_t>> positions_;
  Status status_;
  uint64_t next_ = 0;
  bool writing_ = false;
};

}  // namespace tarnel::engine::files
