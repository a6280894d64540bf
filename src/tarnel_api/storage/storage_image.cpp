#include "tarnel_api/storage/storage_image.h"

#include <algorithm>

namespace tarnel::storage {

static_assert(StorageImage::kScanWindow >= file_format::kMaxImageRead);

Result<StorageImage> StorageImage::open(Storage& store) {
  auto len = store.len();
  if (!len) return std::unexpected(std::move(len.error()));
  return StorageImage(store, *len);
}

Result<std::span<const uint8_t>> StorageImage::read(uint64_t offset, uint64_t len,
                                                    Pattern pattern) {
  if (offset > size_ || len > size_ - offset || len > file_format::kMaxImageRead) {
    return std::unexpected(Error::truncated());
  }
  const uint64_t held_end = start_ + held_;
  if (offset >= start_ && offset + len <= held_end) {
    return std::span<const uint8_t>(window_.get() + (offset - start_), held_end - offset);
  }
  const uint64_t want = std::max(len, pattern == Pattern::Walk ? kScanWindow : kPointRead);
  const uint64_t n = std::min(want, size_ - offset);
  if (n > capacity_) {
    window_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
    capacity_ = n;
  }
  held_ = 0;
  if (auto done = store_->read_at_into(offset, {window_.get(), static_cast<size_t>(n)}); !done) {
    return std::unexpected(std::move(done.error()));
  }
  start_ = offset;
  held_ = n;
  return std::span<const uint8_t>(window_.get(), static_cast<size_t>(n));
}

}  // namespace tarnel::storage
