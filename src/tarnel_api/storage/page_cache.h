#pragma once

// The page cache between the engine and the store.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/fast_hash.h"
#include "tarnel_api/storage/cache_options.h"
#include "tarnel_api/storage/offset_queue.h"
#include "tarnel_api/storage/storage.h"

namespace tarnel::storage {

using file_format::DecodedPage;
using file_format::EncodedPageBody;
using model::TarnelId;

// The key a page read needs: for a plain read, the content key's bytes (viewed inside the
// caller's read access); for a secure read, the 32-byte page key in secure memory.
class PageReadKey {
 public:
  static PageReadKey content_key(std::span<const uint8_t> bytes) noexcept {
    PageReadKey k;
    k.content_ = bytes;
    return k;
  }
  static PageReadKey page_key(const page_api::SecureVec& key) noexcept {
    PageReadKey k;
    k.page_key_ = &key;
    return k;
  }
  // The page key of ordinary pages, derived from the content key beforehand, so that the read
  // and the decryption run outside the content key's secure access (which every thread of the
  // process waits for).
  static PageReadKey derived(std::span<const uint8_t, file_format::kPageKeySize> key) noexcept {
    PageReadKey k;
    k.derived_ = key;
    k.has_derived_ = true;
    return k;
  }
  const page_api::SecureVec* page_key() const noexcept { return page_key_; }
  std::span<const uint8_t> content_key() const noexcept { return content_; }
  const std::span<const uint8_t, file_format::kPageKeySize>* derived_key() const noexcept {
    return has_derived_ ? &derived_ : nullptr;
  }

 private:
  PageReadKey() = default;
  const page_api::SecureVec* page_key_ = nullptr;
  std::span<const uint8_t> content_;
  std::span<const uint8_t, file_format::kPageKeySize> derived_{kNoKey};
  bool has_derived_ = false;
  static constexpr std::array<uint8_t, file_format::kPageKeySize> kNoKey{};
};

// One secure single-object page to seal and append (a variable or form tree node).
struct SecurePageAppend {
  const page_api::SecureVec& page_key;
  const page_api::SecureVec& payload;
  TarnelId id;
  uint64_t write_sequence = 0;
  uint64_t object_id = 0;
  uint8_t kind = 0;
  // Off for a caller that holds the node's content itself.
  bool keep_cached = true;
};

// The write-back cache of decoded pages of one tarnel, keyed by page offset. Clean pages stay
// within a byte budget (second-chance eviction); staged (dirty) pages are never evicted and
// reach the store only through a flush, in ascending offset order. One thread at a time.
class PageCache {
 public:
  // Cached secure pages never sum to more than this, whatever the budget, so that they stay
  // within a small share of the process's locked memory.
  static constexpr uint64_t kSecureBudget = 4ull << 20;

  explicit PageCache(CacheMode mode = CacheMode::automatic());
  PageCache(PageCache&&) noexcept = default;
  PageCache& operator=(PageCache&&) noexcept = default;
  // A deep copy (secure payloads into new secure memory), for worker threads.
  [[nodiscard]] Result<PageCache> try_clone() const;

  // The page at offset, from the cache or decoded from the store.
  [[nodiscard]] Result<DecodedPage> read_page(Storage& storage, uint64_t offset, const TarnelId& id,
                                              bool secure, const PageReadKey& key);
  // The same page shared with the cache instead of copied: it never changes, and a page staged
  // or evicted later at the offset leaves it as it was.
  [[nodiscard]] Result<std::shared_ptr<const DecodedPage>> read_page_shared(
      Storage& storage, uint64_t offset, const TarnelId& id, bool secure, const PageReadKey& key);
  // The same for a plain page of content read once, front to back (the pieces of a large
  // file): the page the stream read before this one leaves the cache once the stream moves on
  // from it, so that a stream holds one page of the budget and pushes out nothing that is
  // read again. A page already cached is served and kept as any other.
  [[nodiscard]] Result<std::shared_ptr<const DecodedPage>> read_page_streamed(
      Storage& storage, uint64_t offset, const TarnelId& id, const PageReadKey& key);
  // Caches a page of `size` bytes, evicting clean pages as needed; without force, a page that
  // does not fit the budget is not cached.
  void insert_page_with_security(uint64_t offset, DecodedPage page, uint64_t size, bool secure,
                                 bool force);
  // Stages a page to be written with `size` bytes at the next flush. A body encoded when the
  // page was sized is sealed as it is, so the objects are not compressed again.
  void stage_decoded_page_with_policy(uint64_t offset, uint64_t size, DecodedPage page,
                                      bool discard_after_flush,
                                      std::optional<EncodedPageBody> body = std::nullopt);
  // Records a slot to overwrite with zeros at the next full flush, dropping any page there.
  void stage_zeroed_page(uint64_t offset, uint64_t length);
  // Where the file ends once the staged pages are written.
  uint64_t virtual_len(uint64_t storage_len) const;

