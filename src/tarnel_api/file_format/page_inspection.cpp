/*
 * Lists the pages found in a container held in memory, with their objects, sizes and free space.
 * inspect_pages derives the page key from the content key, tries to place a copy in secure memory,
 * and hands both to walk_pages, which reports back through Recorder's callbacks. Recorder appends
 * one entry per reported page to the vector that is returned.
 */
#include "tarnel_api/file_format/page_inspection.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/page_walk.h"

namespace tarnel::file_format {
namespace {

uint32_t clamp_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// Space left after the header and body: a 4096-byte page with a 1000-byte body has 4096 - 96 -
// 1000 = 3000 bytes free. A body that fills or overruns the page size gives 0 instead of wrapping.
uint32_t free_behind(uint64_t page_size, uint32_t body_length) {
  const uint64_t used = kPageHeaderSize + uint64_t{body_length};
  return clamp_u32(page_size > used ? page_size - used : 0);
}

// Records what the walk decodes; damaged places are passed over.
struct Recorder {
  // Refers to the caller's vector, which must outlive the recorder.
  std::vector<PageInspection>& found;

  // Fills what both kinds of page share. offset is where the page was found, page_offset where its
  // header says it was written; they differ for a page that was copied or moved.
  PageInspection record(const PageCandidate& candidate, const PageHeaderFields& header) {
    PageInspection rec;
    rec.offset = candidate.offset;
    rec.page_offset = header.page_offset;
    rec.write_sequence = header.write_sequence;
    rec.body_length = header.body_length;
    return rec;
  }
  // A secure page is listed with a single object and the fixed size kSecurePageSize, so no page
  // size is passed in.
  void secure(const PageCandidate& candidate, const PageHeaderFields& header,
              const ObjectInspection& object) {
    PageInspection rec = record(candidate, header);
    rec.objects.push_back(object);
    rec.object_count = 1;
    rec.page_size = static_cast<uint32_t>(kSecurePageSize);
    rec.free_bytes = free_behind(kSecurePageSize, header.body_length);
    found.push_back(std::move(rec));
  }
  void page(const PageCandidate& candidate, const PageHeaderFields& header,
            const DecodedPage& decoded, uint64_t page_size) {
    PageInspection rec = record(candidate, header);
    for (const PageObject& o : decoded.objects) {
      rec.objects.push_back(ObjectInspection{object_kind_label(o.kind), o.id, o.payload.len()});
    }
    // The values from the decoded page replace those record took from the header.
    rec.page_offset = decoded.page_offset;
    rec.write_sequence = decoded.write_sequence;
    rec.object_count = decoded.objects.size();
    rec.page_size = clamp_u32(page_size);
    rec.free_bytes = free_behind(page_size, header.body_length);
    found.push_back(std::move(rec));
  }
  void damaged(const PageCandidate&) {}
};

}  // namespace

std::vector<PageInspection> inspect_pages(std::span<const uint8_t> container, const TarnelId& id,
                                          std::span<const uint8_t> content_key) {
  std::vector<PageInspection> found;
  PageKey key;
  derive_content_key(content_key, key.span());
  // Without secure memory the secure attempts are skipped.
  std::optional<page_api::SecureVec> secure_key;
  if (auto secure = page_api::SecureVec::try_from_slice(std::as_const(key).span())) {
    secure_key.emplace(std::move(*secure));
  }
  // Reads of an in-memory image never fail, so the walk's status is dropped and whatever was
  // recorded is returned.
  MemoryImage image(container);
  Recorder recorder{found};
  (void)walk_pages(image, id, key, secure_key ? &*secure_key : nullptr, PageWalkRules{}, recorder);
  return found;
}

}  // namespace tarnel::file_format
