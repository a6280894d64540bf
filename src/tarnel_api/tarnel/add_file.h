#pragma once

// Adding file content to a handle: small content waits as a pending file for a shared frame,
// larger content is cut into 2 MiB pieces, each framed and staged at once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/tarnel/byte_source.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

class TarnelCore;

// The content a large-file writer staged.
struct WrittenFileData {
  uint64_t size = 0;
  std::vector<toc::FileChunk> chunks;  // in file-offset order, segments filled in
};

// Adds files to one handle. Nothing is durable before the next commit; a refusal changes
// nothing.
class FileAdder {
 public:
  explicit FileAdder(TarnelCore& t) noexcept : t_(t) {}

  // Both ways of adding a file: owned, when given, holds data and may be taken over.
  [[nodiscard]] Status add(const model::TarnelPath& path, std::span<const uint8_t> data,
                           page_api::ZeroizingBuffer* owned, uint32_t permissions, bool replace);
  // Reads the source to its end and writes one frame per 2 MiB piece, on this thread or with
  // jobs compression workers; both give the same chunks, ids and pages.
  [[nodiscard]] Result<WrittenFileData> write_sequential(const model::TarnelPath& path,
                                                         ByteSource& source, uint32_t permissions);
  [[nodiscard]] Result<WrittenFileData> write_parallel(const model::TarnelPath& path,
                                                       ByteSource& source, uint32_t permissions,
                                                       size_t jobs);
  // Adds a new file (nothing may be at path) of size bytes read from source: small content
  // waits for a shared frame, larger content is framed in pieces at once, whatever memory the
  // whole file would take. A small file whose source gives another length fails with Io
  // carrying mismatch. A failure adds nothing.
  [[nodiscard]] Status add_from_source(const model::TarnelPath& path, uint64_t size,
                                       uint32_t permissions, ByteSource& source,
                                       std::string_view mismatch);

 private:
  // Puts back what a failed add changed.
  class Undo;

  TarnelCore& t_;
};

}  // namespace tarnel::engine
