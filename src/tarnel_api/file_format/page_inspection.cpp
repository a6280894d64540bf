#include "tarnel_api/file_format/page_inspection.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/keys/page_seal.h"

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
    keys::PageKey key;
    keys::derive_content_key(content_key, key.span());
    auto secure = page_api::SecureVec::try_from_slice(key.span());
    if (secure) page_key.emplace(std::move(*secure));
  }
  const uint64_t len = container.size();
  uint64_t offset = kFileHeaderSize;
  while (offset + kPageHeaderSize <= len) {
    const uint8_t* p = container.data() + offset;
    if (!std::equal(kPageMagic.begin(), kPageMagic.end(), p)) {
      ++offset;
      continue;
    }
    uint32_t body_length = crypto::load_u32(p + 44);
    uint64_t extent = uint64_t{crypto::load_u32(p + 12)} + body_length;
    if (offset + extent > len) break;
    auto bytes = container.subspan(static_cast<size_t>(offset), static_cast<size_t>(extent));
    // A secure page fills one 131072-byte slot, so nothing larger is tried as one.
    if (page_key && extent >= kPageHeaderSize && extent <= kSecurePageSize) {
      if (auto secure = decode_secure_variable_page_inspection(bytes, id, *page_key)) {
        PageInspection rec;
        rec.objects.push_back(*secure);
        rec.offset = offset;
        rec.page_offset = crypto::load_u64(p + 16);
        rec.write_sequence = crypto::load_u64(p + 24);
        rec.object_count = 1;
        rec.page_size = static_cast<uint32_t>(kSecurePageSize);
        rec.body_length = body_length;
        rec.free_bytes =
            clamp_u32(body_length > kMaxSecureSealedBody ? 0 : kMaxSecureSealedBody - body_length);
        found.push_back(std::move(rec));
        uint64_t step = crypto::round_up_1024(extent);
        offset += step > kMaxLargePageSize ? kSecurePageSize : step;
        continue;
      }
    }
    auto decoded = decode_page(bytes, id, content_key);
    if (!decoded) {
      ++offset;
      continue;
    }
    uint64_t page_size = crypto::round_up_1024(extent);
    if (page_size > kMaxLargePageSize) page_size = page_size_for_objects(decoded->objects);
    PageInspection rec;
    for (const PageObject& o : decoded->objects) {
      rec.objects.push_back(ObjectInspection{object_kind_label(o.kind), o.id, o.payload.len()});
    }
    rec.offset = offset;
    rec.page_offset = decoded->page_offset;
    rec.write_sequence = decoded->write_sequence;
    rec.object_count = decoded->objects.size();
    rec.page_size = clamp_u32(page_size);
    rec.body_length = body_length;
    uint64_t used = kPageHeaderSize + uint64_t{body_length};
    rec.free_bytes = clamp_u32(page_size > used ? page_size - used : 0);
    found.push_back(std::move(rec));
    // A zero-sized step cannot happen (extent is at least 96), so the scan always moves on.
    offset += std::max<uint64_t>(page_size, 1);
  }
  return found;
}

}  // namespace tarnel::file_format
