#pragma once

// Packing a handle's pending small files into shared compression frames: at once, or under
// bulk import on background workers while the caller goes on adding files.

#include <cstddef>
#include <span>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

class TarnelCore;

namespace files {
struct CompressionFrameWrite;
}  // namespace files

// Packs the pending small files of one handle; the background compressions it starts are
// kept in the handle and outlive the packer.
class SmallFilePacker {
 public:
  explicit SmallFilePacker(TarnelCore& t) noexcept : t_(t) {}

  // Packs every pending small file into shared frames; nothing pending changes nothing.
  [[nodiscard]] Status flush();
  // Under bulk import with workers: hands the pending small files not in flight yet to a new
  // background compression (writing the oldest one first when two are in flight), so that the
  // caller can go on adding files while they compress. The files stay pending (and readable)
  // until their frames are written; a file replaced or re-moded meanwhile keeps its batch from
  // being written.
  [[nodiscard]] Status flush_in_background();

 private:
  // Writes the frames of every background compression whose files are still pending
  // unchanged, oldest first; waits for each. Nothing in flight changes nothing.
  [[nodiscard]] Status finish_background();
  [[nodiscard]] Status finish_oldest_background();
  // Hands the pending files not in flight yet to the background workers; false when it could
  // not (no workers), the files then staying pending.
  bool start_background();
  // Gives each written file its chunk (positions[b][w] in chunks for file w of batch b).
  void attach_flushed(std::span<const std::vector<files::CompressionFrameWrite>> batches,
                      std::span<const std::vector<size_t>> positions,
                      std::span<const toc::FileChunk> chunks);

  TarnelCore& t_;
};

}  // namespace tarnel::engine
