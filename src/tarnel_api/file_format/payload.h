#pragma once

// The payloads of page objects: plain bytes, secure bytes, and the objects that carry them.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

// Plain bytes wiped when released: an owned buffer from an offset on, or a piece of a buffer
// shared with the other objects of one decoded page, so that a page hands its objects over
// where they were decrypted instead of copying them out.
class PlainBytes {
 public:
  PlainBytes() noexcept = default;
  PlainBytes(page_api::ZeroizingBuffer buffer) noexcept  // NOLINT
      : buffer_(std::move(buffer)), len_(buffer_.size()) {}
  explicit PlainBytes(std::span<const uint8_t> bytes) : buffer_(bytes), len_(buffer_.size()) {}
  // The bytes of buffer from offset on; an offset past the end leaves no bytes.
  PlainBytes(page_api::ZeroizingBuffer buffer, size_t offset) noexcept
      : buffer_(std::move(buffer)),
        offset_(std::min(offset, buffer_.size())),
        len_(buffer_.size() - offset_) {}
  // len bytes of a shared buffer from offset on, clipped to the buffer.
  PlainBytes(std::shared_ptr<const page_api::ZeroizingBuffer> shared, size_t offset,
             size_t len) noexcept
      : shared_(std::move(shared)) {
    const size_t total = shared_ ? shared_->size() : 0;
    offset_ = std::min(offset, total);
    len_ = std::min(len, total - offset_);
  }

  // A copy holds only the visible bytes, never the rest of the buffer around them.
  PlainBytes(const PlainBytes& other) : buffer_(other.span()), len_(buffer_.size()) {}
  PlainBytes& operator=(const PlainBytes& other) {
    if (this != &other) *this = PlainBytes(other);
    return *this;
  }
  PlainBytes(PlainBytes&& other) noexcept
      : buffer_(std::move(other.buffer_)),
        shared_(std::move(other.shared_)),
        offset_(std::exchange(other.offset_, 0)),
        len_(std::exchange(other.len_, 0)) {}
  PlainBytes& operator=(PlainBytes&& other) noexcept {
    if (this != &other) {
      buffer_ = std::move(other.buffer_);
      shared_ = std::move(other.shared_);
      offset_ = std::exchange(other.offset_, 0);
      len_ = std::exchange(other.len_, 0);
    }
    return *this;
  }
  ~PlainBytes() = default;

  const uint8_t* data() const noexcept {
    return (shared_ ? shared_->data() : buffer_.data()) + offset_;
  }
  size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const uint8_t& operator[](size_t i) const noexcept { return data()[i]; }
  std::span<const uint8_t> span() const noexcept { return {data(), len_}; }
  operator std::span<const uint8_t>() const noexcept { return span(); }  // NOLINT

 private:
  page_api::ZeroizingBuffer buffer_;
  std::shared_ptr<const page_api::ZeroizingBuffer> shared_;
  size_t offset_ = 0;
  size_t len_ = 0;
};

// An object's payload: plain bytes (wiped when released) or bytes kept in secure memory.
class PagePayload {
 public:
  using Plain = PlainBytes;
  using Secure = page_api::SecureVec;

  PagePayload() = default;
  PagePayload(Plain plain) : value_(std::move(plain)) {}                             // NOLINT
  PagePayload(page_api::ZeroizingBuffer plain) : value_(Plain(std::move(plain))) {}  // NOLINT
  PagePayload(Secure secure) : value_(std::move(secure)) {}                          // NOLINT
  static PagePayload plain(std::span<const uint8_t> bytes) { return PagePayload(Plain(bytes)); }

  PagePayload(PagePayload&&) noexcept = default;
  PagePayload& operator=(PagePayload&&) noexcept = default;
  PagePayload(const PagePayload&) = delete;
  PagePayload& operator=(const PagePayload&) = delete;

  // A deep copy; a Secure payload is copied into new secure memory, which can fail.
  [[nodiscard]] Result<PagePayload> try_clone() const;

  bool is_secure() const noexcept { return std::holds_alternative<Secure>(value_); }
  uint64_t len() const noexcept {
    return is_secure() ? std::get<Secure>(value_).len() : std::get<Plain>(value_).size();
  }
  const Plain* plain_bytes() const noexcept { return std::get_if<Plain>(&value_); }
  const Secure* secure_bytes() const noexcept { return std::get_if<Secure>(&value_); }

  // Runs op over the bytes: directly for Plain, inside the thread's read access for Secure.
  template <class F>
  [[nodiscard]] auto with_bytes(F&& op) const
      -> Result<std::invoke_result_t<F, std::span<const uint8_t>>> {
    using R = std::invoke_result_t<F, std::span<const uint8_t>>;
    if (const Plain* p = plain_bytes()) {
      if constexpr (std::is_void_v<R>) {
        op(p->span());
        return {};
      } else {
        return op(p->span());
      }
    }
    auto r = std::get<Secure>(value_).with_bytes(std::forward<F>(op));
    if (!r) return std::unexpected(Error(r.error()));
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return std::move(*r);
    }
  }

 private:
  std::variant<Plain, Secure> value_;
};

// One object of a page: a kind (1 to 17), the writer's id and the payload.
struct PageObject {
  PagePayload payload;
  uint64_t id = 0;
  uint8_t kind = 0;

  template <class F>
  auto with_payload(F&& op) const {
    return payload.with_bytes(std::forward<F>(op));
  }
  [[nodiscard]] Result<PageObject> try_clone() const;
};

}  // namespace tarnel::file_format
