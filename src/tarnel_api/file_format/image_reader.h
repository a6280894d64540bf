#pragma once

// The bytes of a container image as a scan reads them: all of it in memory, or pieces read on
// demand from wherever it is stored, so that scanning a large file holds only a window of it.

#include <cstdint>
#include <span>
#include <utility>

#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

class ImageReader {
 public:
  virtual ~ImageReader() = default;

  // The image's length in bytes, fixed for the reader's life.
  virtual uint64_t size() const noexcept = 0;
  // How a read goes on: a walk through the image reads on and on and may be given much more
  // than it asks for at once; a point read of one page wants little more than the page.
  enum class Pattern : uint8_t { Point, Walk };

  // The bytes from offset on: at least len of them (offset + len must lie within size(), and
  // len be at most kMaxImageRead), and as many more as the reader has at hand. The view lasts
  // until the next read.
  [[nodiscard]] virtual Result<std::span<const uint8_t>> read(uint64_t offset, uint64_t len,
                                                              Pattern pattern) = 0;

  // A point read.
  [[nodiscard]] Result<std::span<const uint8_t>> read(uint64_t offset, uint64_t len) {
    return read(offset, len, Pattern::Point);
  }
  // Exactly len bytes from offset.
  [[nodiscard]] Result<std::span<const uint8_t>> read_exact(uint64_t offset, uint64_t len,
                                                            Pattern pattern = Pattern::Point) {
    auto view = read(offset, len, pattern);
    if (!view) return std::unexpected(std::move(view.error()));
    return view->first(static_cast<size_t>(len));
  }
};

// The most one read may ask for: more than any page spans.
inline constexpr uint64_t kMaxImageRead = uint64_t{16} << 20;

// An image held in memory: every read is a view into it and never fails.
class MemoryImage final : public ImageReader {
 public:
  explicit MemoryImage(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}

  uint64_t size() const noexcept override { return bytes_.size(); }
  using ImageReader::read;
  // Everything from offset to the end.
  [[nodiscard]] Result<std::span<const uint8_t>> read(uint64_t offset, uint64_t len,
                                                      Pattern) override {
    if (offset > bytes_.size() || len > bytes_.size() - offset) {
      return std::unexpected(Error::truncated());
    }
    return bytes_.subspan(static_cast<size_t>(offset));
  }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace tarnel::file_format
