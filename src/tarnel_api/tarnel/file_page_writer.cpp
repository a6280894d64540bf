/*
 * Turns file content into compressed frames and places those frames in file-data pages.
 * Preparation needs no handle: the plaintext is compressed and checksummed, and its stored bytes
 * may start behind free room. Writing gives the frame an id, appends one chunk per slice and packs
 * the stored bytes as segments. A chunk learns where its segments lie only when the flush that
 * writes their page succeeds, so writes and flushes must share one chunk vector. For parallel
 * preparation, an ordered writer keeps frames that arrive early until their turn and lets one
 * thread at a time use the page writer.
 */
#include "tarnel_api/tarnel/file_page_writer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "tarnel_api/file_format/compression_frame.h"
#include "tarnel_api/file_format/object_stream.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/segment_payload.h"

namespace tarnel::engine::files {

namespace {

using file_format::CompressionFrameManifest;
using file_format::CompressionFrameSlice;

// Zeros are appended in runs of this size, so that a huge hole never asks for one huge reserve
// on top of the bytes already held.
constexpr uint64_t kZeroRun = 8192;

// A negative count is clamped to 0, since the cast to the unsigned type would make it enormous.
u128 nanos_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return n < 0 ? 0 : static_cast<u128>(n);
}

// Appends whole runs and then the rest: 20000 zeros go in as 8192, 8192 and 3616. A count of 0
// appends nothing.
template <class Sink>
Status append_zeroes(Sink& sink, uint64_t count) {
  static constexpr uint8_t kZeros[kZeroRun] = {};
  // Grown once for the whole run: growing per piece would copy the buffer for every piece.
  if (count <= std::numeric_limits<size_t>::max() - sink.size()) {
    sink.reserve(sink.size() + static_cast<size_t>(count));
  }
  while (count != 0) {
    const size_t k = static_cast<size_t>(std::min(count, kZeroRun));
    // Chosen at compile time, because the two sink types append through different calls.
    if constexpr (std::is_same_v<Sink, std::vector<uint8_t>>) {
      sink.insert(sink.end(), kZeros, kZeros + k);
    } else {
      sink.append(std::span<const uint8_t>(kZeros, k));
    }
    count -= k;
  }
  return {};
}

// The common end of both ways to prepare a frame. The plaintext is only borrowed, so its owner
// must keep it alive until this returns.
PreparedCompressionFrame frame_from_plaintext(std::span<const uint8_t> plaintext,
                                              std::vector<CompressionFrameSlice> slices,
                                              uint32_t level,
                                              std::chrono::steady_clock::time_point start) {
  // Capped while still unsigned: a level of 4000000000 becomes 22 instead of a negative number
  // after the cast.
  const int32_t zlevel = static_cast<int32_t>(std::min<uint32_t>(level, 22));
  // A frame too large for one segment is cut into several and gets no room: each segment's
  // payload is then a copy.
  const size_t room = plaintext.size() <= kSegmentLimit
                          ? static_cast<size_t>(file_format::first_segment_head_bound(slices))
                          : 0;
  auto encoded = file_format::encode_compression_frame_with_level(plaintext, zlevel, room);
  PreparedCompressionFrame frame;
  // The checksum covers the compressed bytes, not the plaintext. It and the stored length are read
  // through encoded, so they must be taken before encoded.stored is moved away below.
  frame.checksum = file_format::strong_checksum(encoded.stored_bytes());
  frame.plain_length = plaintext.size();
  frame.stored_length = encoded.stored_bytes().size();
  frame.slices = std::move(slices);
  frame.stored = std::move(encoded.stored);
  frame.stored_offset = encoded.offset;
  frame.codec = encoded.codec;
  frame.elapsed_nanos = nanos_since(start);
  return frame;
}

}  // namespace

uint32_t compression_level_for(storage::WorkloadProfile profile) noexcept {
  return profile == storage::WorkloadProfile::BulkImport ? kBulkImportLevel : kInteractiveLevel;
}

