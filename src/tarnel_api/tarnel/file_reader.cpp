// Reading stored file content: one chunk at a time from its frame's segments, checked against
// the chunk, and whole files assembled from their chunks. Decoded frames may be kept for later
// chunks of the same frame when the handle's workload reads much.
#include "tarnel_api/tarnel/file_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnel_api/file_format/compression_frame.h"
#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/segment_payload.h"
#include "tarnel_api/tarnel/entry_content.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

namespace {

using file_format::CompressionFrameSlice;
using page_api::ZeroizingBuffer;
using toc::FileChunk;

// True when [offset, offset + length) lies inside [0, limit), without overflow.
bool range_within(uint64_t offset, uint64_t length, uint64_t limit) noexcept {
  return offset <= limit && length <= limit - offset;
}

std::unexpected<Error> corrupt() {
  return std::unexpected(Error::corrupt_record());
}

// A slice recorded with size 0 (a piece of a large file) fits an owner of any size.
bool slice_matches_size(const CompressionFrameSlice& slice, uint64_t file_size) noexcept {
  return slice.file_size == 0 || slice.file_size == file_size;
}

bool slice_is_chunks(const CompressionFrameSlice& slice, const FileChunk& chunk,
                     uint64_t file_size) noexcept {
  return slice.file_offset == chunk.file_offset && slice.frame_offset == chunk.offset_in_frame &&
         slice.length == chunk.length && slice.path.text() == chunk.owner_path.text() &&
         slice_matches_size(slice, file_size);
}

// A slice that records the chunk. Which one, when several do, makes no difference: the chunk's
// bytes are its range of the frame. The files of a frame are mostly read in the order its
// slices were written, so the slice after the last one found is tried first.
const CompressionFrameSlice* cached_slice_for(const CachedCompressionFrame& frame,
                                              const FileChunk& chunk, uint64_t file_size) {
  const size_t n = frame.slices.size();
  if (const size_t hint = frame.next_slice;
      hint < n && slice_is_chunks(frame.slices[hint], chunk, file_size)) {
    frame.next_slice = hint + 1;
    return &frame.slices[hint];
  }
  for (size_t i = 0; i < n; ++i) {
    if (slice_is_chunks(frame.slices[i], chunk, file_size)) {
      frame.next_slice = i + 1;
      return &frame.slices[i];
    }
  }
  return nullptr;
}

bool cached_frame_matches(const CachedCompressionFrame& frame, const FileChunk& chunk) noexcept {
  return frame.codec == chunk.codec && frame.plain_length == chunk.plain_length &&
         frame.stored_length == chunk.stored_length && frame.checksum == chunk.checksum;
}

// Copies one segment's data into the frame's stored bytes after checking it against the chunk;
// the first manifest met gives the frame's slices.
Status take_segment(std::span<const uint8_t> payload, const FileChunk& chunk,
                    const toc::SegmentLocation& location, uint64_t file_size,
                    std::span<uint8_t> stored, bool& have_slices,
                    std::vector<CompressionFrameSlice>& slices) {
  auto view = file_format::decode_compression_frame_segment_payload_view(payload);
  if (!view) return std::unexpected(std::move(view.error()));
  if (view->manifest && !have_slices) {
    slices = view->manifest->slices;
    have_slices = true;
  }
  return copy_checked_segment(*view, chunk, location, file_size, stored);
}

// Gathers the frame's stored bytes into stored (zero-filled, of the chunk's stored length) and
// checks them against the chunk's checksum.
Status gather_stored_frame(const TarnelCore& tarnel, uint64_t file_size, const FileChunk& chunk,
                           std::span<uint8_t> stored, std::vector<CompressionFrameSlice>& slices) {
  bool have_slices = false;
  // A file past the small-file limit was framed in pieces of its own, read front to back and
  // seldom again: its pages take no more than one page of the cache's budget.
  const bool streamed = file_size > files::kSmallFileLimit;
  for (const auto& location : chunk.segments) {
    auto shared = streamed ? tarnel.read_page_streamed(location.page_offset)
                           : tarnel.read_page_shared(location.page_offset);
    if (!shared) return std::unexpected(std::move(shared.error()));
    const DecodedPage& page = **shared;
    const auto object =
        std::find_if(page.objects.begin(), page.objects.end(),
                     [&](const PageObject& o) { return o.id == location.object_id; });
    if (object == page.objects.end()) return corrupt();
    auto taken = object->with_payload([&](std::span<const uint8_t> payload) {
      return take_segment(payload, chunk, location, file_size, stored, have_slices, slices);
    });
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return std::unexpected(std::move(taken->error()));
  }
  // Bytes no segment covered are still zero; the checksum decides whether they belong.
  if (file_format::strong_checksum(stored) != chunk.checksum) return corrupt();
  return {};
}

}  // namespace

