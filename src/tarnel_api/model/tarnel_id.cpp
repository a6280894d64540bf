/*
 * Makes random 16-byte ids and writes them as text; an entropy failure is returned before any id
 * is built.
 */
#include "tarnel_api/model/tarnel_id.h"

#include "crypto/random.h"

namespace tarnel::model {

TarnelId TarnelId::from_random_bytes(Bytes bytes) noexcept {
  // Forces the version digit to 4 and, below, the variant digit to 8, 9, a or b, leaving 122
  // random bits.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return TarnelId(bytes);
}

Result<TarnelId> TarnelId::new_random() {
  Bytes bytes{};
  if (auto filled = crypto::fill_random(bytes); !filled) {
    return std::unexpected(Error::io(std::string(crypto::message(filled.error()))));
  }
  return from_random_bytes(bytes);
}

std::string TarnelId::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < kSize; ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace tarnel::model
