#include "bindings/buffers.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstring>

#include "bindings/last_error.h"
#include "page_api/wipe.h"

namespace tarnel::bindings {

TarnelBuffer allocate_buffer(size_t len) {
  if (len == 0) return {kEmptyBufferPointer, 0};
  // malloc, not new[]: the host frees with (pointer, length) only, so the block must need
  // nothing but its address to be released.
  auto* p = static_cast<uint8_t*>(std::malloc(len));
  if (p == nullptr) abort();
  return {p, len};
}

TarnelBuffer bytes_buffer(std::span<const uint8_t> bytes) {
  TarnelBuffer out = allocate_buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(out.ptr, bytes.data(), bytes.size());
  clear_error();
  return out;
}

TarnelBuffer text_buffer(std::string_view text) {
  return bytes_buffer({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

TarnelBuffer secure_bytes_buffer(const page_api::SecureVec& bytes) {
  TarnelBuffer out = allocate_buffer(bytes.len());
  auto copied = bytes.with_bytes([&](std::span<const uint8_t> secret) {
    if (!secret.empty()) std::memcpy(out.ptr, secret.data(), secret.size());
  });
  if (!copied) {
    release_buffer(out.ptr, out.len);
    set_error(copied.error());
    return kFailedBuffer;
  }
  clear_error();
  return out;
}

TarnelBuffer failed_buffer(const Error& error) {
  set_error(error);
  return kFailedBuffer;
}

TarnelBuffer failed_buffer(std::string_view text) {
  set_error(text);
  return kFailedBuffer;
}

void release_buffer(uint8_t* ptr, size_t len) noexcept {
  if (ptr == nullptr || len == 0) return;
  // Buffers may carry private keys, passwords or decrypted content. The length is the
  // caller's word: the wipe never goes past what the block holds.
  page_api::wipe_bytes(ptr, std::min(len, malloc_usable_size(ptr)));
  std::free(ptr);
}

}  // namespace tarnel::bindings
