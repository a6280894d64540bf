#include "bindings/arguments.h"

#include "crypto/unicode.h"

namespace tarnel::bindings {

std::optional<std::span<const uint8_t>> byte_argument(const uint8_t* ptr, size_t len) noexcept {
  if (len == 0) return std::span<const uint8_t>();
  if (ptr == nullptr) return std::nullopt;
  return std::span<const uint8_t>(ptr, len);
}

std::optional<std::string_view> text_argument(const uint8_t* ptr, size_t len) noexcept {
  auto bytes = byte_argument(ptr, len);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!crypto::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace tarnel::bindings
