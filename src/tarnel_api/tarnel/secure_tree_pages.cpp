/*
 * Turns the nodes of a tree into sealed pages of one object each, and back, under a page key kept
 * in the core. Reading checks a page's offset, object count, kind and depth before a caller sees
 * the node. Writing goes one of two ways: a page is appended at once, or offsets are handed out
 * first by place and the pages sealed later in batches by write_placed. PlacedTreePages drives the
 * second way, queueing payloads with their offset and sequence until write. Both ways flush staged
 * pages before they rely on the store's length.
 */
#include "tarnel_api/tarnel/secure_tree_pages.h"

#include <algorithm>
#include <utility>

#include "page_api/secure_string.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/storage/page_cache.h"
#include "tarnel_api/tarnel/commit_state.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

namespace {

// Every secret of a tree is text; one that is not would make the tree unreadable.
Status check_utf8(std::span<const uint8_t> bytes) {
  if (!page_api::is_utf8(bytes)) return std::unexpected(Error(page_api::Error::InvalidUtf8));
  return {};
}

// Pages sealed per read access: each holds the process's heap lock while it runs.
constexpr size_t kPagesPerSeal = 16;

}  // namespace

// The key is derived on the first call and stored in the core, so later calls reuse it. The
// returned object holds pointers to the core and to that key, so it must not outlive the core, and
// the key must stay in place meanwhile.
Result<SecureTreePages> SecureTreePages::open(const TarnelCore& core) {
  if (!core.tree_page_key_) {
    auto key = file_format::derive_page_key_secure(core.content_key_);
    if (!key) return std::unexpected(key.error());
    core.tree_page_key_ = std::move(*key);
  }
  return SecureTreePages(core, *core.tree_page_key_);
}

Result<SecureTreePages::Node> SecureTreePages::read(uint64_t offset) const {
  auto page = core_->page_cache_.read_page_shared(core_->storage_, offset, core_->tarnel_id_, true,
                                                  storage::PageReadKey::page_key(*page_key_));
  if (!page) return std::unexpected(page.error());
  if (auto at = file_format::check_page_offset(**page, offset); !at) {
    return std::unexpected(at.error());
  }
  // A tree is read once per handle, into its map: kept in the cache its decrypted pages would
  // only hold locked memory.
  core_->page_cache_.evict_cached(offset);
  // Node::object() takes the front of the list without a check, so an empty page must be refused
  // here; a second object would go unnoticed.
  if ((*page)->objects.size() != 1) return std::unexpected(Error::corrupt_record());
  return Node{std::move(*page)};
}

namespace {

// The root is at depth 0; deeper trees than this are refused as damaged.
constexpr int kMaxDepth = 8;

}  // namespace

Result<SecureTreePages::Node> SecureTreePages::read_node(uint64_t offset, int depth,
                                                         uint8_t leaf_kind,
                                                         uint8_t internal_kind) const {
  // Depth 8 still passes and 9 fails, so a path holds at most nine nodes. This also ends a descent
  // through offsets that form a loop, provided the caller raises depth at each step.
  if (depth > kMaxDepth) return std::unexpected(Error::corrupt_record());
  auto node = read(offset);
  if (!node) return node;
  const auto& object = node->object();
  if ((object.kind != leaf_kind && object.kind != internal_kind) ||
      object.payload.secure_bytes() == nullptr) {
    return std::unexpected(Error::corrupt_record());
  }
  return node;
}

// Once sorted, only neighbours need comparing: if each starts a full page after the one before, no
// two slots overlap. Offsets 0 and 131072 pass, 0 and 131071 fail, and a duplicate fails with a
// difference of 0.
Status SecureTreePages::check_own_slots(std::vector<uint64_t>& offsets) {
  std::sort(offsets.begin(), offsets.end());
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] - offsets[i - 1] < file_format::kSecurePageSize) {
      return std::unexpected(Error::corrupt_record());
    }
  }
  return {};
}

Result<uint64_t> SecureTreePages::append(TarnelCore& core, uint8_t kind, uint64_t sequence,
                                         page_api::SecureVec payload) const {
  if (core.page_cache_.holds_unwritten_pages()) {
    if (auto r = core.flush_dirty_pages(); !r) return std::unexpected(r.error());
  }
  // The handle's map holds what the page does: the cache keeps no copy.
  return core.page_cache_.append_secure_single_object_page(
      core.storage_, storage::SecurePageAppend{*page_key_, payload, core.tarnel_id_, sequence,
                                               sequence, kind, false});
}

