#pragma once

// Reading stored file content outside the handle's own readers.

#include <cstdint>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

class TarnelCore;

// For a chunk that is its whole frame (a piece of a large file): the frame's stored bytes,
// checked like TarnelCore::read_file_chunk_compression_frame checks them. Decoding them with
// file_format::decode_compression_frame_into touches no state, so it may run on any thread.
[[nodiscard]] Result<page_api::ZeroizingBuffer> read_whole_frame_stored(
    const TarnelCore& tarnel, uint64_t file_size, const toc::FileChunk& chunk);

}  // namespace tarnel::engine
