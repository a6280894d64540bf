/*
 * Converts integers to and from little-endian bytes with shifts, so results do not depend on the
 * host's byte order or on alignment. The append helpers encode into a small buffer through the
 * stores, then insert it at the vector's end.
 */
#pragma once

// Little-endian loads, stores and appends of fixed-width integers.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tarnel::crypto {

// Unchecked little-endian access for callers that have bounded the offsets already.
inline uint16_t load_u16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_u32(const uint8_t* p) noexcept {
  // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_u64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}
inline void store_u16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_u64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends a little-endian integer to an encoder's output.
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  store_u16(b, v);
  out.insert(out.end(), b, b + 2);
}
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  store_u32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  store_u64(b, v);
  out.insert(out.end(), b, b + 8);
}

// 0 stays 0, 1 becomes 1024 and 1024 stays. Values within 1023 of 2^64 wrap to 0.
inline uint64_t round_up_1024(uint64_t v) noexcept {
  return (v + 1023) / 1024 * 1024;
}

}  // namespace tarnel::crypto
