#include "tarnel_api/file_format/page_inspection.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"

namespace tarnel::file_format {
namespace {

constexpr size_t kMinContainer = 192;

uint32_t clamp_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::vector<PageInspection> inspect_pages(std::span<const uint8_t> container, const TarnelId& id,
                                          std::span<const uint8_t> content_key) {
  std::vector<PageInspection> found;
  if (container.size() < kMinContainer) return found;
  // Derived once for the whole scan; without secure memory the secure attempts are skipped.
  std::optional<page_api::SecureVec> page_key;
  {
    file_format::PageKey key;
    file_format::derive_content_key(content_key, key.span());
    auto secure = page_api::SecureVec::try_from_slice(key.span());
    if (secure) page_key.emplace(std::move(*secure));
  }
  scan_pages(container, kFileHeaderSize, [&](const PageCandidate& candidate) {
    if (candidate.fit != PageCandidate::Fit::Whole) return PageScanStep::Stop;
    auto header = read_page_header(candidate.bytes);
    if (!header) return PageScanStep::NextByte;
    const uint64_t extent = candidate.extent;
    const uint32_t body_length = header->body_length;
    // A secure page fills one 131072-byte slot, so nothing larger is tried as one.
    if (page_key && extent <= kSecurePageSize) {
      if (auto secure = decode_secure_variable_page_inspection(candidate.bytes, id, *page_key)) {
        PageInspection rec;
        rec.objects.push_back(*secure);
        rec.offset = candidate.offset;
        rec.page_offset = header->page_offset;
        rec.write_sequence = header->write_sequence;
        rec.object_count = 1;
        rec.page_size = static_cast<uint32_t>(kSecurePageSize);
        rec.body_length = body_length;
        rec.free_bytes =
            clamp_u32(body_length > kMaxSecureSealedBody ? 0 : kMaxSecureSealedBody - body_length);
        found.push_back(std::move(rec));
        return PageScanStep::PastPage;
      }
    }
    auto decoded = decode_page(candidate.bytes, id, content_key);
    if (!decoded) return PageScanStep::NextByte;
    uint64_t page_size = crypto::round_up_1024(extent);
    if (page_size > kMaxLargePageSize) page_size = page_size_for_objects(decoded->objects);
    PageInspection rec;
    for (const PageObject& o : decoded->objects) {
      rec.objects.push_back(ObjectInspection{object_kind_label(o.kind), o.id, o.payload.len()});
    }
    rec.offset = candidate.offset;
    rec.page_offset = decoded->page_offset;
    rec.write_sequence = decoded->write_sequence;
    rec.object_count = decoded->objects.size();
    rec.page_size = clamp_u32(page_size);
    rec.body_length = body_length;
    uint64_t used = kPageHeaderSize + uint64_t{body_length};
    rec.free_bytes = clamp_u32(page_size > used ? page_size - used : 0);
    found.push_back(std::move(rec));
    return PageScanStep::PastPage;
  });
  return found;
}

}  // namespace tarnel::file_format
