#pragma once

// The envelope of a page body and its optional compression.

#include <cstdint>
#include <span>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

inline constexpr size_t kEnvelopeHeaderSize = 16;
inline constexpr size_t kCompressedBodyHeaderSize = 17;
inline constexpr uint8_t kEnvelopeVersion = 1;
inline constexpr uint8_t kBodyMethodStored = 0;
inline constexpr uint8_t kBodyMethodZstd = 1;
// 64 MiB less 32 KiB: the most a page body may expand to.
inline constexpr uint64_t kMaxDecompressedBody = 67076096;
inline constexpr size_t kEntropySampleMin = 65536;
inline constexpr size_t kEntropyWindow = 4096;
inline constexpr double kIncompressibleEntropy = 7.8;

// True when a 16 KiB sample says compressing is not worth trying (inputs of 64 KiB or more).
bool looks_incompressible(std::span<const uint8_t> data) noexcept;

// The 16-byte envelope header for a raw (compressed = 0) or compressed (1) envelope.
void write_envelope_header(uint8_t* out, bool compressed, uint64_t stream_len) noexcept;

// The page plaintext around an object stream: always compressed form with compression
// allowed (Zstandard chosen inside only when it pays), the raw stream without.
page_api::ZeroizingBuffer encode_page_body_plaintext(std::span<const uint8_t> stream,
                                                     bool allow_compression);
[[nodiscard]] Result<page_api::ZeroizingBuffer> decode_page_body_plaintext(
    std::span<const uint8_t> envelope);
// The object stream of an envelope as a view: into the envelope when it holds the stream as
// it is, else into scratch, which receives the decompressed stream.
[[nodiscard]] Result<std::span<const uint8_t>> unwrap_page_body(std::span<const uint8_t> envelope,
                                                                page_api::ZeroizingBuffer& scratch);

// A compressed body: 17-byte header (decompressed length, method, stored length) and data.
page_api::ZeroizingBuffer encode_page_body(std::span<const uint8_t> data);
[[nodiscard]] Result<page_api::ZeroizingBuffer> decode_page_body(std::span<const uint8_t> body);
// Decodes every Zstandard frame of data into exactly expected bytes, else CorruptRecord.
[[nodiscard]] Result<page_api::ZeroizingBuffer> zstd_decode(std::span<const uint8_t> data,
                                                            uint64_t expected);

}  // namespace tarnel::file_format
