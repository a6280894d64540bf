/*
 * Builds secret text on top of SecureVec, which does the storing, locking and freeing. Each
 * factory makes a SecureVec first and wraps it only on success, so a heap error reaches the caller
 * unchanged. UTF-8 is checked only for byte vectors; string views and environment values are taken
 * as they come.
 */
#include "page_api/secure_string.h"

#include <cstdlib>
#include <cstring>

#include "page_api/wipe.h"

namespace tarnel::page_api {

namespace {

void wipe_and_release(std::vector<uint8_t>& source) noexcept {
  // Covers capacity rather than size, because spare room may still hold bytes from an earlier,
  // longer content.
  wipe_bytes(source.data(), source.capacity());
  // Swapping with a temporary frees the buffer at once; clear() would keep it.
  std::vector<uint8_t>().swap(source);
}

bool continuation(uint8_t b) noexcept {
  return (b & 0xC0) == 0x80;
}

}  // namespace

bool is_utf8(std::span<const uint8_t> bytes) noexcept {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint8_t lo = 0x80;  // bounds of the second byte, which rule out overlong and surrogate forms
    uint8_t hi = 0xBF;
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, match no branch and
    // are rejected.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence needs extra + 1 bytes: E2 82 at the end leaves 2 with extra 2, so it is refused
    // before any read past the span.
    if (n - i <= extra) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if (!continuation(bytes[i + k])) return false;
    }
    i += extra + 1;
  }
  return true;
}

PageResult<SecureString> SecureString::try_from_slice(std::string_view text) {
  auto v = SecureVec::try_from_slice(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!v) return std::unexpected(v.error());
  return SecureString(std::move(*v));
}

PageResult<SecureString> SecureString::try_from_utf8(std::vector<uint8_t>&& source) {
  if (!is_utf8(source)) {
    // The success path needs no wipe here, since try_from_vec does its own.
    wipe_and_release(source);
    return std::unexpected(Error::InvalidUtf8);
  }
  auto v = SecureVec::try_from_vec(std::move(source));
  if (!v) return std::unexpected(v.error());
  return SecureString(std::move(*v));
}

PageResult<std::optional<SecureString>> SecureString::try_from_env(const char* name) {
  if (name == nullptr) return std::optional<SecureString>();
  // Copied straight from the environment block: no temporary copy in ordinary memory.
  const char* value = std::getenv(name);
  // Unset gives an empty optional, while a variable set to nothing gives an optional holding an
  // empty string.
  if (value == nullptr) return std::optional<SecureString>();
  auto v = SecureVec::try_from_slice(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value), std::strlen(value)));
  if (!v) return std::unexpected(v.error());
  return std::optional<SecureString>(SecureString(std::move(*v)));
}

PageResult<SecureString> SecureString::try_clone() const {
  auto v = bytes_.try_clone();
  if (!v) return std::unexpected(v.error());
  return SecureString(std::move(*v));
}

PageResult<void> SecureString::append_to_secure_vec(SecureVec& target) const {
  return target.try_extend_secure_range(bytes_, 0, bytes_.len());
}

}  // namespace tarnel::page_api