// Slices are laid out first, then the plaintext is either used in place or gathered; both ways
// keep the order of the writes, on which the frame offsets rest. Each write's path must be
// non-null, even when its data is empty.
PreparedCompressionFrame prepare_compression_frame(std::span<const CompressionFrameWrite> writes,
                                                   uint32_t level) {
  const auto start = std::chrono::steady_clock::now();
  size_t total = 0;
  for (const auto& w : writes)
    total += w.data.size();
  std::vector<CompressionFrameSlice> slices;
  slices.reserve(writes.size());
  uint64_t at = 0;
  for (const auto& w : writes) {
    // The running sum is the slice's offset in the frame: writes of 100, 0 and 50 bytes get
    // offsets 0, 100 and 100, and the sum ends at 150, the same as total.
    slices.push_back(
        CompressionFrameSlice{*w.path, w.permissions, w.size, w.file_offset, at, w.data.size()});
    at += w.data.size();
  }
  // Writes that follow each other in memory (one write, or the files of one pending block in
  // the order they were added) are their own plaintext: compressed where they lie, without a
  // copy to make and wipe.
  const uint8_t* first = nullptr;
  const uint8_t* end = nullptr;
  bool adjacent = true;
  for (const auto& w : writes) {
    // An empty write adds no bytes and its pointer may be null or lie anywhere, so it must not
    // break the adjacency of its neighbours.
    if (w.data.empty()) continue;
    if (first == nullptr) {
      first = w.data.data();
    } else if (w.data.data() != end) {
      adjacent = false;
      break;
    }
    // The next non-empty write has to start exactly here: 100 bytes at address 1000 call for a
    // successor at 1100.
    end = w.data.data() + w.data.size();
  }
  // With no data at all, adjacent is still true and first is null, which gives an empty plaintext.
  if (adjacent) {
    const std::span<const uint8_t> plaintext =
        first == nullptr ? std::span<const uint8_t>() : std::span(first, total);
    return frame_from_plaintext(plaintext, std::move(slices), level, start);
  }
  // The writes are gathered into one buffer per thread, kept (wiped after every frame) so that
  // its memory is not faulted in anew for each frame a worker compresses.
  thread_local page_api::ZeroizingBuffer gathered;
  gathered.reserve(total);
  for (const auto& w : writes)
    gathered.append(w.data);
  // The destructor runs after the returned frame is built, so compression can still read the
  // buffer, and it also runs when compression throws.
  struct Wipe {
    page_api::ZeroizingBuffer& buffer;
    ~Wipe() { buffer.clear(); }
  } wipe{gathered};
  return frame_from_plaintext(gathered.span(), std::move(slices), level, start);
}

// The caller supplies start, so the elapsed time can include work done before this call.
PreparedCompressionFrame prepare_compression_frame_payload(
    page_api::ZeroizingBuffer plaintext, std::vector<CompressionFrameSlice> slices, uint32_t level,
    std::chrono::steady_clock::time_point start) {
  // The plaintext is wiped as soon as its compressed form exists.
  const page_api::ZeroizingBuffer owned = std::move(plaintext);
  return frame_from_plaintext(owned.span(), std::move(slices), level, start);
}

Status write_zeroes(std::vector<uint8_t>& sink, uint64_t count) {
  return append_zeroes(sink, count);
}

// Compares with the maximum minus b, which cannot wrap as a + b could: for a one below the maximum
// and b = 5 the result is the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// A whole file's slice length equals its size, hence the doubled term, and its file offset is 0,
// which takes the single byte.
uint64_t manifest_slice_bound(const TarnelPath& path, uint32_t permissions, uint64_t size,
                              uint64_t frame_offset) noexcept {
  using file_format::varint_len;
  const uint64_t path_len = path.text().size();
  return varint_len(path_len) + path_len + varint_len(permissions) + 2 * varint_len(size) + 1 +
         varint_len(frame_offset);
}

