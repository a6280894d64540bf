#include "tarnel_api/tarnel/tarnel.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/object_stream.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/storage/page_cache.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/space_accounting.h"
#include "tarnel_api/tarnel/staged_pages.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

namespace {

bool has_file_data(std::span<const PageObject> objects) noexcept {
  return std::any_of(objects.begin(), objects.end(),
                     [](const PageObject& o) { return file_format::is_file_data_kind(o.kind); });
}

}  // namespace

Status TarnelCore::derive_page_key(file_format::PageKey& out) const {
  // Only the derivation holds the secure access: the read and the decryption that follow take
  // milliseconds, and every other thread's secure-memory work would wait for them.
  return with_content_key([&](std::span<const uint8_t> key) -> Status {
    file_format::derive_content_key(key, out.span());
    return {};
  });
}

Result<std::shared_ptr<const DecodedPage>> TarnelCore::read_page_shared(uint64_t offset) const {
  return read_page_through_cache(offset, false);
}

Result<std::shared_ptr<const DecodedPage>> TarnelCore::read_page_streamed(uint64_t offset) const {
  return read_page_through_cache(offset, true);
}

Result<std::shared_ptr<const DecodedPage>> TarnelCore::read_page_through_cache(
    uint64_t offset, bool streamed) const {
  if (shared_pages_) {
    // Published only after its offset check passed.
    if (auto found = shared_pages_->find(offset)) return found;
  }
  file_format::PageKey key;
  if (auto derived = derive_page_key(key); !derived) return std::unexpected(derived.error());
  const auto read_key = storage::PageReadKey::derived(std::as_const(key).span());
  auto page = streamed
                  ? page_cache_.read_page_streamed(storage_, offset, tarnel_id_, read_key)
                  : page_cache_.read_page_shared(storage_, offset, tarnel_id_, false, read_key);
  if (!page) return page;
  // A page whose header names another offset was copied or moved within the file.
  if (auto at = file_format::check_page_offset(**page, offset); !at) {
    return std::unexpected(at.error());
  }
  if (shared_pages_) shared_pages_->publish(offset, *page);
  return page;
}

Result<std::shared_ptr<const DecodedPage>> TarnelCore::read_page_once(uint64_t offset) const {
  const bool cached = page_cache_.contains(offset);
  auto page = read_page_shared(offset);
  // Decoded into the handle's own state at once: a cached copy would only take the budget
  // from pages that are read again.
  if (page && !cached) page_cache_.evict_cached(offset);
  return page;
}

Result<DecodedPage> TarnelCore::read_page(uint64_t offset) const {
  file_format::PageKey key;
  if (auto derived = derive_page_key(key); !derived) return std::unexpected(derived.error());
  auto page = page_cache_.read_page(storage_, offset, tarnel_id_, false,
                                    storage::PageReadKey::derived(std::as_const(key).span()));
  if (!page) return page;
  // A page whose header names another offset was copied or moved within the file.
  if (auto at = file_format::check_page_offset(*page, offset); !at) {
    return std::unexpected(at.error());
  }
  return page;
}

Result<TarnelCore::SizedPage> TarnelCore::size_page(std::span<const PageObject> objects) {
  SizedPage sized;
  if (has_file_data(objects)) {
    auto s = file_format::page_size_for_encoded_objects(objects);
    if (!s) return std::unexpected(s.error());
    sized.size = *s;
    return sized;
  }
  // The body is encoded (and compressed) once: for its size here and for sealing at flush.
  auto stream_len = file_format::object_stream_len(objects);
  if (!stream_len) return std::unexpected(stream_len.error());
  if (!file_format::uncompressed_objects_fit(file_format::kMaxPageSize, *stream_len)) {
    return std::unexpected(Error::security_limit("page body exceeds maximum page size"));
  }
  auto encoded = file_format::encode_page_plaintext(objects);
  if (!encoded) return std::unexpected(encoded.error());
  auto s = file_format::page_size_for_encoded_body(*encoded);
  if (!s) return std::unexpected(s.error());
  sized.size = *s;
  sized.body = std::move(*encoded);
  return sized;
}

void TarnelCore::stage_sized_page(uint64_t offset, uint64_t write_sequence,
                                  std::vector<PageObject> objects, SizedPage sized,
                                  bool discard_after_flush) {
  DecodedPage page{std::move(objects), offset, write_sequence};
  page_cache_.stage_decoded_page_with_policy(offset, sized.size, std::move(page),
                                             discard_after_flush, std::move(sized.body));
}

Status TarnelCore::write_decoded_page_at_with_policy(uint64_t offset, uint64_t write_sequence,
                                                     std::vector<PageObject> objects,
                                                     bool discard_after_flush) {
  auto sized = size_page(objects);
  if (!sized) return std::unexpected(sized.error());
  stage_sized_page(offset, write_sequence, std::move(objects), std::move(*sized),
                   discard_after_flush);
  return {};
}

Result<uint64_t> TarnelCore::storage_len() const {
  return storage_.len();
}

Result<uint64_t> TarnelCore::virtual_len() const {
  auto len = storage_.len();
  if (!len) return std::unexpected(len.error());
  return page_cache_.virtual_len(*len);
}

