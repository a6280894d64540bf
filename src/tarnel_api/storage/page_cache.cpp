/*
 * Serves decoded pages by offset from memory, reads and decodes them from the store on a miss, and
 * holds staged pages until a flush seals and writes them. Misses and staging both end in
 * insert_shared, which charges the page's slot size to used_ and then evicts. The entries live in
 * pages_; queue_ and secure_order_ hold bare offsets that may be stale or repeated, so eviction
 * looks up what it pops. Offsets in dirty_ are passed over by eviction, and those also in discard_
 * leave the cache once written. A full flush writes the staged pages first and the zero fills
 * after them.
 */
#include "tarnel_api/storage/page_cache.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "tarnel_api/file_format/secure_page.h"

namespace tarnel::storage {

namespace {

using file_format::kMaxLargePageSize;
using file_format::kPageHeaderSize;
using file_format::kSecurePageSize;

// Clamps instead of wrapping, so an offset near the top plus a size still compares as past the
// end: 5 added to UINT64_MAX - 2 gives UINT64_MAX, not 2.
uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
// Stops at zero: a wrapped used_ would look enormous and make evict_over_budget drop pages that
// fit.
uint64_t sat_sub(uint64_t a, uint64_t b) noexcept {
  return b > a ? 0 : a - b;
}
void sat_inc(uint64_t& v) noexcept {
  v = sat_add(v, 1);
}

// Objects are cloned one at a time because a clone can fail; the first error discards the partial
// copy.
Result<DecodedPage> clone_page(const DecodedPage& page) {
  DecodedPage out;
  out.page_offset = page.page_offset;
  out.write_sequence = page.write_sequence;
  out.objects.reserve(page.objects.size());
  for (const auto& object : page.objects) {
    auto copy = object.try_clone();
    if (!copy) return std::unexpected(copy.error());
    out.objects.push_back(std::move(*copy));
  }
  return out;
}

}  // namespace

// A budget of zero turns off the caching of clean pages: pages read are not kept and flushed pages
// are evicted. Staging still works, because it inserts with force.
PageCache::PageCache(CacheMode mode) : mode_(mode), capacity_(mode.budget()) {}

// The read and seal buffers are not copied, since their content matters only within one call; the
// copy grows its own.
Result<PageCache> PageCache::try_clone() const {
  PageCache copy(mode_);
  copy.queue_ = queue_;
  copy.zero_fills_ = zero_fills_;
  copy.capacity_ = capacity_;
  copy.dirty_ = dirty_;
  copy.discard_ = discard_;
  copy.hits_ = hits_;
  copy.misses_ = misses_;
  copy.secure_order_ = secure_order_;
  copy.largest_staged_ = largest_staged_;
  copy.streamed_ = streamed_;
  for (const auto& [offset, entry] : pages_) {
    auto page = clone_page(*entry.page);
    if (!page) return std::unexpected(page.error());
    CachedPage c{std::make_shared<const DecodedPage>(std::move(*page)), entry.size, entry.hits,
                 entry.secure, entry.body};
    // The totals are summed up again from the entries, as the copy starts with both at zero.
    copy.used_ = sat_add(copy.used_, entry.size);
    if (entry.secure) copy.secure_used_ = sat_add(copy.secure_used_, entry.size);
    copy.pages_.emplace(offset, std::move(c));
  }
  return copy;
}

std::optional<uint64_t> PageCache::zero_fill(uint64_t offset) const {
  auto it = zero_fills_.find(offset);
  if (it == zero_fills_.end()) return std::nullopt;
  return it->second;
}

Result<std::span<const uint8_t>> PageCache::read_plain(Storage& storage, uint64_t offset,
                                                       uint64_t stored_len,
                                                       std::span<const uint8_t> header) {
  const auto len = static_cast<size_t>(stored_len);
  // The buffer grows but does not shrink. A smaller page uses its front part, and the span cut to
  // len hides what a larger page left behind.
  if (len > read_buffer_.size()) read_buffer_ = page_api::ZeroizingBuffer::uninitialized(len);
  std::span<uint8_t> bytes(read_buffer_.data(), len);
  // The header is already here: only the rest of the page is read.
  size_t head = std::min<size_t>(header.size(), bytes.size());
  std::memcpy(bytes.data(), header.data(), head);
  if (auto r = storage.read_at_into(offset + head, bytes.subspan(head)); !r) {
    return std::unexpected(r.error());
  }
  return std::span<const uint8_t>(bytes);
}

Result<DecodedPage> PageCache::read_page(Storage& storage, uint64_t offset, const TarnelId& id,
                                         bool secure, const PageReadKey& key) {
  auto shared = read_page_shared(storage, offset, id, secure, key);
  if (!shared) return std::unexpected(shared.error());
  // The only reference: the page was not cached, so it can be handed over without a copy.
  if (shared->use_count() == 1) {
    // Moving from the page is allowed because read_page_shared created it as a non-const object.
    // Pages made with make_shared<const DecodedPage> come back from there only as cache hits,
    // where the cache's own reference makes the count at least two.
    return std::move(const_cast<DecodedPage&>(**shared));
  }
  return clone_page(**shared);
}

// On a miss the header is read first, because it gives the stored length; that length selects the
// slot size and tells read_plain how much to fetch.
Result<std::shared_ptr<const DecodedPage>> PageCache::read_page_shared(
    Storage& storage, uint64_t offset, const TarnelId& id, bool secure, const PageReadKey& key) {
  if (auto it = pages_.find(offset); it != pages_.end()) {
    // An entry is served only under the kind it was cached as; a mismatch is an error and not a
    // reason to read again.
    if (it->second.secure != secure) return std::unexpected(Error::corrupt_record());
    sat_inc(hits_);
    sat_inc(it->second.hits);
    // The offset is queued once more without removing its earlier place; eviction later spends the
    // hit count on such repeats.
    queue_.push_back(offset);
    compact_queues();
    return it->second.page;
  }
  sat_inc(misses_);
  std::array<uint8_t, kPageHeaderSize> header{};
  if (auto r = storage.read_at_into(offset, header); !r) return std::unexpected(r.error());
  auto extent = file_format::page_extent(header);
  if (!extent) return std::unexpected(Error::corrupt_record());
  const uint64_t stored = *extent;
  // The budget is charged with this slot size, not with the shorter stored length.
  auto slot =
      file_format::page_size_for_stored_len(stored, secure ? kSecurePageSize : kMaxLargePageSize);
  if (!slot) return std::unexpected(slot.error());
  // A secure read needs a page key and a plain read must not carry one. This check also makes the
  // dereference of page_key() below valid.
  if (secure != (key.page_key() != nullptr)) return std::unexpected(Error::corrupt_record());

  Result<DecodedPage> page = std::unexpected(Error::corrupt_record());
  if (secure) {
    // Sealed bytes are not secret; the payload is opened straight into secure memory.
    auto raw = read_plain(storage, offset, stored, header);
    if (!raw) return std::unexpected(raw.error());
    page = file_format::decode_single_object_page_sealed(*raw, id, *key.page_key());
  } else {
    auto raw = read_plain(storage, offset, stored, header);
    if (!raw) return std::unexpected(raw.error());
    // A derived key takes precedence; the content key is used when none was given.
    page = key.derived_key() != nullptr
               ? file_format::decode_page_with_page_key(*raw, id, *key.derived_key())
               : file_format::decode_page(*raw, id, key.content_key());
  }
  if (!page) return std::unexpected(page.error());
  // Made non-const, so that a page nobody else holds can be moved out (read_page).
  std::shared_ptr<const DecodedPage> shared = std::make_shared<DecodedPage>(std::move(*page));
  // The local reference keeps the page alive even if the insertion evicts it again at once.
  if (capacity_ != 0 && *slot <= capacity_) insert_shared(offset, shared, *slot, secure, false);
  return shared;
}

// With misses at A and then B, the second call evicts A and remembers B. A hit leaves streamed_ as
// it is, so the remembered page goes at the next miss on another offset.
Result<std::shared_ptr<const DecodedPage>> PageCache::read_page_streamed(Storage& storage,
                                                                         uint64_t offset,
                                                                         const TarnelId& id,
                                                                         const PageReadKey& key) {
  if (!pages_.contains(offset)) {
    // A staged page is the commit's, never the stream's to drop.
    if (streamed_ && *streamed_ != offset && !dirty_.contains(*streamed_)) {
      evict_cached(*streamed_);
    }
    // Set before the read: should that fail, the next miss finds nothing to evict at this offset,
    // which does no harm.
    streamed_ = offset;
  }
  return read_page_shared(storage, offset, id, false, key);
}

// The size is taken off the totals before the erase, which invalidates the iterator. Offsets left
// in the queues are skipped or folded away later.
void PageCache::remove_entry(
    std::unordered_map<uint64_t, CachedPage, model::FastHash>::iterator it) {
  used_ = sat_sub(used_, it->second.size);
  if (it->second.secure) secure_used_ = sat_sub(secure_used_, it->second.size);
  pages_.erase(it);
}

void PageCache::insert_page_with_security(uint64_t offset, DecodedPage page, uint64_t size,
                                          bool secure, bool force) {
  insert_shared(offset, std::make_shared<const DecodedPage>(std::move(page)), size, secure, force);
}

void PageCache::insert_shared(uint64_t offset, std::shared_ptr<const DecodedPage> page,
                              uint64_t size, bool secure, bool force) {
  // Force lets staged pages in whatever their size, so used_ may exceed capacity_.
  if (!force && (capacity_ == 0 || size > capacity_)) return;
  // The old entry goes first so that its size is taken off; replacing it in place would count the
  // offset twice.
  evict_cached(offset);
  used_ = sat_add(used_, size);
  if (secure) {
    secure_used_ = sat_add(secure_used_, size);
    secure_order_.push_back(offset);
  }
  pages_.insert_or_assign(offset, CachedPage{std::move(page), size, 0, secure, std::nullopt});
  queue_.push_back(offset);
  // This can drop the new page itself if it is clean and an older occurrence of its offset is
  // still near the front of the queue.
  evict_over_budget();
  if (secure) evict_secure_over_limit();
  if (pages_.empty()) {
    queue_.clear();
    secure_order_.clear();
  }
  compact_queues();
}

// A hit buys a page another round. With the queue A, B, A and one hit on A, the first A spends the
// hit and goes to the back, B is removed, and A follows only if the cache is still over budget. A
// round either shortens the queue or spends a hit, so the loop ends.
void PageCache::evict_over_budget() {
  while (used_ > capacity_ && !queue_.empty()) {
    uint64_t front = queue_.front();
    queue_.pop_front();
    auto it = pages_.find(front);
    if (it == pages_.end()) continue;
    if (dirty_.contains(front)) {
      // Staged work is never dropped; the queue is not searched past it.
      queue_.push_back(front);
      return;
    }
    if (it->second.hits > 0) {
      --it->second.hits;
      queue_.push_back(front);
      continue;
    }
    remove_entry(it);
  }
}

// Strictly oldest first, hits do not count. With pages of 131,072 bytes the 4 MiB limit holds 32,
// and the 33rd pushes out the oldest.
void PageCache::evict_secure_over_limit() {
  while (secure_used_ > kSecureBudget && !secure_order_.empty()) {
    uint64_t oldest = secure_order_.front();
    secure_order_.pop_front();
    auto it = pages_.find(oldest);
    // The offset may be stale, or a plain page may have taken it since; neither may be removed on
    // behalf of the secure limit.
    if (it == pages_.end() || !it->second.secure || dirty_.contains(oldest)) continue;
    remove_entry(it);
  }
}

void PageCache::compact_queues() {
  // Hits append to the queue; while the cache stays under budget nothing takes them off, so
  // the queue is folded to one occurrence per live entry (the first, in order) once it is
  // far longer than the cache.
  const size_t limit = 2 * pages_.size() + 1024;
  auto fold = [&](OffsetQueue& q, bool secure_only) {
    if (q.size() <= limit) return;
    std::unordered_set<uint64_t> kept;
    OffsetQueue out;
    for (uint64_t o : q) {
      auto it = pages_.find(o);
      if (it == pages_.end() || (secure_only && !it->second.secure)) continue;
      if (kept.insert(o).second) out.push_back(o);
    }
    q.swap(out);
  };
  fold(queue_, false);
  fold(secure_order_, true);
}

void PageCache::stage_decoded_page_with_policy(uint64_t offset, uint64_t size, DecodedPage page,
                                               bool discard_after_flush,
                                               std::optional<EncodedPageBody> body) {
  // Zero fills are written after the pages in a full flush, so one left here would wipe the page
  // staged over it.
  zero_fills_.erase(offset);
  if (discard_after_flush) {
    discard_.insert(offset);
  } else {
    discard_.erase(offset);
  }
  // Marked before the insertion, whose eviction pass could otherwise drop the page at once, for
  // example with a budget of zero.
  dirty_.insert(offset);
  largest_staged_ = std::max(largest_staged_, size);
  insert_page_with_security(offset, std::move(page), size, false, true);
  // The insertion creates the entry without a body, so the body is attached afterwards.
  if (auto it = pages_.find(offset); it != pages_.end()) it->second.body = std::move(body);
}

// The marks must go along with the entry: a flush that finds a dirty offset without a page fails.
void PageCache::stage_zeroed_page(uint64_t offset, uint64_t length) {
  evict_cached(offset);
  dirty_.erase(offset);
  discard_.erase(offset);
  zero_fills_.insert_or_assign(offset, length);
}

// With 100 bytes stored, a largest page of 50 and staged pages at 90 (20 bytes) and 40 (30 bytes),
// the first moves the end to 110. The second could reach 90 at most, so the scan stops.
uint64_t PageCache::virtual_len(uint64_t storage_len) const {
  uint64_t end = storage_len;
  // From the highest offset down; below end - largest_staged_ no page can reach further.
  for (auto it = dirty_.rbegin(); it != dirty_.rend(); ++it) {
    if (sat_add(*it, largest_staged_) <= end) break;
    auto entry = pages_.find(*it);
    if (entry != pages_.end()) end = std::max(end, sat_add(*it, entry->second.size));
  }
  return end;
}

// Pages are sealed and written one by one. On an error the failing page and those after it stay
// dirty, while the ones before it are already written and unmarked.
Status PageCache::flush_dirty_offsets(Storage& storage, const TarnelId& id,
                                      std::span<const uint8_t> content_key,
                                      std::span<const uint64_t> offsets) {
  auto len = storage.len();
  if (!len) return std::unexpected(len.error());
  uint64_t end = *len;
  page_api::ZeroizingBuffer& bytes = seal_buffer_;
  std::vector<uint8_t> zeros;
  for (uint64_t o : offsets) {
    // Offsets that are not staged, or are repeated in the list, are skipped.
    if (!dirty_.contains(o)) {
      discard_.erase(o);
      continue;
    }
    auto it = pages_.find(o);
    if (it == pages_.end()) return std::unexpected(Error::corrupt_record());
    CachedPage& entry = it->second;
    if (entry.body) {
      if (auto r = file_format::seal_page_body_into(bytes, entry.size, id, entry.page->page_offset,
                                                    entry.page->write_sequence, content_key,
                                                    *entry.body);
          !r) {
        return std::unexpected(r.error());
      }
    } else if (auto r = file_format::encode_page_into(
                   bytes, entry.size, id, entry.page->page_offset, entry.page->write_sequence,
                   content_key, entry.page->objects);
               !r) {
      return std::unexpected(r.error());
    }
    // Zeros fill the gap up to the page in pieces no larger than the page: from 100 to 350 with a
    // page of 100, these are 100, 100 and 50.
    while (end < o) {
      uint64_t piece = std::min(entry.size, o - end);
      if (piece == 0) piece = o - end;  // a zero-sized entry must still close the gap
      if (zeros.size() < piece) zeros.assign(piece, 0);
      auto at = storage.append(std::span(zeros).first(piece));
      if (!at) return std::unexpected(at.error());
      if (*at != end) return std::unexpected(Error::corrupt_record());
      end = sat_add(end, piece);
    }
    if (o < end) {
      if (auto w = storage.write_at(o, bytes); !w) return w;
    } else {
      auto at = storage.append(bytes);
      if (!at) return std::unexpected(at.error());
      // The offset was sealed into the page, so a page that landed elsewhere is reported as
      // corrupt.
      if (*at != o) return std::unexpected(Error::corrupt_record());
      end = sat_add(o, bytes.size());
    }
    dirty_.erase(o);
    bool marked = discard_.erase(o) > 0;
    // A kept page becomes an ordinary clean entry. Nothing is trimmed here, so used_ may stay over
    // budget until the next insertion.
    if (capacity_ != 0 && !marked) {
      entry.body.reset();  // the plaintext is no longer needed once sealed
    } else {
      evict(o);
    }
  }
  return {};
}

Status PageCache::flush_dirty_pages(Storage& storage, const TarnelId& id,
                                    std::span<const uint8_t> content_key) {
  // Copied because the flush erases from dirty_ as it goes; the set yields the offsets in
  // ascending order.
  std::vector<uint64_t> offsets(dirty_.begin(), dirty_.end());
  if (auto r = flush_dirty_offsets(storage, id, content_key, offsets); !r) return r;
  // Asked again, because the pages just appended may have moved the end.
  auto len = storage.len();
  if (!len) return std::unexpected(len.error());
  std::vector<uint8_t> zeros;
  while (!zero_fills_.empty()) {
    auto it = zero_fills_.begin();
    auto [offset, length] = *it;
    // A fill never extends the store: 50 bytes at 80 in a store of 100 would end at 130, so that
    // record is dropped unwritten.
    if (sat_add(offset, length) <= *len && length > 0) {
      if (zeros.size() < length) zeros.assign(length, 0);
      if (auto w = storage.write_at(offset, std::span(zeros).first(length)); !w) return w;
    }
    zero_fills_.erase(it);
  }
  return {};
}

Status PageCache::flush_discardable_pages(Storage& storage, const TarnelId& id,
                                          std::span<const uint8_t> content_key) {
  std::vector<uint64_t> offsets(discard_.begin(), discard_.end());
  return flush_dirty_offsets(storage, id, content_key, offsets);
}

// Written straight to the store without being staged. The length is taken first because the page
// is sealed with its own offset, and the append must then land exactly there.
Result<uint64_t> PageCache::append_secure_single_object_page(Storage& storage,
                                                             const SecurePageAppend& request) {
  auto offset = storage.len();
  if (!offset) return std::unexpected(offset.error());
  auto page = file_format::encode_single_object_page_secure(
      request.id, *offset, request.write_sequence, request.page_key, request.kind,
      request.object_id, request.payload);
  if (!page) return std::unexpected(page.error());
  auto at = storage.append(*page);
  if (!at) return std::unexpected(at.error());
  if (*at != *offset) return std::unexpected(Error::corrupt_record());
  if (request.keep_cached && capacity_ != 0 && kSecurePageSize <= capacity_) {
    auto payload = request.payload.try_clone();
    if (!payload) return std::unexpected(Error(payload.error()));
    DecodedPage decoded;
    decoded.page_offset = *offset;
    decoded.write_sequence = request.write_sequence;
    decoded.objects.push_back(file_format::PageObject{file_format::PagePayload(std::move(*payload)),
                                                      request.object_id, request.kind});
    insert_page_with_security(*offset, std::move(decoded), kSecurePageSize, true, false);
  }
  return *offset;
}

// Leaves the dirty and discard marks, so for a staged page the caller has to insert a replacement
// or clear them.
void PageCache::evict_cached(uint64_t offset) {
  if (auto it = pages_.find(offset); it != pages_.end()) remove_entry(it);
}

void PageCache::evict(uint64_t offset) {
  evict_cached(offset);
  dirty_.erase(offset);
  discard_.erase(offset);
}

// Shares the decoded pages instead of copying them, which works because they do not change. Zero
// fills are not part of the snapshot.
PageCache::StagedPages PageCache::staged_pages() const {
  StagedPages staged;
  staged.pages.reserve(dirty_.size());
  for (uint64_t offset : dirty_) {
    auto it = pages_.find(offset);
    if (it == pages_.end()) continue;
    staged.pages.push_back(StagedPages::Page{offset, it->second.size, it->second.page,
                                             it->second.body, discard_.contains(offset)});
  }
  return staged;
}

// Marks are set before the insertion, as in staging, and largest_staged_ is built up again because
// clear() reset it.
void PageCache::clear_to(StagedPages staged) {
  clear();
  for (auto& p : staged.pages) {
    if (p.discard) discard_.insert(p.offset);
    dirty_.insert(p.offset);
    largest_staged_ = std::max(largest_staged_, p.size);
    insert_shared(p.offset, std::move(p.page), p.size, false, true);
    if (auto it = pages_.find(p.offset); it != pages_.end()) it->second.body = std::move(p.body);
  }
}

// Staged pages and zero fills are dropped unwritten; pages already handed out live on through
// their shared pointers.
void PageCache::clear() {
  used_ = 0;
  secure_used_ = 0;
  largest_staged_ = 0;
  streamed_.reset();
  pages_.clear();
  dirty_.clear();
  discard_.clear();
  zero_fills_.clear();
  queue_.clear();
  secure_order_.clear();
}

}  // namespace tarnel::storage
