/*
 * Rebuilds file content from the chunks of a table entry and checks it on the way.
 * RecoveredFileReader puts the chunks in file order and hands out one piece per next() call; each
 * piece is a slice of a frame that is either found in the ContentCache or gathered from page
 * segments, checksummed and decoded. The cache holds frames and decoded pages, most recently used
 * first, and drops the oldest once over budget. Verification, whole-file reading and the
 * RecoveredFileSource stream all pull from next(). Symlink targets take a separate path, straight
 * from their record.
 */
#include "tarnel_api/recovery/recovered_content.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "tarnel_api/file_format/compression_frame.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/segment_payload.h"
#include "tarnel_api/file_format/symlink_payload.h"
#include "tarnel_api/model/stable_order.h"
#include "tarnel_api/recovery/recovery_chain.h"
#include "tarnel_api/tarnel/file_reader.h"

namespace tarnel::recovery {
namespace {

using file_format::PageObject;
using toc::FileChunk;
using toc::SegmentLocation;

std::unexpected<Error> corrupt() {
  return std::unexpected(Error::corrupt_record());
}

// The sum offset + length is never formed, as it could wrap past 64 bits. With offset equal to
// limit, only length 0 passes.
bool range_within(uint64_t offset, uint64_t length, uint64_t limit) noexcept {
  return offset <= limit && length <= limit - offset;
}

// The id alone does not settle a match: the lookup walks every frame filed under one id, so the
// checksum, lengths and codec must agree too.
bool holds_chunk_frame(const ContentCache::Frame& f, const FileChunk& c) noexcept {
  return f.frame_id == c.frame_id && f.checksum == c.checksum && f.plain_length == c.plain_length &&
         f.stored_length == c.stored_length && f.codec == c.codec;
}

// Whether a manifest lists the chunk's slice for a file of file_size bytes (a slice of a file
// stored in several frames names no size).
bool lists_slice(std::span<const file_format::CompressionFrameSlice> slices, const FileChunk& c,
                 uint64_t file_size) noexcept {
  return std::any_of(slices.begin(), slices.end(), [&](const auto& s) {
    return s.path == c.owner_path && s.file_offset == c.file_offset &&
           s.frame_offset == c.offset_in_frame && s.length == c.length &&
           (s.file_size == 0 || s.file_size == file_size);
  });
}

// Ends of the stored frame that the segments read so far reach from its start, kept sorted.
class Reached {
 public:
  bool has(uint64_t at) const { return std::binary_search(ends_.begin(), ends_.end(), at); }
  void add(uint64_t at) {
    auto it = std::lower_bound(ends_.begin(), ends_.end(), at);
    if (it == ends_.end() || *it != at) ends_.insert(it, at);
  }

