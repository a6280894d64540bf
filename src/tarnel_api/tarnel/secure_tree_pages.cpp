#include "tarnel_api/tarnel/secure_tree_pages.h"

#include <utility>

#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/storage/page_cache.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

Result<SecureTreePages> SecureTreePages::open(const TarnelCore& core) {
  auto key = file_format::derive_page_key_secure(core.content_key_);
  if (!key) return std::unexpected(key.error());
  return SecureTreePages(core, std::move(*key));
}

Result<SecureTreePages::Node> SecureTreePages::read(uint64_t offset) const {
  auto page = core_->page_cache_.read_page_shared(core_->storage_, offset, core_->tarnel_id_, true,
                                                  storage::PageReadKey::page_key(page_key_));
  if (!page) return std::unexpected(page.error());
  if (auto at = file_format::check_page_offset(**page, offset); !at) {
    return std::unexpected(at.error());
  }
  if ((*page)->objects.size() != 1) return std::unexpected(Error::corrupt_record());
  return Node{std::move(*page)};
}

Result<uint64_t> SecureTreePages::append(TarnelCore& core, uint8_t kind, uint64_t sequence,
                                         page_api::SecureVec payload) const {
  if (auto r = core.flush_dirty_pages(); !r) return std::unexpected(r.error());
  return core.page_cache_.append_secure_single_object_page(
      core.storage_,
      storage::SecurePageAppend{page_key_, payload, core.tarnel_id_, sequence, sequence, kind});
}

}  // namespace tarnel::engine
