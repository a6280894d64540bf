/*
 * Serves byte ranges of a store from one reusable buffer. A read inside the held bytes is answered
 * without touching the store; any other moves the window to begin at its offset and fetches only
 * what is missing. The returned span can run past len, and the next read may overwrite or free it.
 */
#include "tarnel_api/storage/storage_image.h"

#include <algorithm>
#include <cstring>

namespace tarnel::storage {

static_assert(StorageImage::kScanWindow >= file_format::kMaxImageRead);

Result<StorageImage> StorageImage::open(Storage& store) {
  auto len = store.len();
  if (!len) return std::unexpected(std::move(len.error()));
  return StorageImage(store, *len);
}

Result<std::span<const uint8_t>> StorageImage::read(uint64_t offset, uint64_t len,
                                                    Pattern pattern) {
  // Subtracting rather than adding avoids wraparound, so offset + len below cannot overflow.
  if (offset > size_ || len > size_ - offset || len > file_format::kMaxImageRead) {
    return std::unexpected(Error::truncated());
  }
  const uint64_t held_end = start_ + held_;
  if (offset >= start_ && offset + len <= held_end) {
    return std::span<const uint8_t>(window_.get() + (offset - start_), held_end - offset);
  }
  const uint64_t want = std::max(len, pattern == Pattern::Walk ? kScanWindow : kPointRead);
  // With nothing held, a 10-byte point read 4 KiB before the end fetches 4 KiB, not 256.
  const uint64_t n = std::min(want, size_ - offset);
  // What is held from offset on stays and is not read again: a page whose header a point read
  // brought in, or a walk's last bytes.
  const uint64_t kept = offset >= start_ && offset < held_end ? held_end - offset : 0;
  if (n > capacity_) {
    auto larger = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
    if (kept != 0) std::memcpy(larger.get(), window_.get() + (offset - start_), kept);
    window_ = std::move(larger);
    capacity_ = n;
  } else if (kept != 0) {
    // The two ranges may overlap.
    std::memmove(window_.get(), window_.get() + (offset - start_), kept);
  }
  start_ = offset;
  // Set before the store is read, so that a failure leaves only valid bytes counted as held.
  held_ = kept;
  if (auto done = store_->read_at_into(offset + kept,
                                       {window_.get() + kept, static_cast<size_t>(n - kept)});
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  held_ = n;
  return std::span<const uint8_t>(window_.get(), static_cast<size_t>(n));
}

}  // namespace tarnel::storage
