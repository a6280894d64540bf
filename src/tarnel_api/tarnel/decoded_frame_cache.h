#pragma once

// Decoded compression frames a handle keeps for later reads of the same frame.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// One decoded compression frame kept for repeated reads; its buffer is wiped when dropped.
// The frame facts are those of the chunk that filled the entry: a later chunk of the same id
// must agree with all of them to be served from here.
struct CachedCompressionFrame {
  uint64_t frame_id = 0;
  std::vector<file_format::CompressionFrameSlice> slices;
  page_api::ZeroizingBuffer bytes;
  uint64_t plain_length = 0;
  uint64_t stored_length = 0;
  toc::FrameChecksum checksum{};
  uint8_t codec = 0;
  // Where the next lookup of a slice starts: a hint for reads in slice order, nothing more.
  mutable size_t next_slice = 0;
};

// Whether the profile keeps every decoded frame for later reads (the read-heavy ones).
bool profile_caches_frames(storage::WorkloadProfile profile) noexcept;

// Decoded frames by frame id, within a budget of decoded bytes; the lowest ids go first. Under
// the read-heavy profiles every frame offered is kept; under the others only the last shared
// frame (one holding several files), so that reading the files of one frame one after the
// other decodes it once instead of once per file.
class DecodedFrameCache {
 public:
  using Frames = std::map<uint64_t, CachedCompressionFrame>;

  // At most this many decoded bytes (sixteen 4 MiB frames).
  static constexpr uint64_t kBudget = 0x4000000;

  // The frame of that id, or null.
  const CachedCompressionFrame* find(uint64_t frame_id) const;
  bool contains(uint64_t frame_id) const { return frames_.contains(frame_id); }
  // Offers the decoded frame of chunk; the first copies the bytes if it keeps them, the
  // second takes them over (a declined frame's bytes are wiped as they go out of scope).
  void offer(const toc::FileChunk& chunk, std::vector<file_format::CompressionFrameSlice> slices,
             std::span<const uint8_t> bytes, storage::WorkloadProfile profile);
  void offer_owned(const toc::FileChunk& chunk,
                   std::vector<file_format::CompressionFrameSlice> slices,
                   page_api::ZeroizingBuffer bytes, storage::WorkloadProfile profile);
  // Replaces the entry of the chunk's frame id, evicting the lowest ids beyond the budget.
  void insert(const toc::FileChunk& chunk, std::vector<file_format::CompressionFrameSlice> slices,
              page_api::ZeroizingBuffer bytes, storage::WorkloadProfile profile);
  // Drops the frames whose id is above sequence: ids a rolled-back commit took and the next
  // one hands out again.
  void drop_after(uint64_t sequence) noexcept;

  const Frames& frames() const noexcept { return frames_; }
  uint64_t bytes() const noexcept { return bytes_; }

 private:
  Frames frames_;
  uint64_t bytes_ = 0;
};

}  // namespace tarnel::engine