 private:
  // Starts with 0 so that the first segment has an end to attach to; a frame of stored length 0 is
  // therefore covered without any segment.
  std::vector<uint64_t> ends_{0};
};

}  // namespace

// A hit moves to the front, so eviction from the back takes the least recently used frame. The
// returned pointer holds until keep_frame drops that frame.
const ContentCache::Frame* ContentCache::find_frame(const FileChunk& chunk) {
  auto [from, to] = frames_by_id_.equal_range(chunk.frame_id);
  for (auto it = from; it != to; ++it) {
    if (!holds_chunk_frame(*it->second, chunk)) continue;
    // Splicing moves no element, so the index stays right.
    frames_.splice(frames_.begin(), frames_, it->second);
    return &frames_.front();
  }
  return nullptr;
}

const ContentCache::Frame& ContentCache::keep_frame(Frame frame) {
  frame_bytes_ += frame.bytes.size();
  frames_.push_front(std::move(frame));
  frames_by_id_.emplace(frames_.front().frame_id, frames_.begin());
  // The newest frame stays even when it alone exceeds kFrameBudget, so the reference returned
  // below is to a frame still in the list.
  while (frame_bytes_ > kFrameBudget && frames_.size() > 1) {
    const auto oldest = std::prev(frames_.end());
    // The index entry must go before the list element: finding it needs the element's id and
    // iterator, and both are unusable after the erase.
    auto [from, to] = frames_by_id_.equal_range(oldest->frame_id);
    for (auto it = from; it != to; ++it) {
      if (it->second == oldest) {
        frames_by_id_.erase(it);
        break;
      }
    }
    frame_bytes_ -= oldest->bytes.size();
    frames_.erase(oldest);
  }
  return frames_.front();
}

// Pages are looked up by offset alone, so one cache must serve a single scanner and key. A page
// that fails to decode is not kept. Callers get a shared pointer, so a page they still hold
// survives its eviction.
Result<std::shared_ptr<const file_format::DecodedPage>> ContentCache::page(
    const file_format::PageScanner& scanner, const file_format::PageKey& key, uint64_t offset) {
  if (auto held = pages_by_offset_.find(offset); held != pages_by_offset_.end()) {
    pages_.splice(pages_.begin(), pages_, held->second);
    return pages_.front().page;
  }
  auto decoded = scanner.page_at(offset, key);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  uint64_t bytes = 0;
  for (const PageObject& o : decoded->objects)
    bytes += o.payload.len();
  auto shared = std::make_shared<const file_format::DecodedPage>(std::move(*decoded));
  pages_.push_front(Page{offset, bytes, shared});
  pages_by_offset_.emplace(offset, pages_.begin());
  page_bytes_ += bytes;
  while (page_bytes_ > kPageBudget && pages_.size() > 1) {
    const Page& oldest = pages_.back();
    page_bytes_ -= oldest.bytes;
    pages_by_offset_.erase(oldest.offset);
    pages_.pop_back();
  }
  return shared;
}

RecoveredFileReader::RecoveredFileReader(const file_format::PageScanner& scanner,
                                         const file_format::PageKey& key,
                                         const toc::TocEntry& entry, ContentCache& cache)
    : scanner_(scanner), key_(key), cache_(cache), size_(entry.size) {
  // chunks_ points into entry.chunks, so the entry must outlive the reader and its chunks must not
  // move.
  chunks_.reserve(entry.chunks.size());
  for (const FileChunk& chunk : entry.chunks)
    chunks_.push_back(&chunk);
  model::stable_sort_by(chunks_, [](const FileChunk* a, const FileChunk* b) {
    return a->file_offset < b->file_offset;
  });
  if (size_ != 0) return;
  // Without a size the content ends where its last chunk does.
  for (const FileChunk* c : chunks_) {
    // The end of this chunk would wrap past 64 bits. A constructor cannot return an error, so it
    // is kept in failed_ and the first next() reports it.
    if (c->length > std::numeric_limits<uint64_t>::max() - c->file_offset) {
      failed_ = Error::corrupt_record();
      return;
    }
    size_ = std::max(size_, c->file_offset + c->length);
  }
}

// Takes segments in order of their offset and accepts one only if it starts where an accepted one
// ended. With a stored length of 100 and segments 0-60, 0-60 and 60-100, the first adds end 60,
// the second is skipped as nothing new, and the third adds 100. Had the first been damaged, the
// second would have supplied 0-60.
Result<ContentCache::Frame> RecoveredFileReader::gather(const FileChunk& chunk) {
  ContentCache::Frame frame{
      chunk.frame_id, chunk.checksum, chunk.plain_length, chunk.stored_length, chunk.codec, {}, {}};
  page_api::ZeroizingBuffer stored(static_cast<size_t>(chunk.stored_length));
  std::vector<const SegmentLocation*> locations;
  locations.reserve(chunk.segments.size());
  for (const SegmentLocation& l : chunk.segments)
    locations.push_back(&l);
  // One pass is enough because of this order: whatever ends at an offset starts below it and has
  // been tried already.
  model::stable_sort_by(locations, [](const SegmentLocation* a, const SegmentLocation* b) {
    return a->offset_in_frame < b->offset_in_frame;
  });
  // Any set of segments that covers the stored frame from its start to its end will do: a
  // damaged copy of a segment is passed over for another copy of it.
  Reached reached;
  bool have_slices = false;
  for (const SegmentLocation* l : locations) {
    if (!reached.has(l->offset_in_frame) ||
        !range_within(l->offset_in_frame, l->length, chunk.stored_length)) {
      continue;
    }
    const uint64_t end = l->offset_in_frame + l->length;
    if (reached.has(end)) continue;  // nothing new
    auto page = cache_.page(scanner_, key_, l->page_offset);
    if (!page) {
      // An error that read_failed accepts ends the whole gather; after any other page error the
      // next copy is tried.
      if (read_failed(page.error())) return std::unexpected(std::move(page.error()));
      continue;
    }
    const auto& objects = (*page)->objects;
    const auto object = std::find_if(objects.begin(), objects.end(),
                                     [&](const PageObject& o) { return o.id == l->object_id; });
    if (object == objects.end() || object->payload.plain_bytes() == nullptr) continue;
    auto view = file_format::decode_compression_frame_segment_payload_view(
        object->payload.plain_bytes()->span());
    if (!view) continue;
    if (!engine::copy_checked_segment(*view, chunk, *l, size_, stored.span())) continue;
    if (view->manifest && !have_slices) {
      frame.slices = view->manifest->slices;
      have_slices = true;
    }
    // The end is recorded only after the copy succeeded, so a segment refused above leaves its
    // range open for another copy.
    reached.add(end);
  }
  if (!reached.has(chunk.stored_length)) return corrupt();
  // Segments may come from different copies, so the assembled stored bytes are checked as a whole,
  // before any decoding.
  if (file_format::strong_checksum(stored.span()) != chunk.checksum) return corrupt();
  // Bytes stored without compression already are the content, so the buffer is moved instead of
  // decoded.
  if (chunk.codec == file_format::kFrameCodecStored && chunk.stored_length == chunk.plain_length) {
    frame.bytes = std::move(stored);
    return frame;
  }
  auto decoded =
      file_format::decode_compression_frame(chunk.codec, stored.span(), chunk.plain_length);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  frame.bytes = std::move(*decoded);
  return frame;
}

Result<const ContentCache::Frame*> RecoveredFileReader::frame_of(const FileChunk& chunk) {
  if (const ContentCache::Frame* held = cache_.find_frame(chunk)) {
    // A frame read for another file is this chunk's only when its manifest lists the slice,
    // as the segment that carries the manifest would have been checked on a first read.
    if (!held->slices.empty() && !lists_slice(held->slices, chunk, size_)) return corrupt();
    return held;
  }
  auto gathered = gather(chunk);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  // The pointer is into the cache, so it holds only until a later frame pushes this one out.
  return &cache_.keep_frame(std::move(*gathered));
}

// Gives the next piece in file order, or none at the end. For a size of 100, chunks at 0 with
// length 60 and at 60 with length 40 move done_ to 60 and then 100. The span points into a cached
// frame and must be used before another frame is kept in that cache.
Result<std::optional<std::span<const uint8_t>>> RecoveredFileReader::next() {
  auto fail = [&](Error e) -> Result<std::optional<std::span<const uint8_t>>> {
    failed_ = e;
    return std::unexpected(std::move(e));
  };
  // A failure is final: every later call returns the same error and no chunk is skipped to go on.
  if (failed_) return std::unexpected(*failed_);
  if (next_ == chunks_.size()) {
    // Chunks that run out before the known size mean missing content at the end, not a shorter
    // file.
    if (done_ != size_) return fail(Error::corrupt_record());
    return std::nullopt;
  }
  const FileChunk& chunk = *chunks_[next_++];
  // The lengths are checked first because gather allocates a buffer of stored_length bytes.
  if (auto ok =
          file_format::validate_compression_frame_lengths(chunk.plain_length, chunk.stored_length);
      !ok) {
    return fail(std::move(ok.error()));
  }
  // A gap or an overlap is no content.
  if (chunk.file_offset != done_) return fail(Error::corrupt_record());
  auto frame = frame_of(chunk);
  if (!frame) return fail(std::move(frame.error()));
  const page_api::ZeroizingBuffer& bytes = (*frame)->bytes;
  // The slice must lie within the decoded frame and within what is left of the file. This check
  // keeps done_ at or below size_, so the subtraction cannot wrap.
  if (!range_within(chunk.offset_in_frame, chunk.length, bytes.size()) ||
      chunk.length > size_ - done_) {
    return fail(Error::corrupt_record());
  }
  done_ += chunk.length;
  return bytes.span().subspan(static_cast<size_t>(chunk.offset_in_frame),
                              static_cast<size_t>(chunk.length));
}

// Reads the file to its end and discards the pieces; success means that next() accepted each chunk
// and the total size.
Status verify_file(const file_format::PageScanner& scanner, const file_format::PageKey& key,
                   const toc::TocEntry& entry, ContentCache& cache) {
  RecoveredFileReader reader(scanner, key, entry, cache);
  while (true) {
    auto piece = reader.next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) return {};
  }
}