Status write_zeroes(page_api::ZeroizingBuffer& sink, uint64_t count) {
  return append_zeroes(sink, count);
}

namespace {
// Jobs left until the simulated failure, shared by all worker threads; 0 means off.
std::atomic<uint64_t> worker_allocation_countdown{0};
}  // namespace

Error worker_stopped() {
  return Error::io("compression worker stopped unexpectedly");
}

// A failed exchange reloads n, so each job lowers the count exactly once. Set to 3, it lets two
// jobs pass and the third, which takes it from 1 to 0, throws; later jobs see 0 and pass.
void worker_allocation_point() {
  uint64_t n = worker_allocation_countdown.load(std::memory_order_relaxed);
  while (n != 0 && !worker_allocation_countdown.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1) throw std::bad_alloc();
}

void fail_worker_allocation_at(uint64_t n) noexcept {
  worker_allocation_countdown.store(n);
}

std::unexpected<Error> too_large_for_memory(const TarnelPath& path) {
  return std::unexpected(
      Error::security_limit("file content does not fit in memory: " + path.text()));
}

// Chunks are appended before anything is packed, because the segments refer to them by position.
// On an error the chunks already appended stay in the vector.
Result<std::vector<size_t>> FilePageWriter::write_prepared_compression_frame(
    PreparedCompressionFrame frame, std::vector<toc::FileChunk>& chunks) {
  // Taken over so that the stored bytes are wiped when this call ends (or when the page that
  // holds them is dropped), on every path.
  page_api::ZeroizingBuffer stored = std::move(frame.stored);
  // Bounded by the buffer's size, since subspan below must not start past its end.
  const size_t room = std::min(frame.stored_offset, stored.size());
  tarnel_.add_compression_nanos(frame.elapsed_nanos);
  CompressionFrameManifest manifest;
  manifest.frame_id = tarnel_.next_page_sequence();
  manifest.codec = frame.codec;
  manifest.plain_length = frame.plain_length;
  manifest.stored_length = frame.stored_length;
  manifest.checksum = frame.checksum;
  manifest.slices = std::move(frame.slices);

  // Indices rather than pointers, because chunks may reallocate as it grows. Three slices added to
  // five existing chunks give 5, 6 and 7.
  std::vector<size_t> positions;
  positions.reserve(manifest.slices.size());
  for (const auto& s : manifest.slices) {
    positions.push_back(chunks.size());
    chunks.push_back(toc::FileChunk{s.path,
                                    s.file_offset,
                                    s.length,
                                    s.frame_offset,
                                    manifest.frame_id,
                                    manifest.codec,
                                    manifest.plain_length,
                                    manifest.stored_length,
                                    manifest.checksum,
                                    {}});
  }
  const std::span<const uint8_t> bytes = stored.span().subspan(room);
  if (room != 0 && bytes.size() <= kSegmentLimit) {
    // One segment: its head goes into the room in front of the stored bytes, and the buffer
    // becomes the payload.
    auto head = file_format::encode_compression_frame_first_segment_head(manifest, bytes.size());
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->size() <= room) {
      const uint64_t object_id = tarnel_.next_page_sequence();
      // The head is aligned to the end of the room, so that it touches the stored bytes: with 100
      // bytes of room and a head of 80, the payload starts at byte 20.
      const size_t start = room - head->size();
      std::memcpy(stored.data() + start, head->data(), head->size());
      const uint64_t length = bytes.size();
      auto added = add_segment_object(
          file_format::PagePayload(file_format::PlainBytes(std::move(stored), start)), object_id, 0,
          length, positions, chunks);
      if (!added) return std::unexpected(std::move(added.error()));
      return positions;
    }
    // Not reached while the bound holds; the copy below serves all the same.
  }
  // The body runs at least once, so an empty frame still gets one segment. A frame of 20000000
  // stored bytes is cut into 8318976, 8318976 and 3362048.
  uint64_t offset = 0;
  do {
    const uint64_t n = std::min<uint64_t>(kSegmentLimit, bytes.size() - offset);
    auto added =
        add_segment(manifest, offset, positions,
                    bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(n)), chunks);
    if (!added) return std::unexpected(std::move(added.error()));
    offset += n;
  } while (offset < bytes.size());
  return positions;
}

