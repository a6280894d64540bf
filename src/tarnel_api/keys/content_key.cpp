/*
 * Draws fresh content keys into secure memory and refuses raw ones that are too short.
 */
#include "tarnel_api/keys/content_key.h"

#include <string.h>

#include <array>

#include "crypto/random.h"
#include "page_api/wipe.h"

namespace tarnel::keys {

Result<page_api::SecureVec> random_content_key() {
  std::array<uint8_t, kContentKeySize> key{};
  if (auto drawn = crypto::fill_random(key); !drawn) {
    return std::unexpected(Error::io(std::string(crypto::message(drawn.error()))));
  }
  auto secure = page_api::SecureVec::try_from_slice(key);
  // Wiped before the result is looked at, so that the stack copy is gone on the failing path as
  // well.
  page_api::wipe_bytes(key.data(), key.size());
  if (!secure) return std::unexpected(Error(secure.error()));
  return std::move(*secure);
}

Status check_content_key_length(uint64_t key_len) {
  if (key_len < kMinContentKeySize) {
    return std::unexpected(Error::invalid_key_material("content key must be at least 16 bytes"));
  }
  return {};
}

}  // namespace tarnel::keys