Status copy_checked_segment(const file_format::DecodedFileChunkView& view, const FileChunk& chunk,
                            const toc::SegmentLocation& location, uint64_t file_size,
                            std::span<uint8_t> stored) {
  if (view.manifest) {
    const CompressionFrameSlice* slice = view.manifest->slice_for(
        chunk.owner_path, chunk.file_offset, chunk.offset_in_frame, chunk.length);
    if (slice == nullptr || !slice_matches_size(*slice, file_size)) return corrupt();
  }
  if (view.frame_id != chunk.frame_id || view.plain_length != chunk.plain_length ||
      view.stored_length != chunk.stored_length || view.codec != chunk.codec ||
      view.checksum != chunk.checksum) {
    return corrupt();
  }
  if (view.segment_offset != location.offset_in_frame || view.data.size() != location.length ||
      !range_within(view.segment_offset, view.data.size(), stored.size())) {
    return corrupt();
  }
  if (!view.data.empty()) {
    std::memcpy(stored.data() + view.segment_offset, view.data.data(), view.data.size());
  }
  return {};
}

Result<ZeroizingBuffer> TarnelCore::read_file_chunk_compression_frame(
    uint64_t file_size, const FileChunk& chunk) const {
  ZeroizingBuffer out;
  if (auto ok = append_file_chunk(file_size, chunk, out); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return out;
}

Result<std::optional<std::span<const uint8_t>>> TarnelCore::cached_file_chunk(
    uint64_t file_size, const FileChunk& chunk) const {
  const CachedCompressionFrame* cached = frame_cache_.find(chunk.frame_id);
  if (cached == nullptr) return std::nullopt;
  const CachedCompressionFrame& frame = *cached;
  // A disagreeing entry is an error, not a miss: the chunk and the frame it names differ.
  if (!cached_frame_matches(frame, chunk) || cached_slice_for(frame, chunk, file_size) == nullptr ||
      !range_within(chunk.offset_in_frame, chunk.length, frame.bytes.size())) {
    return corrupt();
  }
  return frame.bytes.span().subspan(static_cast<size_t>(chunk.offset_in_frame),
                                    static_cast<size_t>(chunk.length));
}

Status TarnelCore::append_file_chunk(uint64_t file_size, const FileChunk& chunk,
                                     ZeroizingBuffer& out) const {
  auto cached = cached_file_chunk(file_size, chunk);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (*cached) {
    out.append(**cached);
    return {};
  }

  // Checked before any page is read or a buffer is sized from the chunk's lengths.
  if (auto ok =
          file_format::validate_compression_frame_lengths(chunk.plain_length, chunk.stored_length);
      !ok) {
    return ok;
  }
  const auto offset = static_cast<size_t>(chunk.offset_in_frame);
  const auto length = static_cast<size_t>(chunk.length);
  // A chunk that is its whole frame (a piece of a large file) goes straight into the output
  // when the frame would not be cached anyway: no buffer of its own, no copy. An empty chunk
  // spans an empty frame too, and that may be shared by thousands of empty files, which then
  // read it from the cache instead of once each.
  const bool whole_frame_uncached = !profile_caches_frames(workload_profile_) &&
                                    chunk.offset_in_frame == 0 && chunk.length != 0 &&
                                    chunk.length == chunk.plain_length;
  std::vector<CompressionFrameSlice> slices;
  if (whole_frame_uncached && chunk.codec == file_format::kFrameCodecStored &&
      chunk.stored_length == chunk.length) {
    const size_t start = out.size();
    out.resize(start + length);
    if (auto ok =
            gather_stored_frame(*this, file_size, chunk, out.span().subspan(start, length), slices);
        !ok) {
      out.resize(start);
      return ok;
    }
    return {};
  }

  ZeroizingBuffer stored(static_cast<size_t>(chunk.stored_length));
  if (auto ok = gather_stored_frame(*this, file_size, chunk, stored.span(), slices); !ok) return ok;
  if (!range_within(chunk.offset_in_frame, chunk.length, chunk.plain_length)) return corrupt();

  if (chunk.codec == file_format::kFrameCodecStored) {
    if (!range_within(chunk.offset_in_frame, chunk.length, chunk.stored_length)) return corrupt();
    out.append(stored.span().subspan(offset, length));
    cache_decoded_compression_frame_owned(chunk, std::move(slices), std::move(stored));
    return {};
  }

  if (whole_frame_uncached) {
    const size_t start = out.size();
    out.resize(start + length);
    if (auto ok = file_format::decode_compression_frame_into(chunk.codec, stored.span(),
                                                             out.span().subspan(start, length));
        !ok) {
      out.resize(start);
      return ok;
    }
    return {};
  }

  auto decoded =
      file_format::decode_compression_frame(chunk.codec, stored.span(), chunk.plain_length);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  out.append(decoded->span().subspan(offset, length));
  // The decoded buffer is ours already: handing it over saves the copy the borrowed offer makes.
  cache_decoded_compression_frame_owned(chunk, std::move(slices), std::move(*decoded));
  return {};
}

Result<ZeroizingBuffer> read_whole_frame_stored(const TarnelCore& tarnel, uint64_t file_size,
                                                const FileChunk& chunk) {
  if (chunk.offset_in_frame != 0 || chunk.length != chunk.plain_length) return corrupt();
  if (auto ok =
          file_format::validate_compression_frame_lengths(chunk.plain_length, chunk.stored_length);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Zero-filled: bytes no segment covers are left for the checksum to judge.
  ZeroizingBuffer stored(static_cast<size_t>(chunk.stored_length));
  std::vector<CompressionFrameSlice> slices;
  if (auto ok = gather_stored_frame(tarnel, file_size, chunk, stored.span(), slices); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return stored;
}

Result<ZeroizingBuffer> TarnelCore::get_file(const TarnelPath& path) const {
  if (auto checked = path.as_file_path(); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto it = ns_.entries.find(path);
  if (it == ns_.entries.end() || it->second.tombstone ||
      it->second.kind != toc::TocEntryKind::File) {
    return std::unexpected(Error::not_found(path.text()));
  }
  if (const auto pending = pending_.small_files.find(path); pending != pending_.small_files.end()) {
    if (!pending->second.data) return ZeroizingBuffer();
    return ZeroizingBuffer(pending->second.data->span());
  }
  const TocEntry& entry = it->second;
  const uint64_t size = entry.size;
  // The output reaches the entry's size on every successful path: sized once, growing never
  // copies and wipes a large buffer.
  ZeroizingBuffer out;
  if (!out.try_reserve(static_cast<size_t>(size))) return files::too_large_for_memory(path);
  auto walked = walk_entry_content(
      size, chunks_by_offset(entry),
      [&](uint64_t, uint64_t length) { return files::write_zeroes(out, length); },
      [&](const FileChunk& chunk) { return append_file_chunk(size, chunk, out); });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

}  // namespace tarnel::engine
