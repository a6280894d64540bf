/*
 * Converts 64-bit integers to and from seven-bit groups, lowest first, with a byte's top bit set
 * while more follow; the length count uses the encoder's own loop condition, so it matches the
 * bytes written.
 */
#include "tarnel_api/file_format/varint.h"

namespace tarnel::file_format {

// On failure pos keeps its old value. Longer forms are accepted: 0x80 0x00 reads as 0.
Result<uint64_t> take_varint(std::span<const uint8_t> bytes, size_t& pos) noexcept {
  uint64_t value = 0;
  size_t at = pos;
  for (size_t i = 0; i < kMaxVarintLen; ++i, ++at) {
    if (at >= bytes.size()) return std::unexpected(Error::corrupt_record());
    uint8_t b = bytes[at];
    // Nine bytes have filled bits 0 to 62 by now.
    if (i == kMaxVarintLen - 1) {
      if (b & 0x80) return std::unexpected(Error::corrupt_record());
      // Only bit 63 is left for the tenth byte; its other bits are dropped.
      value |= static_cast<uint64_t>(b & 0x01) << 63;
      pos = at + 1;
      return value;
    }
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      pos = at + 1;
      return value;
    }
  }
  return std::unexpected(Error::corrupt_record());
}

size_t encode_varint(uint64_t v, uint8_t* out) noexcept {
  size_t n = 0;
  while (v >= 0x80) {
    // The cast drops the higher bits, so no mask is needed: 300 gives 0xAC, then 0x02.
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

size_t varint_len(uint64_t v) noexcept {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t tmp[kMaxVarintLen];
  size_t n = encode_varint(v, tmp);
  out.insert(out.end(), tmp, tmp + n);
}

void put_varint(page_api::ZeroizingBuffer& out, uint64_t v) {
  uint8_t tmp[kMaxVarintLen];
  size_t n = encode_varint(v, tmp);
  out.append({tmp, n});
}

}  // namespace tarnel::file_format
