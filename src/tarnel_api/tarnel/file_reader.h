#pragma once

// Reading stored file content outside the handle's own readers.

#include <cstdint>
#include <span>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/segment_payload.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

class TarnelCore;

// Checks one segment of a chunk's frame against the chunk and the location that names it (a
// manifest it carries must list the chunk's slice, for a file of file_size bytes) and copies
// its data into stored, the frame's stored bytes, at its offset. CorruptRecord on any
// mismatch, and stored is then untouched.
[[nodiscard]] Status copy_checked_segment(const file_format::DecodedFileChunkView& view,
                                          const toc::FileChunk& chunk,
                                          const toc::SegmentLocation& location, uint64_t file_size,
                                          std::span<uint8_t> stored);

// For a chunk that is its whole frame (a piece of a large file): the frame's stored bytes,
// checked like TarnelCore::read_file_chunk_compression_frame checks them. Decoding them with
// file_format::decode_compression_frame_into touches no state, so it may run on any thread.
[[nodiscard]] Result<page_api::ZeroizingBuffer> read_whole_frame_stored(
    const TarnelCore& tarnel, uint64_t file_size, const toc::FileChunk& chunk);

}  // namespace tarnel::engine