// Every segment carries the positions of all the frame's chunks, so each chunk ends up listing all
// segments of its frame.
Status FilePageWriter::add_segment(const CompressionFrameManifest& frame, uint64_t segment_offset,
                                   std::span<const size_t> chunk_indices,
                                   std::span<const uint8_t> bytes,
                                   std::vector<toc::FileChunk>& chunks) {
  const uint64_t object_id = tarnel_.next_page_sequence();
  auto payload =
      file_format::encode_compression_frame_segment_payload(frame, segment_offset, bytes);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return add_segment_object(file_format::PagePayload(std::move(*payload)), object_id,
                            segment_offset, bytes.size(), chunk_indices, chunks);
}

Status FilePageWriter::add_segment_object(file_format::PagePayload payload, uint64_t object_id,
                                          uint64_t segment_offset, uint64_t length,
                                          std::span<const size_t> chunk_indices,
                                          std::vector<toc::FileChunk>& chunks) {
  PageObject object{std::move(payload), object_id, kFileDataObjectKind};
  auto n = file_format::encoded_object_len(object);
  if (!n) return std::unexpected(std::move(n.error()));
  // The positions are copied, as the segment waits in the packer after the caller's span is gone.
  PendingSegment value{{chunk_indices.begin(), chunk_indices.end()}, segment_offset, length};

  auto fits = packer_.fits_encoded_len(*n);
  if (!fits) return std::unexpected(std::move(fits.error()));
  // fits_encoded_len has ruled out an overflowing sum.
  if (!packer_.empty() && (!*fits || packer_.stream_length() + *n > page_target_)) {
    // With a target of 65536 and 60000 bytes packed, an object of 7000 closes the page first. An
    // object above the target is still accepted into an empty packer, where only the page limit
    // counts.
    if (auto r = flush(chunks); !r) return r;
    fits = packer_.fits_encoded_len(*n);
    if (!fits) return std::unexpected(std::move(fits.error()));
  }
  if (!*fits) return std::unexpected(Error::security_limit("file segment does not fit in a page"));
  return packer_.push_encoded(std::move(object), std::move(value), *n);
}

// Chunks get their locations last, once the page has been written, so a failed write leaves no
// chunk pointing at it.
Status FilePageWriter::flush(std::vector<toc::FileChunk>& chunks) {
  if (packer_.empty()) return {};
  const auto start = std::chrono::steady_clock::now();
  auto packed = packer_.take();
  std::vector<PageObject> objects;
  objects.reserve(packed.size());
  for (auto& p : packed)
    objects.push_back(std::move(p.object));
  auto size = file_format::page_size_for_encoded_objects(objects);
  if (!size) return std::unexpected(std::move(size.error()));
  auto offset = tarnel_.allocate_page_offset(*size);
  if (!offset) return std::unexpected(std::move(offset.error()));
  // Ids are saved before the objects are moved into the page write; ids[i] keeps matching
  // packed[i].
  std::vector<uint64_t> ids;
  ids.reserve(objects.size());
  for (const auto& o : objects)
    ids.push_back(o.id);

  const bool bulk = tarnel_.workload_profile() == storage::WorkloadProfile::BulkImport;
  const uint64_t sequence = tarnel_.commit_state().page_sequence;
  if (auto r =
          tarnel_.write_decoded_page_at_with_policy(*offset, sequence, std::move(objects), bulk);
      !r) {
    return r;
  }
  // Recorded before the cache flush below, so that a caller undoing a failure there still finds
  // this page.
  pages_.push_back({*offset, *size});
  if (bulk && hold_pages_) {
    holding_ = true;
  } else if (bulk) {
    // Written and dropped from the cache at once, so that a long import keeps memory flat.
    if (auto r = tarnel_.flush_discardable_pages(); !r) return r;
  }
  for (size_t i = 0; i < packed.size(); ++i) {
    const PendingSegment& seg = packed[i].extra;
    for (size_t index : seg.chunk_indices) {
      if (index >= chunks.size()) continue;
      // Segments are packed in frame order, so a chunk's locations are appended with rising
      // offsets in the frame.
      chunks[index].segments.push_back(
          toc::SegmentLocation{*offset, *size, ids[i], seg.offset_in_frame, seg.length});
    }
  }
  tarnel_.add_page_write_nanos(nanos_since(start));
  return {};
}

