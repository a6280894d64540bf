#pragma once

// Content staged in a handle and written by the next flush or commit: small files waiting for a
// shared frame, and symlinks waiting for their record.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/tarnel_path.h"

namespace tarnel::engine {

// A node of Map holding key and value, made ahead so that inserting it later cannot fail.
template <class Map, class K, class V>
typename Map::node_type make_node(K&& key, V&& value) {
  Map holder;
  holder.emplace(std::forward<K>(key), std::forward<V>(value));
  return holder.extract(holder.begin());
}

// The bytes of one pending small file: a buffer of its own, or a stretch of a block that it
// shares with other pending files and that is wiped when the last of them lets go.
class PendingBytes {
 public:
  explicit PendingBytes(page_api::ZeroizingBuffer owned) noexcept
      : owned_(std::move(owned)), bytes_(owned_.span()) {}
  PendingBytes(std::shared_ptr<const page_api::ZeroizingBuffer> block,
               std::span<const uint8_t> bytes) noexcept
      : block_(std::move(block)), bytes_(bytes) {}
  PendingBytes(const PendingBytes&) = delete;
  PendingBytes& operator=(const PendingBytes&) = delete;

  std::span<const uint8_t> span() const noexcept { return bytes_; }
  const uint8_t* data() const noexcept { return bytes_.data(); }
  size_t size() const noexcept { return bytes_.size(); }

 private:
  page_api::ZeroizingBuffer owned_;
  std::shared_ptr<const page_api::ZeroizingBuffer> block_;
  std::span<const uint8_t> bytes_;
};

// Copies small files' bytes into shared blocks, one after the other. Under bulk import the
// bytes of thousands of files come and go each second: a buffer of their own each would cost
// an allocation and fresh, faulted-in memory per file on the adding thread. A block whose
// files are all gone is kept, wiped, for the files added next, up to a few blocks.
class PendingBlocks {
 public:
  static constexpr size_t kBlockBytes = size_t{2} << 20;
  // Files larger than this get a buffer of their own, so that a block wastes little at its end.
  static constexpr size_t kMaxSharedFile = size_t{1} << 20;
  // Blocks kept for reuse: about what the files pending and in flight under bulk import hold.
  static constexpr size_t kMaxSpareBlocks = 16;

  PendingBlocks() noexcept = default;
  PendingBlocks(PendingBlocks&&) noexcept = default;
  PendingBlocks& operator=(PendingBlocks&&) noexcept = default;
  ~PendingBlocks();

  // A copy of data. The block in use is kept for the next file.
  std::shared_ptr<const PendingBytes> copy(std::span<const uint8_t> data);
  // Lets go of the block in use, so that the next copy starts a block of its own; blocks kept
  // for reuse stay.
  void close_block() noexcept { block_.reset(); }
  // Lets go of the block in use and of the blocks kept; each is freed once no file holds it.
  void release() noexcept;
  // Blocks kept for reuse now.
  size_t spare_blocks() const noexcept;

  struct Spares;  // shared with the blocks, which come back to it from any thread

 private:
  std::shared_ptr<Spares> spares_;  // made with the first block
  // Only this handle's thread appends; the files' holders read only their own stretches.
  std::shared_ptr<page_api::ZeroizingBuffer> block_;
};

// A small file held in memory until the next flush packs it into a shared frame.
struct PendingFileChunk {
  model::TarnelPath path;
  std::shared_ptr<const PendingBytes> data;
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