Result<page_api::ZeroizingBuffer> read_page_file_bytes(const file_format::PageScanner& scanner,
                                                       const file_format::PageKey& key,
                                                       const toc::TocEntry& entry,
                                                       ContentCache& cache) {
  RecoveredFileReader reader(scanner, key, entry, cache);
  page_api::ZeroizingBuffer out;
  // The size is capped at SIZE_MAX so that the cast cannot turn a huge size into a small one where
  // size_t is narrower than 64 bits.
  if (!out.try_reserve(static_cast<size_t>(std::min<uint64_t>(reader.size(), SIZE_MAX)))) {
    return std::unexpected(Error::security_limit("recovered file is too large for memory"));
  }
  while (true) {
    auto piece = reader.next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) return out;
    out.append(**piece);
  }
}

// Cuts pieces to the caller's buffer and keeps the rest in pending_. A piece of 10 bytes read 4 at
// a time gives 4, 4 and 2 if it is the last. Fewer bytes than asked for means the end of the
// content; on an error, bytes already copied by this call are not counted.
Result<size_t> RecoveredFileSource::read(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    if (pending_.empty()) {
      auto piece = reader_.next();
      if (!piece) {
        failure_ = piece.error();
        return std::unexpected(std::move(piece.error()));
      }
      if (!*piece) break;
      pending_ = **piece;
      // Goes round again instead of copying, since a piece may have length 0.
      continue;
    }
    const size_t n = std::min(out.size() - filled, pending_.size());
    std::memcpy(out.data() + filled, pending_.data(), n);
    pending_ = pending_.subspan(n);
    filled += n;
  }
  return filled;
}

Result<model::TarnelPath> recover_symlink_target(const file_format::PageScanner& scanner,
                                                 const toc::TocEntry& entry) {
  // A zero offset or object id is refused before any read is tried.
  if (entry.record_page_offset == 0 || entry.record_object_id == 0) return corrupt();
  auto record = scanner.record_object_at(entry.record_page_offset, entry.record_object_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // The kind is checked before decoding, so another kind of record is not parsed as a link.
  if (record->place.kind != file_format::RecordKind::Symlink) return corrupt();
  auto link = file_format::decode_symlink_payload(record->payload.span());
  if (!link) return std::unexpected(std::move(link.error()));
  // The record names its own link path; a mismatch means it belongs to another entry, whose target
  // must not be returned for this one.
  if (link->link.text() != entry.path.text()) return corrupt();
  return std::move(link->target);
}

}  // namespace tarnel::recovery
