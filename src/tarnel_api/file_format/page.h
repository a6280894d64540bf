#pragma once

// Pages: the header, sealing, opening and checks of every page of a container.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/image_reader.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/payload.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

inline constexpr size_t kPageHeaderSize = 96;
inline constexpr std::array<uint8_t, 8> kPageMagic = {'T', 'N', 'X', '1', 'P', 'A', 'G', 0};
inline constexpr std::array<uint8_t, 8> kPageAadMagic = {'T', 'N', 'X', '1', 'P', 'A', 'G', 'E'};
inline constexpr uint16_t kPageVersion = 1;
inline constexpr size_t kPageAadSize = 48;
inline constexpr uint64_t kPageSizeUnit = 1024;
inline constexpr uint64_t kMaxPageSize = 131072;
// Pages that carry file data may be this large.
inline constexpr uint64_t kMaxLargePageSize = 8388608;
// Worst case beyond the stream: page header, envelope, compressed-body header, checksum.
inline constexpr uint64_t kPageOverhead = 161;

// The page header (little-endian): magic, version, protection mode, header length, the offset
// the page was written at, write sequence, nonce, body length, 16 zero bytes, then the strong
// checksum of the 64 bytes before it. Only the header codec and page_extent read these bytes.
inline constexpr size_t kPageVersionField = 8;
inline constexpr size_t kPageModeField = 10;
inline constexpr size_t kPageHeaderLengthField = 12;
inline constexpr size_t kPageOffsetField = 16;
inline constexpr size_t kPageWriteSequenceField = 24;
inline constexpr size_t kPageNonceField = 32;
inline constexpr size_t kPageBodyLengthField = 44;
inline constexpr size_t kPageReservedField = 48;
inline constexpr size_t kPageChecksumField = 64;

enum class ProtectionMode : uint16_t { Sealed = 0, Public = 1 };

using PageAad = std::array<uint8_t, kPageAadSize>;

// A decoded page; its objects always have Plain payloads.
struct DecodedPage {
  std::vector<PageObject> objects;
  uint64_t page_offset = 0;
  uint64_t write_sequence = 0;
};

// The fields of a page header that passed its structural and checksum checks.
struct PageHeaderFields {
  ProtectionMode mode = ProtectionMode::Sealed;
  uint64_t page_offset = 0;
  uint64_t write_sequence = 0;
  file_format::Nonce nonce{};
  uint32_t body_length = 0;
};

PageAad page_aad(const TarnelId& id, uint64_t page_offset, uint64_t write_sequence, uint16_t mode,
                 uint32_t body_length) noexcept;

// Checks a page header and that the body lies within page (Truncated when it does not).
[[nodiscard]] Result<PageHeaderFields> read_page_header(std::span<const uint8_t> page);
// The same checks on a copy of the first 96 bytes of a page of page_len bytes.
[[nodiscard]] Result<PageHeaderFields> parse_page_header(std::span<const uint8_t> header,
                                                         uint64_t page_len);
// Writes the 96 header bytes at out.
void write_page_header(uint8_t* out, const PageHeaderFields& fields) noexcept;

// The bytes a page spans as its header says (header length plus body length); nullopt when
// header is shorter than a page header or does not start with the page magic. Nothing is
// checked beyond the magic: this sizes a read, parse_page_header judges the page.
std::optional<uint64_t> page_extent(std::span<const uint8_t> header) noexcept;

// A position of an image that holds the page magic and a whole page header.
struct PageCandidate {
  // Why a candidate's bytes may not be all there; scans that extend this say why a position
  // cannot be a page.
  enum class Fit : uint8_t {
    Whole,      // the extent lies within the image
    PastEnd,    // the body the header announces reaches past the end of the image
    Oversized,  // the header announces more than any page spans (kMaxLargePageSize)
  };
  uint64_t offset = 0;
  uint64_t extent = 0;  // as page_extent says
  Fit fit = Fit::Whole;
  std::span<const uint8_t> bytes;  // the extent's bytes when Whole, else empty
};

// What a scan does after a candidate: look again one byte on, step over the slot the page
// fills (by its extent), step over a whole slot of the largest ordinary size (kMaxPageSize,
// which a secure page always fills), or end.
enum class PageScanStep : uint8_t { NextByte, PastPage, PastFullSlot, Stop };

// How far a scan steps over a page of this extent: the 1024-byte multiple it fills, or one
// small-page slot when no page could be that large.
uint64_t page_scan_stride(uint64_t extent) noexcept;