  [[nodiscard]] Status flush_dirty_pages(Storage& storage, const TarnelId& id,
                                         std::span<const uint8_t> content_key);
  [[nodiscard]] Status flush_dirty_offsets(Storage& storage, const TarnelId& id,
                                           std::span<const uint8_t> content_key,
                                           std::span<const uint64_t> offsets);
  [[nodiscard]] Status flush_discardable_pages(Storage& storage, const TarnelId& id,
                                               std::span<const uint8_t> content_key);
  // Seals one object from secure memory into a 131,072-byte page appended at the store's end.
  [[nodiscard]] Result<uint64_t> append_secure_single_object_page(Storage& storage,
                                                                  const SecurePageAppend& request);

  // Drops the cached entry only.
  void evict_cached(uint64_t offset);
  // Drops the entry and its dirty and discard marks.
  void evict(uint64_t offset);
  // Drops everything but the counters and the budget.
  void clear();

  // The pages staged now, to be put back after a failed operation wrote or replaced some.
  struct StagedPages {
    struct Page {
      uint64_t offset = 0;
      uint64_t size = 0;
      std::shared_ptr<const DecodedPage> page;
      std::optional<EncodedPageBody> body;
      bool discard = false;
    };
    std::vector<Page> pages;
  };
  StagedPages staged_pages() const;
  // clear(), then stages those pages again as they were.
  void clear_to(StagedPages staged);

  CacheMode mode() const noexcept { return mode_; }
  uint64_t capacity() const noexcept { return capacity_; }
  uint64_t used() const noexcept { return used_; }
  uint64_t entries() const noexcept { return pages_.size(); }
  uint64_t hits() const noexcept { return hits_; }
  uint64_t misses() const noexcept { return misses_; }
  uint64_t secure_used() const noexcept { return secure_used_; }
  bool contains(uint64_t offset) const { return pages_.contains(offset); }
  bool is_dirty(uint64_t offset) const { return dirty_.contains(offset); }
  bool is_discardable(uint64_t offset) const { return discard_.contains(offset); }
  std::optional<uint64_t> zero_fill(uint64_t offset) const;
  const std::set<uint64_t>& dirty_offsets() const noexcept { return dirty_; }
  bool has_zero_fills() const noexcept { return !zero_fills_.empty(); }
  // Pages staged or zeroed here that the store does not hold yet: readers that bypass this
  // cache would miss them.
  bool holds_unwritten_pages() const noexcept { return !dirty_.empty() || !zero_fills_.empty(); }

 private:
  struct CachedPage {
    std::shared_ptr<const DecodedPage> page;
    uint64_t size = 0;
    uint64_t hits = 0;
    bool secure = false;
    std::optional<EncodedPageBody> body;  // only while staged
  };

  void insert_shared(uint64_t offset, std::shared_ptr<const DecodedPage> page, uint64_t size,
                     bool secure, bool force);
  void remove_entry(std::unordered_map<uint64_t, CachedPage, model::FastHash>::iterator it);
  void evict_over_budget();
  void evict_secure_over_limit();
  void compact_queues();
  // The sealed page, read into read_buffer_: valid until the next read.
  [[nodiscard]] Result<std::span<const uint8_t>> read_plain(Storage& storage, uint64_t offset,
                                                            uint64_t stored_len,
                                                            std::span<const uint8_t> header);

  CacheMode mode_;
  OffsetQueue queue_;
  std::unordered_map<uint64_t, CachedPage, model::FastHash> pages_;
  std::unordered_map<uint64_t, uint64_t, model::FastHash> zero_fills_;
  uint64_t capacity_ = 0;
  uint64_t used_ = 0;
  std::set<uint64_t> dirty_;
  std::set<uint64_t> discard_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  // Secure entries in insertion order (oldest first), for the secure limit.
  OffsetQueue secure_order_;
  uint64_t secure_used_ = 0;
  // The page the last streamed miss brought in.
  std::optional<uint64_t> streamed_;
  // No staged page since the last clear was larger; bounds the scan in virtual_len.
  uint64_t largest_staged_ = 0;
  // Sealed bytes only, reused from read to read: memory touched for the first time costs more
  // than the decryption of a page, so a fresh buffer per miss would double its cost.
  // Sealed bytes, not secret; a recycled block all the same, which comes without a page fault
  // per 4 KiB when it is first filled.
  page_api::ZeroizingBuffer read_buffer_;
  // The same for pages sealed on their way to storage, sealed in place: a fresh buffer of 8 MiB
  // took a page fault per 4 KiB on the first page a handle wrote, while the workers that
  // compress the next pieces waited for that write.
  page_api::ZeroizingBuffer seal_buffer_;
};

// A handle moves its cache when it is returned, and that move may not fail.
static_assert(std::is_nothrow_move_constructible_v<PageCache> &&
              std::is_nothrow_move_assignable_v<PageCache>);

}  // namespace tarnel::storage
