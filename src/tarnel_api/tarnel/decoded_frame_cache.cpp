// Decoded compression frames kept for later reads, within a budget of decoded bytes.
#include "tarnel_api/tarnel/decoded_frame_cache.h"

#include <limits>
#include <utility>

namespace tarnel::engine {

namespace {

// Clamps at the maximum instead of wrapping, so a huge sum still reads as over budget in the
// eviction loop of insert.
uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

// A frame with a single slice is kept only under the two profiles named below; one with two or
// more slices is kept under any profile.
bool keeps_frame(storage::WorkloadProfile profile, size_t slices) noexcept {
  return profile_caches_frames(profile) || slices > 1;
}

}  // namespace

bool profile_caches_frames(storage::WorkloadProfile profile) noexcept {
  return profile == storage::WorkloadProfile::ReadMostly ||
         profile == storage::WorkloadProfile::ExtractMany;
}

// The pointer refers to the cached entry itself, so it must not be used after a later insert or
// drop_after has removed that frame.
const CachedCompressionFrame* DecodedFrameCache::find(uint64_t frame_id) const {
  const auto it = frames_.find(frame_id);
  return it == frames_.end() ? nullptr : &it->second;
}

void DecodedFrameCache::offer(const toc::FileChunk& chunk,
                              std::vector<file_format::CompressionFrameSlice> slices,
                              std::span<const uint8_t> bytes, storage::WorkloadProfile profile) {
  // Tested before the bytes are copied, so a refused frame costs no copy. The size limit also lets
  // insert make room for any frame by evicting others.
  if (!keeps_frame(profile, slices.size()) || bytes.size() > kBudget) return;
  insert(chunk, std::move(slices), page_api::ZeroizingBuffer(bytes), profile);
}

void DecodedFrameCache::offer_owned(const toc::FileChunk& chunk,
                                    std::vector<file_format::CompressionFrameSlice> slices,
                                    page_api::ZeroizingBuffer bytes,
                                    storage::WorkloadProfile profile) {
  if (!keeps_frame(profile, slices.size()) || bytes.size() > kBudget) return;
  insert(chunk, std::move(slices), std::move(bytes), profile);
}

void DecodedFrameCache::insert(const toc::FileChunk& chunk,
                               std::vector<file_format::CompressionFrameSlice> slices,
                               page_api::ZeroizingBuffer bytes, storage::WorkloadProfile profile) {
  // An entry with the same id goes first, or its old size would stay counted in bytes_ after the
  // replacement.
  if (const auto it = frames_.find(chunk.frame_id); it != frames_.end()) {
    bytes_ = saturating_sub(bytes_, it->second.bytes.size());
    frames_.erase(it);
  }
  // Read now because bytes is moved into the frame before the total is updated.
  const uint64_t length = bytes.size();
  if (!profile_caches_frames(profile)) {
    // Outside the read-heavy profiles the cache holds the last shared frame only.
    frames_.clear();
    bytes_ = 0;
  }
  // Eviction follows the frame id alone: the lowest id goes first.
  while (saturating_add(bytes_, length) > kBudget && !frames_.empty()) {
    // With frames 3, 7 and 9 held and 5 coming in, 3 goes first, then 7 if room is still short;
    // the newcomer itself is no candidate.
    const auto lowest = frames_.begin();
    bytes_ = saturating_sub(bytes_, lowest->second.bytes.size());
    frames_.erase(lowest);
  }
  CachedCompressionFrame frame;
  frame.frame_id = chunk.frame_id;
  frame.slices = std::move(slices);
  frame.bytes = std::move(bytes);
  frame.plain_length = chunk.plain_length;
  frame.stored_length = chunk.stored_length;
  frame.checksum = chunk.checksum;
  frame.codec = chunk.codec;
  frames_.insert_or_assign(chunk.frame_id, std::move(frame));
  bytes_ = saturating_add(bytes_, length);
}

// A frame whose id equals sequence stays: with ids 4, 6 and 9 and sequence 6, only 9 is dropped.
void DecodedFrameCache::drop_after(uint64_t sequence) noexcept {
  // Ids only grow: the frames of a rolled-back commit have the highest.
  for (auto it = frames_.upper_bound(sequence); it != frames_.end();) {
    bytes_ = saturating_sub(bytes_, it->second.bytes.size());
    it = frames_.erase(it);
  }
}

}  // namespace tarnel::engine
