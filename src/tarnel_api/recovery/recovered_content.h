#pragma once

// Reading back what a recovered entry holds, from the image alone: a file chunk by chunk, every
// chunk from any complete set of its frame's segments that reads and matches the frame's
// checksum, and a symlink's target from its record.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/file_format/page_scanner.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/tarnel/byte_source.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::recovery {

// What reading recovered content keeps of what it decoded last, each within a byte budget:
// frames, so that the small files of one frame do not each decode it again, and pages, so
// that the frames packed into one page do not each open it again.
class ContentCache {
 public:
  static constexpr uint64_t kFrameBudget = uint64_t{16} << 20;
  static constexpr uint64_t kPageBudget = uint64_t{16} << 20;

  struct Frame {
    uint64_t frame_id = 0;
    toc::FrameChecksum checksum{};
    uint64_t plain_length = 0;
    uint64_t stored_length = 0;
    uint8_t codec = 0;
    std::vector<file_format::CompressionFrameSlice> slices;  // of its manifest
    page_api::ZeroizingBuffer bytes;
  };

  // The frame a chunk reads from, if held; it becomes the newest.
  const Frame* find_frame(const toc::FileChunk& chunk);
  // Keeps a frame, dropping the oldest ones past the budget; returns the frame kept.
  const Frame& keep_frame(Frame frame);
  // The page at offset, decoded with the scanner's page key, from here or from the image.
  [[nodiscard]] Result<std::shared_ptr<const file_format::DecodedPage>> page(
      const file_format::PageScanner& scanner, const file_format::PageKey& key, uint64_t offset);

 private:
  struct Page {
    uint64_t offset = 0;
    uint64_t bytes = 0;
    std::shared_ptr<const file_format::DecodedPage> page;
  };
  std::list<Frame> frames_;  // the newest first
  std::unordered_multimap<uint64_t, std::list<Frame>::iterator> frames_by_id_;
  uint64_t frame_bytes_ = 0;
  std::list<Page> pages_;  // the newest first
  std::unordered_map<uint64_t, std::list<Page>::iterator> pages_by_offset_;
  uint64_t page_bytes_ = 0;
};

// The content of one file entry, a chunk at a time. Each chunk must start where the content
// so far ends, and the content must reach the entry's size exactly (or, for an entry without
// a size, the end of its last chunk): a file shorter than its recorded extent does not read.
class RecoveredFileReader {
 public:
  // key is the scanner's page key, loaded by the caller for all its reads.
  RecoveredFileReader(const file_format::PageScanner& scanner, const file_format::PageKey& key,
                      const toc::TocEntry& entry, ContentCache& cache);

  uint64_t size() const noexcept { return size_; }
  // The next chunk's bytes, valid until the next call; nothing once the whole content was
  // given. After an error the reader gives nothing more.
  [[nodiscard]] Result<std::optional<std::span<const uint8_t>>> next();

 private:
  [[nodiscard]] Result<const ContentCache::Frame*> frame_of(const toc::FileChunk& chunk);
  // The frame's stored bytes from any complete set of segments that reads.
  [[nodiscard]] Result<ContentCache::Frame> gather(const toc::FileChunk& chunk);

  const file_format::PageScanner& scanner_;
  const file_format::PageKey& key_;
  ContentCache& cache_;
  std::vector<const toc::FileChunk*> chunks_;  // by file offset
  std::optional<Error> failed_;
  uint64_t size_ = 0;
  uint64_t done_ = 0;
  size_t next_ = 0;
};

// Reads the whole content only to check it; the bytes are dropped as they come.
[[nodiscard]] Status verify_file(const file_format::PageScanner& scanner,
                                 const file_format::PageKey& key, const toc::TocEntry& entry,
                                 ContentCache& cache);
// The whole content in one buffer.
[[nodiscard]] Result<page_api::ZeroizingBuffer> read_page_file_bytes(
    const file_format::PageScanner& scanner, const file_format::PageKey& key,
    const toc::TocEntry& entry, ContentCache& cache);

// A file's content as a byte source for adding it elsewhere; it remembers why it stopped, so
// that a caller can tell a content that does not read from a failure of its own.
class RecoveredFileSource final : public engine::ByteSource {
 public:
  explicit RecoveredFileSource(RecoveredFileReader& reader) noexcept : reader_(reader) {}
  [[nodiscard]] Result<size_t> read(std::span<uint8_t> out) override;
  const std::optional<Error>& failure() const noexcept { return failure_; }

 private:
  RecoveredFileReader& reader_;
  std::span<const uint8_t> pending_;
  std::optional<Error> failure_;
};

// The target of a symlink entry, from the record it names; the record's link path must be the
// entry's.
[[nodiscard]] Result<model::TarnelPath> recover_symlink_target(
    const file_format::PageScanner& scanner, const toc::TocEntry& entry);

}  // namespace tarnel::recovery