Result<uint64_t> TarnelCore::allocate_page_offset(uint64_t size) {
  if (auto slot = space_.allocate(size)) return slot->start;
  return virtual_len();
}

Status TarnelCore::flush_dirty_pages() {
  return with_content_key([&](std::span<const uint8_t> key) {
    return page_cache_.flush_dirty_pages(storage_, tarnel_id_, key);
  });
}

Status TarnelCore::flush_discardable_pages() {
  return with_content_key([&](std::span<const uint8_t> key) {
    return page_cache_.flush_discardable_pages(storage_, tarnel_id_, key);
  });
}

Status TarnelCore::zero_page_and_free(uint64_t offset, uint64_t length) {
  auto len = storage_.len();
  if (!len) return std::unexpected(len.error());
  uint64_t end = offset > std::numeric_limits<uint64_t>::max() - length
                     ? std::numeric_limits<uint64_t>::max()
                     : offset + length;
  if (end > *len) {
    // A page staged past the stored end was never written: content staged and removed before
    // the commit is dropped rather than written, and its range can take new pages at once.
    if (page_cache_.is_dirty(offset)) StagedPages(*this).drop_unwritten(offset, length, *len);
    return {};
  }
  // The durable header may still reach this page: the zeros are written only once the new
  // header is durable, by the commit's last phase. Until then nothing may read it from here.
  page_cache_.evict(offset);
  space_.note_redacted(offset, length);
  return {};
}

void StagedPages::discard(std::span<const storage::FreeSlot> pages) {
  auto stored = t_.storage_.len();
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    if (stored && it->start <= *stored && it->length <= *stored - it->start) {
      t_.page_cache_.evict(it->start);
      t_.space_.free_space().add(it->start, it->length);
    } else if (stored) {
      // Only staged: dropping it shortens the virtual end.
      drop_unwritten(it->start, it->length, *stored);
    } else {
      t_.page_cache_.evict(it->start);
    }
  }
}

StagedPages::Mark StagedPages::mark() const {
  Mark m;
  if (auto len = t_.storage_.len()) m.stored_len = *len;
  m.reused = t_.space_.reused_mark();
  return m;
}

void StagedPages::give_back(const Mark& mark) {
  const std::vector<storage::FreeSlot> reused = t_.space_.take_reused_slots_after(mark.reused);
  // Outside bulk import the pages were only staged, and discarding dropped them.
  if (t_.workload_profile_ != storage::WorkloadProfile::BulkImport || !mark.stored_len) return;
  const uint64_t before = *mark.stored_len;
  auto now = t_.storage_.len();
  if (!now) return;
  if (*now > before) {
    if (!t_.storage_.set_len(before)) return;
  } else if (reused.empty()) {
    return;
  }
  std::vector<uint8_t> zeros;
  for (const storage::FreeSlot& slot : reused) {
    if (slot.start >= before) continue;
    zeros.assign(static_cast<size_t>(std::min(slot.length, before - slot.start)), 0);
    (void)t_.storage_.write_at(slot.start, zeros);
  }
  (void)t_.storage_.sync();
  if (auto end = t_.virtual_len()) (void)t_.space_.clip_free_space(*end);
}

void StagedPages::drop_unwritten(uint64_t offset, uint64_t length, uint64_t stored_len) {
  t_.page_cache_.evict(offset);
  const uint64_t end = t_.page_cache_.virtual_len(stored_len);
  t_.space_.release_unwritten(offset, length, end);
}

void TarnelCore::publish_redacted_free_slots() {
  space_.publish_redacted_slots();
}

void TarnelCore::add_entry_record_refs(const TocEntry& entry) {
  space_.add_entry_refs(entry);
}

void TarnelCore::rebuild_record_ref_counts() {
  space_.rebuild_ref_counts(ns_.entries);
}

void TarnelCore::mark_toc_dirty(const TarnelPath& path) {
  // Paths mostly come in increasing order (a tree added in preorder), so the end is tried
  // first: past the last path that takes one comparison, elsewhere it falls back to a search.
  auto hint = ns_.dirty_toc_paths.end();
  mark_toc_dirty(path, hint);
}

void TarnelCore::mark_toc_dirty(const TarnelPath& path, std::set<TarnelPath>::iterator& hint) {
  auto& dirty = ns_.dirty_toc_paths;
  const size_t before = dirty.size();
  hint = dirty.insert(hint == dirty.end() ? hint : std::next(hint), path);
  if (dirty.size() != before && dirty_toc_journal_ != nullptr) dirty_toc_journal_->push_back(path);
}

void TarnelCore::mark_toc_dirty_paths(std::span<const TarnelPath> paths) {
  for (const auto& p : paths)
    mark_toc_dirty(p);
}

Result<const OwnerSigningKeyPair*> TarnelCore::require_owner_signing_key() const {
  if (!owner_signing_key_) {
    return std::unexpected(
        Error::invalid_operation("owner signing key is required before committing this tarnel"));
  }
  return &*owner_signing_key_;
}

}  // namespace tarnel::engine
