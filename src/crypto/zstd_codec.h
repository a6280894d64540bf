#pragma once

// Zstandard compression and exact-size decompression at the system's levels.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/crypto_error.h"

namespace tarnel::crypto {

// Maps the system's compression level to a libzstd level: <=0 -> 0 (stored, do not call
// zstd), 1 -> 1, 2-3 -> 3, 4-6 -> 7, >=7 -> 11.
int zstd_level_for(int requested) noexcept;

// Compresses at a libzstd level (1..22, never 0 or negative) with the thread's reused
// context; appends one frame to out.
[[nodiscard]] CryptoResult<void> zstd_compress(std::span<const uint8_t> in, int zstd_level,
                                               std::vector<uint8_t>& out);

size_t zstd_compress_bound(size_t in_size) noexcept;

// Compresses into out (best sized by zstd_compress_bound) and returns the frame's size;
// InvalidLength when out is too small.
[[nodiscard]] CryptoResult<size_t> zstd_compress_into(std::span<const uint8_t> in, int zstd_level,
                                                      std::span<uint8_t> out) noexcept;

// Decodes every concatenated frame of in into out, which must be filled exactly; a frame
// declaring another size, trailing garbage, or more output than out.size() is an error.
[[nodiscard]] CryptoResult<void> zstd_decompress_exact(std::span<const uint8_t> in,
                                                       std::span<uint8_t> out) noexcept;

// Decodes all frames into a new buffer of at most limit bytes (LimitExceeded past it).
[[nodiscard]] CryptoResult<std::vector<uint8_t>> zstd_decompress(std::span<const uint8_t> in,
                                                                 size_t limit);

}  // namespace tarnel::crypto
