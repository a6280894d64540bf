#pragma once

// The object stream a page carries: object headers, lengths and codec.

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/aead.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/payload.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

inline constexpr size_t kObjectHeaderSize = 20;
inline constexpr size_t kStreamCountSize = 4;
inline constexpr uint8_t kObjectVersion = 1;

// 20 plus the payload length; SecurityLimitExceeded "page object is too large" on overflow.
[[nodiscard]] Result<uint64_t> encoded_object_len(const PageObject& object);
// The length of the stream the objects form (4 plus each encoded object).
[[nodiscard]] Result<uint64_t> object_stream_len(std::span<const PageObject> objects);

// Writes the stream into out, which must be exactly object_stream_len bytes long.
[[nodiscard]] Status write_object_stream(std::span<const PageObject> objects,
                                         std::span<uint8_t> out);
// The same, except that plain payloads of at least gather_min bytes are not copied: each is
// added to gathered as (its offset in out, its bytes) and its place in out is left as it was.
[[nodiscard]] Status write_object_stream_gathering(std::span<const PageObject> objects,
                                                   std::span<uint8_t> out, size_t gather_min,
                                                   std::vector<crypto::AeadGatherPiece>& gathered);
[[nodiscard]] Result<page_api::ZeroizingBuffer> encode_object_stream(
    std::span<const PageObject> objects);
// Decodes a stream into objects with Plain payloads.
[[nodiscard]] Result<std::vector<PageObject>> decode_object_stream(std::span<const uint8_t> stream);
// The same over the stream at stream_offset of an owned buffer, which becomes the last
// object's payload in place (saving a copy of the largest part of a file-data page).
[[nodiscard]] Result<std::vector<PageObject>> decode_object_stream_owned(
    page_api::ZeroizingBuffer&& buffer, size_t stream_offset);

}  // namespace tarnel::file_format
