#pragma once

// One walk over the raw bytes of a container that judges every page it meets by the same
// rules, for page inspection and for the recovery scan: it trusts no header, tree or cache,
// only what each page's own header and seal say.

#include <cstdint>
#include <optional>

#include "page_api/secure_vec.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/image_reader.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

// Where page inspection and recovery part ways.
struct PageWalkRules {
  // A page whose declared extent runs past the end of the image ends the walk; otherwise it
  // counts as damaged and the walk goes on one byte further, so that a damaged length field
  // hides nothing behind it.
  bool stop_past_end = true;
  // After a variable or form tree page the walk resumes behind the whole 131072-byte slot such
  // a page fills; otherwise at the first 1024-byte boundary behind its body.
  bool step_over_secure_slot = false;
  // Where the walk starts: the first byte after the file header, or after that of a tarnel
  // that lies behind another in the image.
  uint64_t from = kFileHeaderSize;
};

// The shortest image that can hold a page after the file header.
inline constexpr uint64_t kMinPagedImage = 2 * kFileHeaderSize;

// Walks the image from the first byte after the file header and tells the visitor what it
// finds at every position that holds the page magic:
//   visitor.secure(candidate, header, object) for a variable or form tree page, opened
//     without its plaintext leaving secure memory (such a page counts as damaged when
//     secure_key, the same page key in secure memory, is not given);
//   visitor.page(candidate, header, decoded, page_size) for any other page that decodes,
//     page_size being the slot it fills;
//   visitor.damaged(candidate) for one that does not (a bad header, a failed seal, a length
//     that no page has or that runs past the end).
// Pages are opened with key, the page key.
// Only a failed read of the image is an error.
template <class Visitor>
Status walk_pages(ImageReader& image, const TarnelId& id, const PageKey& key,
                  const page_api::SecureVec* secure_key, PageWalkRules rules, Visitor& visitor) {
  if (image.size() < kMinPagedImage) return {};
  return scan_pages(image, rules.from, [&](const PageCandidate& candidate) {
    switch (candidate.fit) {
      case PageCandidate::Fit::Whole:
        break;
      case PageCandidate::Fit::PastEnd:
        visitor.damaged(candidate);
        return rules.stop_past_end ? PageScanStep::Stop : PageScanStep::NextByte;
      case PageCandidate::Fit::Oversized:
        visitor.damaged(candidate);
        return PageScanStep::NextByte;
    }
    auto header = read_page_header(candidate.bytes);
    if (!header) {
      visitor.damaged(candidate);
      return PageScanStep::NextByte;
    }
    // A tree page holds secrets: it is opened only in secure memory, never by the ordinary
    // decode into plain memory. Such a page fills one slot, so nothing larger is one.
    if (candidate.extent <= kSecurePageSize &&
        looks_like_secure_node_page(candidate.bytes, *header, key)) {
      if (secure_key != nullptr) {
        if (auto object =
                decode_secure_variable_page_inspection(candidate.bytes, id, *secure_key)) {
          visitor.secure(candidate, *header, *object);
          return rules.step_over_secure_slot ? PageScanStep::PastFullSlot : PageScanStep::PastPage;
        }
      }
      visitor.damaged(candidate);
      return PageScanStep::NextByte;
    }
    auto decoded = decode_page_with_page_key(candidate.bytes, id, key.span());
    if (!decoded) {
      visitor.damaged(candidate);
      return PageScanStep::NextByte;
    }
    visitor.page(candidate, *header, *decoded, page_scan_stride(candidate.extent));
    return PageScanStep::PastPage;
  });
}

}  // namespace tarnel::file_format
