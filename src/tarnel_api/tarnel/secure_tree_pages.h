#pragma once

// The pages of the variable and form trees: one node per 131,072-byte page, sealed and opened
// without its plaintext leaving secure memory.

#include <cstdint>
#include <memory>

#include "page_api/secure_vec.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/model/error.h"

namespace tarnel::engine {

class TarnelCore;

// Reads and appends the tree pages of one handle under one page key, derived once into secure
// memory for a whole load or write.
class SecureTreePages {
 public:
  [[nodiscard]] static Result<SecureTreePages> open(const TarnelCore& core);

  // The only object of the page at offset, shared with the page cache's read: no copy is made,
  // and the cache keeps none.
  struct Node {
    std::shared_ptr<const file_format::DecodedPage> page;
    const file_format::PageObject& object() const noexcept { return page->objects.front(); }
  };
  [[nodiscard]] Result<Node> read(uint64_t offset) const;

  // Appends payload as the only object of a new page at the end of the store, with sequence as
  // its write sequence and object id; the staged pages are written first, since they may lie
  // where the end is now. Returns the page's offset.
  [[nodiscard]] Result<uint64_t> append(TarnelCore& core, uint8_t kind, uint64_t sequence,
                                        page_api::SecureVec payload) const;

 private:
  SecureTreePages(const TarnelCore& core, page_api::SecureVec key)
      : core_(&core), page_key_(std::move(key)) {}
  const TarnelCore* core_;
  page_api::SecureVec page_key_;
};

}  // namespace tarnel::engine
