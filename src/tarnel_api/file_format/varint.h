#pragma once

// Unsigned LEB128 variable-length integers.

#include <cstdint>
#include <span>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

inline constexpr size_t kMaxVarintLen = 10;

// Reads one unsigned LEB128 value at pos and advances pos. At most ten bytes are read; a tenth
// byte contributes only its lowest bit (bit 63) and must not continue.
[[nodiscard]] Result<uint64_t> take_varint(std::span<const uint8_t> bytes, size_t& pos) noexcept;

// Writes the shortest form of v into out (at least 10 bytes); returns the length.
size_t encode_varint(uint64_t v, uint8_t* out) noexcept;
size_t varint_len(uint64_t v) noexcept;
void put_varint(std::vector<uint8_t>& out, uint64_t v);
void put_varint(page_api::ZeroizingBuffer& out, uint64_t v);

}  // namespace tarnel::file_format