// Segments still in the packer are not covered: flush has to stage them first.
Status FilePageWriter::write_held_pages() {
  if (!holding_) return {};
  const auto start = std::chrono::steady_clock::now();
  // Written and dropped from the cache together: one flush's pages, in offset order.
  if (auto r = tarnel_.flush_discardable_pages(); !r) return r;
  // Cleared only after success, so that after a failure the pages still count as held.
  holding_ = false;
  tarnel_.add_page_write_nanos(nanos_since(start));
  return {};
}

// The writing_ flag makes one thread the writer. With frames 1 and 2 waiting, the delivery of
// frame 0 writes all three, while threads that deliver meanwhile leave their frame in the map and
// return.
void OrderedFrameWriter::deliver(uint64_t sequence, PreparedCompressionFrame frame) {
  std::unique_lock lock(mutex_);
  if (!status_) return;
  bool writing_here = false;
  try {
    ready_.emplace(sequence, std::move(frame));
    if (writing_) return;  // the writing thread takes it when its turn comes
    writing_ = writing_here = true;
    for (auto it = ready_.find(next_); it != ready_.end(); it = ready_.find(next_)) {
      auto next = std::move(it->second);
      ready_.erase(it);
      // Others can deliver or fail during the write, while writing_ keeps them away from the page
      // writer and the chunks. If one fails the writer, the map is emptied and the loop ends at
      // its next lookup.
      lock.unlock();
      auto written = writer_.write_prepared_compression_frame(std::move(next), chunks_);
      lock.lock();
      if (!written) {
        status_ = std::unexpected(std::move(written.error()));
        ready_.clear();
        break;
      }
      positions_.push_back(std::move(*written));
      ++next_;
      written_cv_.notify_all();
    }
  } catch (const std::exception&) {
    // The exception may come from the map, with the lock held, or from the write, without it.
    if (!lock.owns_lock()) lock.lock();
    if (status_) status_ = std::unexpected(worker_stopped());
    ready_.clear();
  }
  // Only the thread that took the writing role gives it back: one whose insertion threw must not
  // release it under another that is still writing.
  if (writing_here) writing_ = false;
  written_cv_.notify_all();
}

void OrderedFrameWriter::fail(Error error) {
  std::lock_guard lock(mutex_);
  if (status_) status_ = std::unexpected(std::move(error));
  ready_.clear();
  written_cv_.notify_all();
}

// The count starts from sequence 0: waiting for 3 returns once frames 0, 1 and 2 are written. A
// failure also ends the wait, so the caller has to look at the status afterwards.
void OrderedFrameWriter::wait_written(uint64_t count) {
  std::unique_lock lock(mutex_);
  // A frame counts once its write has returned: the writer is free for the caller then.
  written_cv_.wait(lock, [&] { return !status_ || next_ >= count; });
}

bool OrderedFrameWriter::failed() const {
  std::lock_guard lock(mutex_);
  return !status_;
}

Status OrderedFrameWriter::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Entry i belongs to the frame with sequence i. The list is moved out, so take it once, after the
// last write.
std::vector<std::vector<size_t>> OrderedFrameWriter::take_positions() {
  std::lock_guard lock(mutex_);
  return std::move(positions_);
}

}  // namespace tarnel::engine::files
