#pragma once

// Content staged in a handle and written by the next flush or commit: small files waiting for a
// shared frame, and symlinks waiting for their record.

#include <cstdint>
#include <map>
#include <memory>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/tarnel_path.h"

namespace tarnel::engine {

// A small file held in memory until the next flush packs it into a shared frame.
struct PendingFileChunk {
  model::TarnelPath path;
  std::shared_ptr<const page_api::ZeroizingBuffer> data;
  uint64_t size = 0;
  uint32_t permissions = 0;
};

// Content waiting for the next flush or commit.
struct PendingContent {
  std::map<model::TarnelPath, PendingFileChunk> small_files;
  uint64_t small_file_bytes = 0;
  std::map<model::TarnelPath, model::TarnelPath> symlinks;
  bool small_files_need_repack = false;
  // Content of large files written since the last commit: the repack that follows them may
  // move as much of the committed small files (at least its own floor).
  uint64_t large_file_bytes = 0;
};

// Pending small files being compressed beside the handle's thread (bulk import only), and the
// worker threads that compress them.
struct BackgroundFlushes;
struct BackgroundFlushesDeleter {
  void operator()(BackgroundFlushes* flushes) const noexcept;
};

}  // namespace tarnel::engine