// Offers visit (PageScanStep(const PageCandidate&)) every candidate from offset `from` on, in
// file order, and moves on as it answers. The scan ends where no whole header fits. The
// candidate's bytes last until the visit returns; a visit may read the image itself. Only a
// failed read of the image ends the scan with an error.
template <class Visit>
Status scan_pages(ImageReader& image, uint64_t from, Visit&& visit) {
  const uint64_t len = image.size();
  uint64_t p = from;
  while (p <= len && len - p >= kPageHeaderSize) {
    auto view = image.read(p, kPageHeaderSize, ImageReader::Pattern::Walk);
    if (!view) return std::unexpected(std::move(view.error()));
    const void* found = memmem(view->data(), view->size(), kPageMagic.data(), kPageMagic.size());
    if (found == nullptr) {
      if (view->size() >= len - p) return {};
      // A magic cut by the end of the view is found by the next read, which starts before it.
      p += view->size() - (kPageMagic.size() - 1);
      continue;
    }
    const uint64_t at = static_cast<uint64_t>(static_cast<const uint8_t*>(found) - view->data());
    const uint64_t q = p + at;
    if (len - q < kPageHeaderSize) return {};
    if (view->size() - at < kPageHeaderSize) {
      p = q;  // the header is read whole from its start next
      continue;
    }
    PageCandidate c;
    c.offset = q;
    c.extent = *page_extent(view->subspan(static_cast<size_t>(at), kPageHeaderSize));
    if (c.extent > len - q) {
      c.fit = PageCandidate::Fit::PastEnd;
    } else if (c.extent > kMaxLargePageSize) {
      c.fit = PageCandidate::Fit::Oversized;
    } else if (c.extent <= view->size() - at) {
      c.bytes = view->subspan(static_cast<size_t>(at), static_cast<size_t>(c.extent));
    } else {
      auto page = image.read_exact(q, c.extent, ImageReader::Pattern::Walk);
      if (!page) return std::unexpected(std::move(page.error()));
      c.bytes = *page;
    }
    switch (visit(std::as_const(c))) {
      case PageScanStep::NextByte:
        p = q + 1;
        break;
      case PageScanStep::PastPage:
        p = q + page_scan_stride(c.extent);
        break;
      case PageScanStep::PastFullSlot:
        p = q + kMaxPageSize;
        break;
      case PageScanStep::Stop:
        return {};
    }
  }
  return {};
}

// The same over an image in memory, whose reads never fail.
template <class Visit>
void scan_pages(std::span<const uint8_t> image, uint64_t from, Visit&& visit) {
  MemoryImage memory(image);
  (void)scan_pages(memory, from, std::forward<Visit>(visit));
}

// A page plaintext built once: a staged page keeps it so that sizing and sealing compress the
// objects only once.
struct EncodedPageBody {
  page_api::ZeroizingBuffer plaintext;
  bool is_public = false;
};
[[nodiscard]] Result<EncodedPageBody> encode_page_plaintext(std::span<const PageObject> objects);
// The exact page size a plaintext needs, at most 131072.
[[nodiscard]] Result<uint64_t> page_size_for_encoded_body(const EncodedPageBody& body);
[[nodiscard]] Result<std::vector<uint8_t>> seal_page_body(uint64_t page_size, const TarnelId& id,
                                                          uint64_t page_offset,
                                                          uint64_t write_sequence,
                                                          std::span<const uint8_t> content_key,
                                                          const EncodedPageBody& body);
// seal_page_body into a reused buffer (resized to page_size).
[[nodiscard]] Status seal_page_body_into(std::vector<uint8_t>& page, uint64_t page_size,
                                         const TarnelId& id, uint64_t page_offset,
                                         uint64_t write_sequence,
                                         std::span<const uint8_t> content_key,
                                         const EncodedPageBody& body);
[[nodiscard]] Status seal_page_body_into(page_api::ZeroizingBuffer& page, uint64_t page_size,
                                         const TarnelId& id, uint64_t page_offset,
                                         uint64_t write_sequence,
                                         std::span<const uint8_t> content_key,
                                         const EncodedPageBody& body);

[[nodiscard]] Result<std::vector<uint8_t>> encode_page(uint64_t page_size, const TarnelId& id,
                                                       uint64_t page_offset,
                                                       uint64_t write_sequence,
                                                       std::span<const uint8_t> content_key,
                                                       std::span<const PageObject> objects);
// encode_page into a reused buffer (resized to page_size).
[[nodiscard]] Status encode_page_into(std::vector<uint8_t>& out, uint64_t page_size,
                                      const TarnelId& id, uint64_t page_offset,
                                      uint64_t write_sequence, std::span<const uint8_t> content_key,
                                      std::span<const PageObject> objects);
[[nodiscard]] Status encode_page_into(page_api::ZeroizingBuffer& out, uint64_t page_size,
                                      const TarnelId& id, uint64_t page_offset,
                                      uint64_t write_sequence, std::span<const uint8_t> content_key,
                                      std::span<const PageObject> objects);
[[nodiscard]] Result<DecodedPage> decode_page(std::span<const uint8_t> page, const TarnelId& id,
                                              std::span<const uint8_t> content_key);
// The same with the page key already derived from the content key
// (file_format::derive_content_key), for a caller that must not hold the content key's secure
// access while it decrypts.
[[nodiscard]] Result<DecodedPage> decode_page_with_page_key(
    std::span<const uint8_t> page, const TarnelId& id,
    std::span<const uint8_t, file_format::kPageKeySize> page_key);

// The engine's read check: a page whose header names another offset than the one it was
// read at is CorruptRecord (a page copied or moved within the file). Scanners skip it.
[[nodiscard]] Status check_page_offset(const DecodedPage& page, uint64_t read_at);

uint64_t page_size_for_objects(std::span<const PageObject> objects) noexcept;
[[nodiscard]] Result<uint64_t> page_size_for_encoded_objects(std::span<const PageObject> objects);
bool uncompressed_objects_fit(uint64_t max_page_size, uint64_t stream_length) noexcept;
[[nodiscard]] Result<uint64_t> page_size_for_stored_len(uint64_t stored_len,
                                                        uint64_t max_page_size);
[[nodiscard]] Result<uint64_t> physical_page_size_from_page_slice(std::span<const uint8_t> bytes);
[[nodiscard]] Result<uint32_t> read_u32_le(std::span<const uint8_t> bytes);

}  // namespace tarnel::file_format
