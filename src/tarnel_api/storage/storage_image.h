#pragma once

// A stored container read as an image by the scans that walk all of it, one window at a time,
// so that scanning a large file holds a window of it and never the whole file.

#include <cstdint>
#include <memory>
#include <span>

#include "tarnel_api/file_format/image_reader.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/storage/storage.h"

namespace tarnel::storage {

class StorageImage final : public file_format::ImageReader {
 public:
  // A walk reads this much at a time; a point read at least this much.
  static constexpr uint64_t kScanWindow = uint64_t{32} << 20;
  static constexpr uint64_t kPointRead = uint64_t{256} << 10;

  // The store as it is now (its length is taken once); store must outlive the reader.
  [[nodiscard]] static Result<StorageImage> open(Storage& store);

  uint64_t size() const noexcept override { return size_; }
  using ImageReader::read;
  // A walk is read a window at a time, a point read a little more than it asks for.
  [[nodiscard]] Result<std::span<const uint8_t>> read(uint64_t offset, uint64_t len,
                                                      Pattern pattern) override;

 private:
  StorageImage(Storage& store, uint64_t size) noexcept : store_(&store), size_(size) {}

  Storage* store_;
  uint64_t size_;
  // The bytes held, held_ of them from start_ on, in a buffer of capacity_ that is never
  // filled before a read. Only page ciphertext and public pages pass through here.
  uint64_t start_ = 0;
  uint64_t held_ = 0;
  uint64_t capacity_ = 0;
  std::unique_ptr<uint8_t[]> window_;
};

}  // namespace tarnel::storage
