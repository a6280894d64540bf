#pragma once

// A contents entry and the chunks, frames and segments of a file's content.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnel_api/model/small_vector.h"
#include "tarnel_api/model/tarnel_path.h"

namespace tarnel::toc {

inline constexpr size_t kFrameChecksumSize = 32;
using FrameChecksum = std::array<uint8_t, kFrameChecksumSize>;

// Where one segment of a stored compression frame lies.
struct SegmentLocation {
  uint64_t page_offset = 0;
  uint64_t page_length = 0;
  uint64_t object_id = 0;
  uint64_t offset_in_frame = 0;
  uint64_t length = 0;

  friend bool operator==(const SegmentLocation&, const SegmentLocation&) = default;
};

// A frame's segments: almost every frame lies in one page, so one location is kept inline.
using SegmentList = model::SmallVector<SegmentLocation, 1>;

// The facts of one compression frame that every chunk inside it repeats; a leaf stores each
// distinct descriptor once.
struct FrameDescriptor {
  uint64_t frame_id = 0;
  uint8_t codec = 0;
  uint64_t plain_length = 0;
  uint64_t stored_length = 0;
  FrameChecksum checksum{};
  SegmentList segments;

  friend bool operator==(const FrameDescriptor&, const FrameDescriptor&) = default;
};

// One stored piece of a file's content and the frame that holds it.
struct FileChunk {
  // The path the chunk's slice was recorded under; a rename leaves it as it was.
  model::TarnelPath owner_path;
  uint64_t file_offset = 0;
  uint64_t length = 0;
  uint64_t offset_in_frame = 0;
  uint64_t frame_id = 0;
  uint8_t codec = 0;
  uint64_t plain_length = 0;
  uint64_t stored_length = 0;
  FrameChecksum checksum{};
  SegmentList segments;

  // True when the frame fields equal the descriptor's.
  bool has_descriptor(const FrameDescriptor& d) const noexcept {
    return frame_id == d.frame_id && codec == d.codec && plain_length == d.plain_length &&
           stored_length == d.stored_length && checksum == d.checksum && segments == d.segments;
  }
  FrameDescriptor descriptor() const {
    return FrameDescriptor{frame_id, codec, plain_length, stored_length, checksum, segments};
  }

  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

enum class TocEntryKind : uint8_t { File = 1, Symlink = 2, Directory = 3 };

inline constexpr uint32_t kDefaultFileMode = 0600;
inline constexpr uint32_t kDefaultSymlinkMode = 0777;
inline constexpr uint32_t kDefaultDirectoryMode = 0700;

constexpr uint32_t default_mode(TocEntryKind kind) noexcept {
  switch (kind) {
    case TocEntryKind::Symlink:
      return kDefaultSymlinkMode;
    case TocEntryKind::Directory:
      return kDefaultDirectoryMode;
    case TocEntryKind::File:
      break;
  }
  return kDefaultFileMode;
}

// The public listing entry; its kind is 0 file, 1 symbolic link, 2 directory.
struct TarnelEntry {
  model::TarnelPath path;
  uint64_t size = 0;
  uint32_t permissions = 0;
  uint8_t kind = 0;

  friend bool operator==(const TarnelEntry&, const TarnelEntry&) = default;
};

// A file's chunks, the first inline: a file of up to one frame (nearly every file) is then one
// allocation with its entry.
using ChunkList = model::SmallVector<FileChunk, 1>;

// One namespace entry of the contents tree.
struct TocEntry {
  model::TarnelPath path;
  ChunkList chunks;
  uint64_t size = 0;
  // Where a symbolic link's record object lies; all zero for a directory.
  uint64_t record_page_offset = 0;
  uint64_t record_page_length = 0;
  uint64_t record_object_id = 0;
  uint32_t mode = kDefaultFileMode;
  bool tombstone = false;
  TocEntryKind kind = TocEntryKind::File;

  // A deep copy: path, chunks and segment lists.
  TocEntry clone() const { return *this; }
  // A file's record fields follow the first segment of its first chunk; all zero without one.
  void set_record_from_first_segment() noexcept {
    record_page_offset = record_page_length = record_object_id = 0;
    if (chunks.empty() || chunks.front().segments.empty()) return;
    const SegmentLocation& first = chunks.front().segments.front();
    record_page_offset = first.page_offset;
    record_page_length = first.page_length;
    record_object_id = first.object_id;
  }
  TarnelEntry to_public_entry() const {
    return TarnelEntry{path, size, mode, static_cast<uint8_t>(static_cast<uint8_t>(kind) - 1)};
  }

  friend bool operator==(const TocEntry&, const TocEntry&) = default;
};

}  // namespace tarnel::toc
