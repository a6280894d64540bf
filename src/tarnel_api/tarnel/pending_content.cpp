#include "tarnel_api/tarnel/pending_content.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tarnel::engine {

struct PendingBlocks::Spares {
  std::mutex mutex;
  std::vector<page_api::ZeroizingBuffer> blocks;  // wiped, room reserved for kMaxSpareBlocks
  bool keeping = true;                            // false once the handle's blocks are dropped
};

namespace {

// Runs when the last file of a block lets go, on whichever thread that is.
struct ReturnBlock {
  std::shared_ptr<PendingBlocks::Spares> spares;
  void operator()(page_api::ZeroizingBuffer* block) const noexcept {
    block->clear();  // wiped here, whether it is kept or freed
    {
      std::lock_guard lock(spares->mutex);
      // Never beyond the room reserved, so that keeping it cannot fail.
      if (spares->keeping && spares->blocks.size() < PendingBlocks::kMaxSpareBlocks) {
        spares->blocks.push_back(std::move(*block));
      }
    }
    delete block;
  }
};

}  // namespace

PendingBlocks::~PendingBlocks() {
  if (spares_) {
    // Blocks that files in flight still hold are freed when they come back.
    std::lock_guard lock(spares_->mutex);
    spares_->keeping = false;
  }
  release();
}

void PendingBlocks::release() noexcept {
  block_.reset();
  if (!spares_) return;
  // Freed in place: the room reserved stays, so that a block coming back never allocates.
  std::lock_guard lock(spares_->mutex);
  spares_->blocks.clear();
}

size_t PendingBlocks::spare_blocks() const noexcept {
  if (!spares_) return 0;
  std::lock_guard lock(spares_->mutex);
  return spares_->blocks.size();
}

std::shared_ptr<const PendingBytes> PendingBlocks::copy(std::span<const uint8_t> data) {
  if (data.empty() || data.size() > kMaxSharedFile) {
    return std::make_shared<const PendingBytes>(page_api::ZeroizingBuffer(data));
  }
  if (!spares_) {
    auto spares = std::make_shared<Spares>();
    spares->blocks.reserve(kMaxSpareBlocks);
    spares_ = std::move(spares);
  }
  // A block is filled to its nominal size only, whatever the recycler handed out.
  if (!block_ || kBlockBytes - block_->size() < data.size()) {
    auto fresh = std::make_unique<page_api::ZeroizingBuffer>();
    {
      std::lock_guard lock(spares_->mutex);
      if (!spares_->blocks.empty()) {
        *fresh = std::move(spares_->blocks.back());
        spares_->blocks.pop_back();
      }
    }
    fresh->reserve(kBlockBytes);
    block_ = std::shared_ptr<page_api::ZeroizingBuffer>(fresh.release(), ReturnBlock{spares_});
  }
  // Within the capacity, so the block never moves: earlier stretches stay where they are.
  const size_t at = block_->size();
  block_->append(data);
  return std::make_shared<const PendingBytes>(
      block_, std::span<const uint8_t>(block_->data() + at, data.size()));
}

}  // namespace tarnel::engine
