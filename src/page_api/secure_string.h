#pragma once

// Secret text in secure memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "page_api/error.h"
#include "page_api/secure_vec.h"

namespace tarnel::page_api {

// Secret text in secure memory: UTF-8 when built from text or validated bytes, the raw bytes when
// taken from the environment.
class SecureString {
 public:
  // The empty string: no allocation.
  SecureString() noexcept = default;
  explicit SecureString(SecureVec bytes) noexcept : bytes_(std::move(bytes)) {}

  [[nodiscard]] static PageResult<SecureString> try_from_slice(std::string_view text);
  // InvalidUtf8 for bytes that are not UTF-8; the source is wiped and released on every path.
  [[nodiscard]] static PageResult<SecureString> try_from_utf8(std::vector<uint8_t>&& source);
  // None when the variable is unset; its bytes as they are otherwise.
  [[nodiscard]] static PageResult<std::optional<SecureString>> try_from_env(const char* name);

  [[nodiscard]] PageResult<SecureString> try_clone() const;
  [[nodiscard]] PageResult<void> append_to_secure_vec(SecureVec& target) const;

  const SecureVec& bytes() const noexcept { return bytes_; }
  uint64_t len() const noexcept { return bytes_.len(); }
  bool empty() const noexcept { return bytes_.empty(); }

  // Runs op(std::string_view) inside the thread's read access; PageResult of op's result.
  template <class F>
  [[nodiscard]] auto with_text(F&& op) const {
    return bytes_.with_bytes([&](std::span<const uint8_t> b) {
      return std::invoke(std::forward<F>(op),
                         std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    });
  }

 private:
  SecureVec bytes_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::span<const uint8_t> bytes) noexcept;

}  // namespace tarnel::page_api
