#pragma once

// Owning wrappers over what the C interface hands out, and the failure values every command
// returns. Nothing here reaches past include/tarnel/tarnel.h.

#include <tarnel/tarnel.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarnel::tool {

// Why a command stopped: a wrong call (exit status 2) or an operation that failed (1).
struct Failure {
  enum class Kind { Usage, Operation };
  Kind kind = Kind::Operation;
  std::string message;
};

template <class T>
using Result = std::expected<T, Failure>;
using Status = Result<void>;

inline std::unexpected<Failure> usage_error(std::string message) {
  return std::unexpected(Failure{Failure::Kind::Usage, std::move(message)});
}
inline std::unexpected<Failure> failed(std::string message) {
  return std::unexpected(Failure{Failure::Kind::Operation, std::move(message)});
}
// The calling thread's last library error as the failure, unchanged.
std::unexpected<Failure> library_failure();
// The last library error, or fallback when the library stored none.
std::string last_error_or(std::string_view fallback);

inline const uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}
inline std::span<const uint8_t> bytes_view(std::string_view text) {
  return {bytes_of(text), text.size()};
}

// A buffer an export returned; released (and wiped by the library) when dropped.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(TarnelBuffer buffer) : buffer_(buffer) {}
  Buffer(Buffer&& other) noexcept : buffer_(std::exchange(other.buffer_, TarnelBuffer{})) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      reset();
      buffer_ = std::exchange(other.buffer_, TarnelBuffer{});
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { reset(); }

  // False for the {NULL, 0} failure value; an empty success is true.
  explicit operator bool() const { return buffer_.ptr != nullptr; }
  std::span<const uint8_t> bytes() const {
    return buffer_.len == 0 ? std::span<const uint8_t>{}
                            : std::span<const uint8_t>(buffer_.ptr, buffer_.len);
  }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(buffer_.ptr), buffer_.len};
  }
  void reset() {
    buffer_free(buffer_.ptr, buffer_.len);
    buffer_ = {};
  }

 private:
  TarnelBuffer buffer_{};
};

// A buffer that must have been returned: its failure value becomes the library's failure.
Result<Buffer> required(TarnelBuffer buffer);

template <class T, void (*Free)(T*) noexcept>
struct HandleDeleter {
  void operator()(T* handle) const noexcept { Free(handle); }
};

using TarnelPtr = std::unique_ptr<TarnelHandle, HandleDeleter<TarnelHandle, tarnel_free>>;
using VaultDirectoryPtr =
    std::unique_ptr<VaultDirectoryHandle,
                    HandleDeleter<VaultDirectoryHandle, vault_directory_free>>;
using ContactKeyPtr =
    std::unique_ptr<ContactKeyHandle, HandleDeleter<ContactKeyHandle, key_contact_free>>;
using ContactPublicKeyPtr =
    std::unique_ptr<ContactPublicKeyHandle,
                    HandleDeleter<ContactPublicKeyHandle, key_contact_public_free>>;
using SigningKeyPtr =
    std::unique_ptr<SigningKeyHandle, HandleDeleter<SigningKeyHandle, key_signing_free>>;

}  // namespace tarnel::tool
