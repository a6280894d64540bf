/*
 * Wraps an object stream as page plaintext and gets it back out. Encoding puts a 16-byte envelope
 * header before either the raw stream or a compressed body, whose own 17-byte header names the
 * method and both lengths, so data that zstd cannot shrink is kept as it is. Decoding peels the
 * layers in turn, from unwrap_page_body through decode_page_body to zstd_decode, and lengths that
 * disagree end in a corrupt-record error.
 */
#include "tarnel_api/file_format/page_body.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "crypto/little_endian.h"
#include "crypto/zstd_codec.h"

namespace tarnel::file_format {
namespace {

// The fastest libzstd level; page bodies are small and written often.
constexpr int kPageBodyZstdLevel = 1;

// Writes a compressed body of data into out at offset at (out is grown as needed).
void append_compressed_body(page_api::ZeroizingBuffer& out, std::span<const uint8_t> data) {
  // Bytes already in out, such as the envelope header, stay in front. With 16 bytes there and 100
  // bytes of data that compress to 60, out ends at 16 + 17 + 60 = 93 bytes.
  size_t at = out.size();
  bool try_zstd = !looks_incompressible(data);
  size_t bound = try_zstd ? crypto::zstd_compress_bound(data.size()) : data.size();
  // Room for the larger of the two outcomes, so the stored fallback fits too. The pointers below
  // are taken only after this resize, which may move the buffer.
  out.resize(at + kCompressedBodyHeaderSize + std::max(bound, data.size()));
  uint8_t* h = out.data() + at;
  uint8_t* dst = h + kCompressedBodyHeaderSize;
  uint8_t method = kBodyMethodStored;
  size_t stored = data.size();
  if (try_zstd) {
    auto n = crypto::zstd_compress_into(data, kPageBodyZstdLevel,
                                        {dst, out.size() - at - kCompressedBodyHeaderSize});
    // A failed compression, or one that saves nothing, leaves the method at stored; the memcpy
    // then overwrites whatever zstd left at dst.
    if (n && *n < data.size()) {
      method = kBodyMethodZstd;
      stored = *n;
    }
  }
  if (method == kBodyMethodStored && !data.empty()) std::memcpy(dst, data.data(), data.size());
  crypto::store_u64(h, data.size());
  h[8] = method;
  crypto::store_u64(h + 9, stored);
  out.resize(at + kCompressedBodyHeaderSize + stored);
}

}  // namespace

bool looks_incompressible(std::span<const uint8_t> data) noexcept {
  size_t len = data.size();
  // Beyond this size the four windows fit without overlapping: at 65536 bytes they start at 0,
  // 21845, 43690 and 61440.
  if (len < kEntropySampleMin) return false;
  std::array<uint32_t, 256> counts{};
  const size_t starts[4] = {0, len / 3, 2 * len / 3, len - kEntropyWindow};
  for (size_t start : starts) {
    const uint8_t* p = data.data() + start;
    for (size_t i = 0; i < kEntropyWindow; ++i)
      ++counts[p[i]];
  }
  constexpr double total = 4.0 * kEntropyWindow;
  double h = 0.0;
  for (uint32_t c : counts) {
    // A value that never occurs must be skipped, since 0 * log2(0) gives NaN.
    if (c == 0) continue;
    double p = c / total;
    h -= p * std::log2(p);
  }
  // h is the Shannon entropy in bits per byte, at most 8 when all 256 values are equally frequent.
  return h >= kIncompressibleEntropy;
}

void write_envelope_header(uint8_t* out, bool compressed, uint64_t stream_len) noexcept {
  // Bytes 2, 3 and 12 to 15 are not set below, so this keeps them zero.
  std::memset(out, 0, kEnvelopeHeaderSize);
  out[0] = kEnvelopeVersion;
  out[1] = compressed ? 1 : 0;
  crypto::store_u64(out + 4, stream_len);
}

page_api::ZeroizingBuffer encode_page_body_plaintext(std::span<const uint8_t> stream,
                                                     bool allow_compression) {
  page_api::ZeroizingBuffer out;
  if (!allow_compression) {
    out.resize(kEnvelopeHeaderSize + stream.size());
    write_envelope_header(out.data(), false, stream.size());
    if (!stream.empty()) {
      std::memcpy(out.data() + kEnvelopeHeaderSize, stream.data(), stream.size());
    }
    return out;
  }
  out.resize(kEnvelopeHeaderSize);
  write_envelope_header(out.data(), true, stream.size());
  append_compressed_body(out, stream);
  return out;
}

// For a compressed envelope the returned view points into scratch, so scratch must outlive it
// unchanged; for a raw one it points into the envelope and scratch is untouched.
Result<std::span<const uint8_t>> unwrap_page_body(std::span<const uint8_t> envelope,
                                                  page_api::ZeroizingBuffer& scratch) {
  if (envelope.size() < kEnvelopeHeaderSize || envelope[0] != kEnvelopeVersion) {
    return std::unexpected(Error::corrupt_record());
  }
  uint64_t stream_len = crypto::load_u64(envelope.data() + 4);
  auto data = envelope.subspan(kEnvelopeHeaderSize);
  if (envelope[1] == 0) {
    if (data.size() != stream_len) return std::unexpected(Error::corrupt_record());
    return data;
  }
  if (envelope[1] != 1) return std::unexpected(Error::corrupt_record());
  auto body = decode_page_body(data);
  if (!body) return std::unexpected(body.error());
  if (body->size() != stream_len) return std::unexpected(Error::corrupt_record());
  scratch = std::move(*body);
  return std::span<const uint8_t>(scratch.span());
}

Result<page_api::ZeroizingBuffer> decode_page_body_plaintext(std::span<const uint8_t> envelope) {
  page_api::ZeroizingBuffer scratch;
  auto stream = unwrap_page_body(envelope, scratch);
  if (!stream) return std::unexpected(stream.error());
  // Equal pointers mean the stream was decompressed into scratch, which can be handed over whole;
  // a raw stream still lies in the caller's envelope and needs a buffer of its own.
  if (stream->data() == scratch.data()) return scratch;
  return page_api::ZeroizingBuffer(*stream);
}

page_api::ZeroizingBuffer encode_page_body(std::span<const uint8_t> data) {
  page_api::ZeroizingBuffer out;
  append_compressed_body(out, data);
  return out;
}

Result<page_api::ZeroizingBuffer> decode_page_body(std::span<const uint8_t> body) {
  if (body.size() < kCompressedBodyHeaderSize) return std::unexpected(Error::corrupt_record());
  uint64_t decompressed = crypto::load_u64(body.data());
  // Checked before the length is used to size a buffer, so a damaged header cannot ask for a huge
  // allocation.
  if (decompressed > kMaxDecompressedBody) {
    return std::unexpected(
        Error::security_limit("page body expands to " + std::to_string(decompressed) + " bytes"));
  }
  uint8_t method = body[8];
  uint64_t stored = crypto::load_u64(body.data() + 9);
  // Subtracting from the size, known to be at least 17, avoids the overflow that adding to a huge
  // stored length could cause.
  if (stored > body.size() - kCompressedBodyHeaderSize) {
    return std::unexpected(Error::corrupt_record());
  }
  auto data = body.subspan(kCompressedBodyHeaderSize, static_cast<size_t>(stored));
  if (method == kBodyMethodStored) {
    if (stored != decompressed) return std::unexpected(Error::corrupt_record());
    return page_api::ZeroizingBuffer(data);
  }
  if (method == kBodyMethodZstd) return zstd_decode(data, decompressed);
  return std::unexpected(Error::corrupt_record());
}

// The output is allocated from expected before data is looked at, so the caller must bound it
// first, as decode_page_body does.
Result<page_api::ZeroizingBuffer> zstd_decode(std::span<const uint8_t> data, uint64_t expected) {
  // Not filled first: a decode that succeeds writes every byte.
  auto out = page_api::ZeroizingBuffer::uninitialized(static_cast<size_t>(expected));
  if (!crypto::zstd_decompress_exact(data, out.span())) {
    return std::unexpected(Error::corrupt_record());
  }
  return out;
}

}  // namespace tarnel::file_format