Result<uint64_t> SecureTreePages::place(TarnelCore& core) {
  constexpr uint64_t kSize = file_format::kSecurePageSize;
  if (placed_end_ == 0) {
    // Staged pages may lie where the end is now, and slots past the stored bytes are theirs.
    if (core.page_cache_.holds_unwritten_pages()) {
      if (auto r = core.flush_dirty_pages(); !r) return std::unexpected(r.error());
    }
    auto len = core.storage_.len();
    if (!len) return std::unexpected(len.error());
    placed_end_ = *len;
  }
  if (auto slot = core.space_.free_space().allocate(kSize)) {
    // The slot must end at or before placed_end_. Subtracting after the first test avoids overflow
    // in start + kSize. With placed_end_ at 262144, a slot at 131072 fits exactly, while one at
    // 196608 has only 65536 bytes left and goes back to the free space.
    if (slot->start <= placed_end_ && kSize <= placed_end_ - slot->start) {
      core.space_.note_reused(slot->start, kSize);
      return slot->start;
    }
    core.space_.free_space().add(slot->start, kSize);
  }
  // The store has not grown yet, so the end is counted here: from 262144, two calls that find no
  // free slot return 262144 and 393216.
  const uint64_t at = placed_end_;
  placed_end_ += kSize;
  return at;
}

Status SecureTreePages::write_placed(
    TarnelCore& core, std::span<const file_format::GatheredPageRequest> pages) const {
  // Forty pages are sealed as 16, 16 and 8. An error in a later batch leaves the earlier batches
  // written.
  for (size_t first = 0; first < pages.size(); first += kPagesPerSeal) {
    const auto batch = pages.subspan(first, std::min(kPagesPerSeal, pages.size() - first));
    auto sealed = file_format::encode_single_object_pages_gathered(core.tarnel_id_, *page_key_,
                                                                   batch, check_utf8);
    if (!sealed) return std::unexpected(sealed.error());
    for (size_t i = 0; i < batch.size(); ++i) {
      // The length is read again for each page because an append in this loop moves the end.
      auto len = core.storage_.len();
      if (!len) return std::unexpected(len.error());
      const uint64_t at = batch[i].page_offset;
      // Nothing read from the slot before may be served from the cache again.
      core.page_cache_.evict_cached(at);
      // A reused slot lies below the end and is overwritten; a page placed at the end is appended.
      if (at < *len) {
        if (auto r = core.storage_.write_at(at, (*sealed)[i]); !r) return r;
        continue;
      }
      auto appended = core.storage_.append((*sealed)[i]);
      if (!appended) return std::unexpected(appended.error());
      // Parents already name this offset, so the page must land exactly there. Pages placed at the
      // end must therefore come in the order they were placed.
      if (*appended != at) return std::unexpected(Error::corrupt_record());
    }
  }
  return {};
}

Result<uint64_t> SecureTreePages::append_next(TarnelCore& core, CommitState& commit, uint8_t kind,
                                              page_api::SecureVec payload) const {
  // Raised before the append, so a failed append still uses up its number.
  ++commit.page_sequence;
  return append(core, kind, commit.page_sequence, std::move(payload));
}

Result<uint64_t> SecureTreePages::append_next_gathered(
    TarnelCore& core, CommitState& commit, uint8_t kind,
    const file_format::GatheredPayload& payload) const {
  // Staged pages may lie where the end is now.
  if (core.page_cache_.holds_unwritten_pages()) {
    if (auto r = core.flush_dirty_pages(); !r) return std::unexpected(r.error());
  }
  auto end = core.storage_.len();
  if (!end) return std::unexpected(end.error());
  ++commit.page_sequence;
  const file_format::GatheredPageRequest request{*end, commit.page_sequence, kind,
                                                 commit.page_sequence, &payload};
  // The request's offset equals the store's length, so write_placed takes its append branch.
  if (auto r = write_placed(core, std::span(&request, 1)); !r) return std::unexpected(r.error());
  return *end;
}

Result<uint64_t> SecureTreePages::append_next_internal(TarnelCore& core, CommitState& commit,
                                                       uint8_t kind,
                                                       std::span<const uint8_t> node) const {
  auto payload = page_api::SecureVec::try_from_slice(node);
  if (!payload) return std::unexpected(Error(payload.error()));
  return append_next(core, commit, kind, std::move(*payload));
}

Result<uint64_t> PlacedTreePages::place(uint8_t kind, file_format::GatheredPayload payload) {
  auto at = pages_.place(core_);
  if (!at) return at;
  // Counted only once an offset is found, so a failed placement uses no sequence number.
  ++commit_.page_sequence;
  waiting_.push_back(Waiting{*at, commit_.page_sequence, kind, std::move(payload)});
  return at;
}

Status PlacedTreePages::write() {
  if (waiting_.empty()) return {};
  std::vector<file_format::GatheredPageRequest> requests;
  requests.reserve(waiting_.size());
  for (const auto& w : waiting_)
    requests.push_back({w.offset, w.sequence, w.kind, w.sequence, &w.payload});
  // The requests point at payloads inside waiting_, which must not change until this returns. On
  // failure the pages stay queued with their offsets and sequences.
  if (auto r = pages_.write_placed(core_, requests); !r) return r;
  waiting_.clear();
  return {};
}

}  // namespace tarnel::engine
