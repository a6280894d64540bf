#pragma once

// Packs page objects into pages up to a target size.

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tarnel_api/file_format/object_stream.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/payload.h"

namespace tarnel::file_format {

// An object with a caller's value that travels with it (such as the chunk it belongs to).
template <class T>
struct PackedPageObject {
  PageObject object;
  T extra;
};

// Fills one page greedily in arrival order; the fit is judged on the uncompressed bound, so
// the packed objects always fit the size page_size_for_objects gives for them.
template <class T>
class PageObjectPacker {
 public:
  explicit PageObjectPacker(uint64_t max_page_size) : max_page_size_(max_page_size) {}

  [[nodiscard]] Result<bool> fits_encoded_len(uint64_t encoded_len) const {
    if (encoded_len > std::numeric_limits<uint64_t>::max() - stream_length_) {
      return std::unexpected(Error::security_limit("page is too large"));
    }
    return uncompressed_objects_fit(max_page_size_, stream_length_ + encoded_len);
  }

  // Appends the object, or refuses it (dropping it) when it does not fit.
  [[nodiscard]] Status push_encoded(PageObject object, T extra, uint64_t encoded_len) {
    if (encoded_len > std::numeric_limits<uint64_t>::max() - stream_length_) {
      return std::unexpected(Error::security_limit("page is too large"));
    }
    uint64_t next = stream_length_ + encoded_len;
    if (!uncompressed_objects_fit(max_page_size_, next)) {
      return std::unexpected(Error::security_limit("page object does not fit in a page"));
    }
    items_.push_back(PackedPageObject<T>{std::move(object), std::move(extra)});
    stream_length_ = next;
    return {};
  }

  // Hands the packed objects over and starts a new, empty page.
  std::vector<PackedPageObject<T>> take() {
    stream_length_ = kStreamCountSize;
    return std::exchange(items_, {});
  }

  const std::vector<PackedPageObject<T>>& items() const noexcept { return items_; }
  bool empty() const noexcept { return items_.empty(); }
  uint64_t max_page_size() const noexcept { return max_page_size_; }
  uint64_t stream_length() const noexcept { return stream_length_; }

 private:
  std::vector<PackedPageObject<T>> items_;
  uint64_t max_page_size_;
  uint64_t stream_length_ = kStreamCountSize;
};

}  // namespace tarnel::file_format
