#include "tarnel_api/storage/storage_image.h"

#include <algorithm>

namespace tarnel::storage {

static_assert(StorageImage::kScanWindow >= file_format::kMaxImageRead);

Result<StorageImage> StorageImage::open(Storage& store) {
  auto len = store.len();
  if (!len) return std::unexpected(std::move(len.error()));
  return StorageImage(store, *len);
}

Result<std::span<const uint8_t>> StorageImage::read(uint64_t offset, uint64_t len) {
  if (offset > size_ || len > size_ - offset || len > file_format::kMaxImageRead) {
    return std::unexpected(Error::truncated());
  }
  const uint64_t held_end = start_ + window_.size();
  if (offset >= start_ && offset + len <= held_end) {
    return std::span<const uint8_t>(window_).subspan(static_cast<size_t>(offset - start_));
  }
  // Reading on from what is held is a walk, which gets a whole window; a jump elsewhere (a
  // point read) gets only a little more than it asked for.
  const bool walking = !window_.empty() && offset >= start_ && offset <= held_end;
  const uint64_t want = std::max(len, walking ? kScanWindow : kPointRead);
  const uint64_t n = std::min(want, size_ - offset);
  window_.resize(static_cast<size_t>(n));
  if (auto done = store_->read_at_into(offset, window_); !done) {
    window_.clear();
    return std::unexpected(std::move(done.error()));
  }
  start_ = offset;
  return std::span<const uint8_t>(window_);
}

}  // namespace tarnel::storage
