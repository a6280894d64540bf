#pragma once

// The whole content of a file entry in file order: its chunks, and the gaps between and after
// them, which read as zeros. Reading a file, the repack, streaming and extraction all walk it
// here, so that they agree on which chunk lists are damaged.

#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// The entry's chunks by file offset, equal offsets in stored order; nothing is copied.
std::vector<const toc::FileChunk*> chunks_by_offset(const toc::TocEntry& entry);

// Hands the content of a file of size bytes, whose chunks are order (by file offset), to the
// callbacks in file order: zeros(offset, n) for a gap before a chunk and for the tail after the
// last, chunk(c) for each chunk (empty ones too, so that their frames are still checked), which
// delivers exactly c.length bytes. A chunk starting before the end of the one before it or past
// size fails the walk as corrupt before its gap is handed on, one reaching past size before the
// chunk is.
template <class OnZeros, class OnChunk>
[[nodiscard]] Status walk_entry_content(uint64_t size, std::span<const toc::FileChunk* const> order,
                                        OnZeros&& zeros, OnChunk&& chunk) {
  uint64_t position = 0;
  for (const toc::FileChunk* c : order) {
    if (c->file_offset < position || c->file_offset > size) {
      return std::unexpected(Error::corrupt_record());
    }
    if (c->file_offset > position) {
      if (auto r = zeros(position, c->file_offset - position); !r) return r;
    }
    if (c->length > size - c->file_offset) return std::unexpected(Error::corrupt_record());
    if (auto r = chunk(*c); !r) return r;
    position = c->file_offset + c->length;
  }
  if (position < size) return zeros(position, size - position);
  return {};
}

}  // namespace tarnel::engine
