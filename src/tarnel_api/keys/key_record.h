#pragma once

// The layout every key record shares, and its codec.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <algorithm>

#include "crypto/little_endian.h"

namespace tarnel::keys {

// The layout every key record shares: 8-byte magic, 16-bit version, 16-bit algorithm, a
// 32-byte fixed field, a 32-bit length and the field it announces (little-endian).
inline constexpr size_t kKeyRecordMagicSize = 8;
inline constexpr size_t kKeyRecordVersionOffset = 8;
inline constexpr size_t kKeyRecordAlgorithmOffset = 10;
inline constexpr size_t kKeyRecordFixedOffset = 12;
inline constexpr size_t kKeyRecordFixedSize = 32;
inline constexpr size_t kKeyRecordLengthOffset = 44;
inline constexpr size_t kKeyRecordHeaderSize = 48;
inline constexpr uint16_t kKeyRecordVersion = 1;
inline constexpr uint16_t kKeyRecordAlgorithm = 1;

using KeyRecordMagic = std::array<uint8_t, kKeyRecordMagicSize>;

// The 48-byte head of a record announcing a field of `field_len` bytes. It holds the fixed
// field, which is secret in private records: callers wipe it.
inline std::array<uint8_t, kKeyRecordHeaderSize> key_record_head(
    const KeyRecordMagic& magic, std::span<const uint8_t, kKeyRecordFixedSize> fixed,
    size_t field_len) noexcept {
  std::array<uint8_t, kKeyRecordHeaderSize> head{};
  std::copy(magic.begin(), magic.end(), head.begin());
  head[kKeyRecordVersionOffset] = kKeyRecordVersion;
  head[kKeyRecordAlgorithmOffset] = kKeyRecordAlgorithm;
  std::copy(fixed.begin(), fixed.end(), head.begin() + kKeyRecordFixedOffset);
  crypto::store_u32(head.data() + kKeyRecordLengthOffset, static_cast<uint32_t>(field_len));
  return head;
}

}  // namespace tarnel::keys
