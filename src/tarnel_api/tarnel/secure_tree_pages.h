#pragma once

// The pages of the variable and form trees: one node per 131,072-byte page, sealed and opened
// without its plaintext leaving secure memory.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "page_api/secure_vec.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/model/error.h"

namespace tarnel::engine {

class TarnelCore;
struct CommitState;

// Reads and writes the tree pages of one handle under its page key, which the handle derives
// once into secure memory and keeps.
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
  // The same for a node at depth (the root at 0) of a tree of the two kinds: a deeper node,
  // another kind or a payload outside secure memory is damage. The payload is
  // object().payload.secure_bytes().
  [[nodiscard]] Result<Node> read_node(uint64_t offset, int depth, uint8_t leaf_kind,
                                       uint8_t internal_kind) const;
  // Each node has a slot of its own, which the commit that replaces the node wipes whole: a
  // node reached twice, or one inside another's slot, would be wiped while still in use. The
  // offsets are sorted.
  [[nodiscard]] static Status check_own_slots(std::vector<uint64_t>& offsets);

  // Appends payload as the only object of a new page at the end of the store, with sequence as
  // its write sequence and object id; the staged pages are written first, since they may lie
  // where the end is now. Returns the page's offset.
  [[nodiscard]] Result<uint64_t> append(TarnelCore& core, uint8_t kind, uint64_t sequence,
                                        page_api::SecureVec payload) const;
  // The same under the commit's next page sequence.
  [[nodiscard]] Result<uint64_t> append_next(TarnelCore& core, CommitState& commit, uint8_t kind,
                                             page_api::SecureVec payload) const;
  // A node laid out for a gathered seal (its secrets read where they lie), appended under the
  // commit's next page sequence; payload need live only for the call.
  [[nodiscard]] Result<uint64_t> append_next_gathered(
      TarnelCore& core, CommitState& commit, uint8_t kind,
      const file_format::GatheredPayload& payload) const;
  // An internal node, whose keys and offsets are encoded in ordinary memory: copied into
  // secure memory and appended under the commit's next page sequence.
  [[nodiscard]] Result<uint64_t> append_next_internal(TarnelCore& core, CommitState& commit,
                                                      uint8_t kind,
                                                      std::span<const uint8_t> node) const;

  // Where the next new node page goes: a free slot within the stored bytes when there is one
  // (only slots freed by earlier commits are free, so nothing the durable commit reaches is
  // overwritten), else the end of the store past the pages placed so far. Nothing is written
  // until write_placed, and nothing else may be staged or appended in between.
  [[nodiscard]] Result<uint64_t> place(TarnelCore& core);
  // Seals the placed pages, every secret read where it lies, and writes each to its place.
  [[nodiscard]] Status write_placed(TarnelCore& core,
                                    std::span<const file_format::GatheredPageRequest> pages) const;

 private:
  SecureTreePages(const TarnelCore& core, const page_api::SecureVec& key)
      : core_(&core), page_key_(&key) {}
  const TarnelCore* core_;
  const page_api::SecureVec* page_key_;
  // The end of the store with the pages placed there so far; 0 until a page goes there.
  uint64_t placed_end_ = 0;
};

// Node pages of one tree write, placed as they are made (so that a parent can name its
// children's offsets) and sealed and written together, a batch at a time.
class PlacedTreePages {
 public:
  // Pages waiting to be sealed together, at most about this many at a time.
  static constexpr size_t kBatch = 16;

  PlacedTreePages(TarnelCore& core, CommitState& commit, SecureTreePages& pages)
      : core_(core), commit_(commit), pages_(pages) {}

  // Fixes the page's offset and its sequence (the commit's next); it is written by write.
  // payload's secrets must stay where they lie until then.
  [[nodiscard]] Result<uint64_t> place(uint8_t kind, file_format::GatheredPayload payload);
  [[nodiscard]] bool empty() const noexcept { return waiting_.empty(); }
  [[nodiscard]] bool full() const noexcept { return waiting_.size() >= kBatch; }
  // Seals and writes the pages waiting.
  [[nodiscard]] Status write();

 private:
  struct Waiting {
    uint64_t offset = 0;
    uint64_t sequence = 0;
    uint8_t kind = 0;
    file_format::GatheredPayload payload;
  };

  TarnelCore& core_;
  CommitState& commit_;
  SecureTreePages& pages_;
  std::vector<Waiting> waiting_;
};

}  // namespace tarnel::engine
