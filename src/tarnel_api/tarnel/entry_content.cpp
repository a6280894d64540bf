// The chunks of a file entry in file order.
#include "tarnel_api/tarnel/entry_content.h"

#include "tarnel_api/model/stable_order.h"

namespace tarnel::engine {

std::vector<const toc::FileChunk*> chunks_by_offset(const toc::TocEntry& entry) {
  std::vector<const toc::FileChunk*> chunks;
  chunks.reserve(entry.chunks.size());
  for (const auto& chunk : entry.chunks)
    chunks.push_back(&chunk);
  model::stable_sort_by(chunks, [](const toc::FileChunk* a, const toc::FileChunk* b) {
    return a->file_offset < b->file_offset;
  });
  return chunks;
}

}  // namespace tarnel::engine
