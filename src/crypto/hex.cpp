/*
 * Converts between bytes and hex digits, either into new containers or within one buffer. Decoding
 * looks digits up in a 256-entry table built at compile time, where -1 marks a byte that is no
 * digit. In place, decoding shrinks the data and walks forwards, while encoding doubles it and
 * walks backwards.
 */
#include "crypto/hex.h"

#include <array>

namespace tarnel::crypto::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int8_t v = 0; v < 16; ++v) {
    t[static_cast<uint8_t>(kDigits[v])] = v;
    // Gives the upper-case letter the same value: for v = 10, 'a' - 'a' + 'A' is 'A', so both map
    // to 10.
    if (v >= 10) t[static_cast<uint8_t>(kDigits[v] - 'a' + 'A')] = v;
  }
  return t;
}();

}  // namespace

int hex_digit_value(uint8_t c) noexcept {
  return kValues[c];
}

std::string encode_hex(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

CryptoResult<std::vector<uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(CryptoError::InvalidEncoding);
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The cast matters where char is signed: a byte above 0x7f would otherwise become a negative
    // index.
    int hi = kValues[static_cast<uint8_t>(text[2 * i])];
    int lo = kValues[static_cast<uint8_t>(text[2 * i + 1])];
    if (hi < 0 || lo < 0) return std::unexpected(CryptoError::InvalidEncoding);
    // For "2f", hi is 2 and lo is 15, giving 2 << 4 | 15 = 47.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::expected<size_t, HexFault> decode_hex_in_place(std::span<uint8_t> buffer) noexcept {
  if (buffer.size() % 2 != 0) return std::unexpected(HexFault{HexFault::Kind::OddLength});
  const size_t half = buffer.size() / 2;
  // Byte i is written after digits 2i and 2i + 1 are read, so writing never overtakes reading.
  for (size_t i = 0; i < half; ++i) {
    const uint8_t a = buffer[2 * i], b = buffer[2 * i + 1];
    int hi = kValues[a];
    if (hi < 0) return std::unexpected(HexFault{HexFault::Kind::NotHexDigit, a});
    int lo = kValues[b];
    if (lo < 0) return std::unexpected(HexFault{HexFault::Kind::NotHexDigit, b});
    buffer[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The upper half still holds digits of the input, so it is cleared.
  std::fill(buffer.begin() + static_cast<ptrdiff_t>(half), buffer.end(), uint8_t{0});
  return half;
}

std::expected<void, HexFault> decode_hex_secure(page_api::SecureVec& buffer) {
  if (buffer.len() % 2 != 0) return std::unexpected(HexFault{HexFault::Kind::OddLength});
  auto decoded =
      buffer.with_mut_bytes([](std::span<uint8_t> bytes) { return decode_hex_in_place(bytes); });
  if (!decoded) {
    return std::unexpected(HexFault{HexFault::Kind::SecureMemory, 0, decoded.error()});
  }
  // The outer result is the buffer access, the inner one the decoding; on a bad digit the buffer
  // keeps its full length.
  if (!*decoded) return std::unexpected(decoded->error());
  if (auto cut = buffer.truncate(**decoded); !cut) {
    return std::unexpected(HexFault{HexFault::Kind::SecureMemory, 0, cut.error()});
  }
  return {};
}

page_api::PageResult<void> encode_hex_in_place(page_api::SecureVec& buffer) {
  const uint64_t n = buffer.len();
  if (n == 0) return {};
  // Beyond this, 2 * n would wrap round to a smaller size.
  if (n > UINT64_MAX / 2) return std::unexpected(page_api::Error::CapacityOverflow);
  if (auto grown = buffer.resize_zeroed(2 * n); !grown) return grown;
  return buffer.with_mut_bytes([n](std::span<uint8_t> bytes) {
    // With n = 2, byte 1 fills positions 2 and 3, then byte 0 fills 0 and 1; b is saved first
    // because i = 0 overwrites its own source.
    for (uint64_t i = n; i-- > 0;) {
      const uint8_t b = bytes[i];
      bytes[2 * i] = static_cast<uint8_t>(kDigits[b >> 4]);
      bytes[2 * i + 1] = static_cast<uint8_t>(kDigits[b & 0x0f]);
    }
  });
}

}  // namespace tarnel::crypto::hex
