#pragma once

#include <string.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace tarnel::keys {

// A byte buffer in ordinary memory that may hold plaintext: its whole capacity is zero-filled
// before any memory it owned is released, on growth as on destruction.
class ZeroizingBuffer {
 public:
  ZeroizingBuffer() noexcept = default;
  explicit ZeroizingBuffer(size_t len) : bytes_(len) {}
  explicit ZeroizingBuffer(std::span<const uint8_t> data) : bytes_(data.begin(), data.end()) {}
  ZeroizingBuffer(ZeroizingBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  ZeroizingBuffer& operator=(ZeroizingBuffer&& other) noexcept {
    if (this != &other) {
      wipe_storage();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ZeroizingBuffer(const ZeroizingBuffer& other) : bytes_(other.bytes_) {}
  ZeroizingBuffer& operator=(const ZeroizingBuffer& other) {
    if (this != &other) {
      ZeroizingBuffer copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ~ZeroizingBuffer() { wipe_storage(); }

  uint8_t* data() noexcept { return bytes_.data(); }
  const uint8_t* data() const noexcept { return bytes_.data(); }
  size_t size() const noexcept { return bytes_.size(); }
  size_t capacity() const noexcept { return bytes_.capacity(); }
  bool empty() const noexcept { return bytes_.empty(); }
  uint8_t& operator[](size_t i) noexcept { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const noexcept { return bytes_[i]; }
  std::span<uint8_t> span() noexcept { return {bytes_.data(), bytes_.size()}; }
  std::span<const uint8_t> span() const noexcept { return {bytes_.data(), bytes_.size()}; }
  operator std::span<const uint8_t>() const noexcept { return span(); }  // NOLINT

  // Makes room for at least n bytes; the old storage is wiped when it moves.
  void reserve(size_t n) {
    if (n <= bytes_.capacity()) return;
    std::vector<uint8_t> grown;
    grown.reserve(n);
    grown.assign(bytes_.begin(), bytes_.end());
    wipe_storage();
    bytes_.swap(grown);
  }
  // Grows with zero bytes or shortens; bytes cut off are wiped.
  void resize(size_t n) {
    if (n > bytes_.capacity()) reserve(n > 2 * bytes_.capacity() ? n : 2 * bytes_.capacity());
    if (n < bytes_.size()) explicit_bzero(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
  }
  void append(std::span<const uint8_t> more) {
    if (more.empty()) return;
    size_t at = bytes_.size();
    resize(at + more.size());
    std::memcpy(bytes_.data() + at, more.data(), more.size());
  }
  void push_back(uint8_t b) {
    resize(bytes_.size() + 1);
    bytes_.back() = b;
  }
  // Wipes the bytes and empties the buffer, keeping its storage.
  void clear() noexcept {
    wipe_capacity();
    bytes_.clear();
  }

 private:
  void wipe_capacity() noexcept {
    if (bytes_.capacity() != 0) explicit_bzero(bytes_.data(), bytes_.capacity());
  }
  void wipe_storage() noexcept { wipe_capacity(); }

  std::vector<uint8_t> bytes_;
};

}  // namespace tarnel::keys
