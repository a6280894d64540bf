#include "crypto/base64.h"

#include <sodium.h>

#include "crypto/sodium_support.h"

namespace tarnel::crypto {
namespace {

int sodium_variant(Base64Variant v) noexcept {
  switch (v) {
    case Base64Variant::Standard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64Variant::StandardNoPadding:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64Variant::UrlSafe:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64Variant::UrlSafeNoPadding:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data, Base64Variant v) {
  if (data.empty()) return {};
  ensure_sodium();
  const int variant = sodium_variant(v);
  // The encoded length includes libsodium's terminating NUL, which the string drops.
  size_t encoded = sodium_base64_encoded_len(data.size(), variant);
  std::string out(encoded, '\0');
  sodium_bin2base64(out.data(), encoded, data.data(), data.size(), variant);
  out.resize(encoded - 1);
  return out;
}

CryptoResult<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Variant v) {
  if (text.empty()) return std::vector<uint8_t>{};
  // libsodium 1.0.18 reads every byte above 0x7f as a character of value 63, so those are
  // refused here, before it sees them.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(CryptoError::InvalidEncoding);
  }
  ensure_sodium();
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, and the whole text must be consumed: libsodium stops at the
  // first character outside the alphabet and reports where.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_variant(v)) != 0 ||
      end != text.data() + text.size())
    return std::unexpected(CryptoError::InvalidEncoding);
  out.resize(len);
  return out;
}

}  // namespace tarnel::crypto
