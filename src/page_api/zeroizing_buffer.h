#pragma once

// Plain bytes in ordinary memory that are wiped before they are released.

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "page_api/buffer_recycler.h"
#include "page_api/wipe.h"

namespace tarnel::page_api {
namespace buffer_recycler {

// Large blocks go back to the recycler (wiped first, like every block), small ones to the heap.
struct Release {
  size_t recycled_capacity = 0;
  void operator()(uint8_t* bytes) const noexcept {
    if (recycled_capacity != 0) {
      give(bytes, recycled_capacity);
    } else {
      delete[] bytes;
    }
  }
};

}  // namespace buffer_recycler

// A byte buffer in ordinary memory that may hold plaintext: every byte it held is zero-filled
// before any memory it owned is released, on growth as on destruction. Bytes past its size
// never hold any (shortening wipes them), so the wipe stops at the size.
class ZeroizingBuffer {
 public:
  ZeroizingBuffer() noexcept = default;
  // len zero bytes.
  explicit ZeroizingBuffer(size_t len) {
    reserve(len);
    if (len != 0) std::memset(bytes_.get(), 0, len);
    size_ = len;
  }
  explicit ZeroizingBuffer(std::span<const uint8_t> data) { append(data); }
  // len bytes of unspecified content, for a caller that writes every one of them next (a
  // decryption straight into the buffer, say), so that they are not filled first. It is
  // wiped on release like any other.
  static ZeroizingBuffer uninitialized(size_t len) {
    ZeroizingBuffer b;
    b.reserve(len);
    b.size_ = len;
    return b;
  }
  ZeroizingBuffer(ZeroizingBuffer&& other) noexcept
      : bytes_(std::move(other.bytes_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ZeroizingBuffer& operator=(ZeroizingBuffer&& other) noexcept {
    if (this != &other) {
      wipe_contents();
      bytes_ = std::move(other.bytes_);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ZeroizingBuffer(const ZeroizingBuffer& other) { append(other.span()); }
  ZeroizingBuffer& operator=(const ZeroizingBuffer& other) {
    if (this != &other) {
      ZeroizingBuffer copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ~ZeroizingBuffer() { wipe_contents(); }

  uint8_t* data() noexcept { return bytes_.get(); }
  const uint8_t* data() const noexcept { return bytes_.get(); }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  uint8_t& operator[](size_t i) noexcept { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const noexcept { return bytes_[i]; }
  std::span<uint8_t> span() noexcept { return {bytes_.get(), size_}; }
  std::span<const uint8_t> span() const noexcept { return {bytes_.get(), size_}; }
  operator std::span<const uint8_t>() const noexcept { return span(); }  // NOLINT

  // Makes room for at least n bytes; the old storage is wiped when it moves.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    // Not filled: the old bytes are copied in and nothing past size() is ever read.
    Storage grown;
    size_t grown_capacity = n;
    if (n >= buffer_recycler::kMinRecycled) {
      uint8_t* block = buffer_recycler::take(n, grown_capacity);
      grown = Storage(block, Release{grown_capacity});
    } else {
      grown = Storage(std::make_unique_for_overwrite<uint8_t[]>(n).release(), Release{});
    }
    // size_ < n here; the bound only lets the compiler see it.
    if (size_ != 0) std::memcpy(grown.get(), bytes_.get(), std::min(size_, n));
    wipe_contents();
    bytes_ = std::move(grown);
    capacity_ = grown_capacity;
  }
  // reserve for a size that outside data decided: false, and nothing changed, when the memory
  // cannot be had.
  [[nodiscard]] bool try_reserve(size_t n) noexcept {
    try {
      reserve(n);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // Grows with zero bytes or shortens; bytes cut off are wiped.
  void resize(size_t n) {
    grow_for(n);
    if (n < size_) {
      page_api::wipe_bytes(bytes_.get() + n, size_ - n);
    } else if (n > size_) {
      std::memset(bytes_.get() + size_, 0, n - size_);
    }
    size_ = n;
  }
  void append(std::span<const uint8_t> more) {
    if (more.empty()) return;
    grow_for(size_ + more.size());
    std::memcpy(bytes_.get() + size_, more.data(), more.size());
    size_ += more.size();
  }
  void push_back(uint8_t b) {
    grow_for(size_ + 1);
    bytes_[size_++] = b;
  }
  // Wipes the bytes and empties the buffer, keeping its storage.
  void clear() noexcept {
    wipe_contents();
    size_ = 0;
  }

 private:
  // At least doubles, so that appending byte by byte stays linear.
  void grow_for(size_t n) {
    if (n > capacity_) reserve(n > 2 * capacity_ ? n : 2 * capacity_);
  }
  void wipe_contents() noexcept {
    if (bytes_ && size_ != 0) page_api::wipe_bytes(bytes_.get(), size_);
  }

  using Release = buffer_recycler::Release;
  using Storage = std::unique_ptr<uint8_t[], Release>;

  Storage bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tarnel::page_api
