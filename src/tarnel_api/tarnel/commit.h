#pragma once

// How far a commit got, and what a failed one puts back.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "tarnel_api/keys/key_slot.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/storage/page_cache.h"
#include "tarnel_api/tarnel/commit_state.h"
#include "tarnel_api/tarnel/entry_journal.h"
#include "tarnel_api/tarnel/forms.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/pending_content.h"
#include "tarnel_api/tarnel/space_accounting.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/variables.h"
#include "tarnel_api/toc/toc_btree.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// How far a commit got: a failure before the header keeps the old commit (also when the sync
// before the header fails, which leaves the file's content in doubt); once the header is
// durable the new one stands.
// Superseded: another handle committed while this commit ran; the file's end is then theirs,
// not ours to cut back.
enum class CommitPhase : uint8_t {
  BeforeHeader,
  SyncFailed,
  Superseded,
  HeaderWrite,
  HeaderDurable
};

// Whether a step of the next commit may change entries or reference counts: pending files or
// links to write, a repack, a shared-frame rewrite or a redaction to run.
bool commit_may_change_entries(const PendingContent& pending,
                               const SpaceAccounting& space) noexcept;

// What a failed commit puts back. The contents tree and the dirty paths are moved here when the
// commit replaces them rather than copied up front; the reference counts are copied, and the
// namespace map kept, only when a step of this commit may change them: the whole map for a
// repack, else the entries of the pending files and links, and those the redaction changes as
// it changes them.
class CommitRollback {
 public:
  static CommitRollback capture(const Tarnel& t);

  // Where a step records the entries it changes; none when the whole map is kept.
  EntryJournal* entry_journal() noexcept { return entries_ ? nullptr : &journal_; }

  // Where the commit notes the paths it newly marks dirty.
  std::vector<model::TarnelPath>* dirty_journal() noexcept { return &dirty_marked_; }

  // Called by the step that replaces the contents tree, with the handle's old tree.
  void keep_contents(std::optional<toc::TocTreeNode> tree, std::vector<LeafRef> leaves,
                     std::set<model::TarnelPath> dirty) {
    contents_ =
        Contents{std::move(tree), std::move(leaves), std::move(dirty), dirty_marked_.size()};
  }

  // Adds to out the slots of the pages staged before the commit (those its flush writes) that
  // lie inside one of the slots taken from free space.
  void append_staged_slots_within(std::span<const storage::FreeSlot> taken,
                                  std::vector<storage::FreeSlot>& out) const {
    for (const auto& page : staged_.pages) {
      if (page.discard) continue;
      for (const auto& slot : taken) {
        if (slot.start <= page.offset && page.size <= slot.length &&
            page.offset - slot.start <= slot.length - page.size) {
          out.push_back({page.offset, page.size});
          break;
        }
      }
    }
  }

  // Puts the handle back as capture found it; the pages this commit staged are dropped.
  void restore(Tarnel& t) &&;
  // The pending content as capture found it, for a commit that no longer needs it: the last
  // hold on the bytes of the files the commit wrote.
  PendingContent take_pending() noexcept { return std::move(pending_); }
  // The copies of entries and paths, and the old contents tree, for a commit that no longer
  // needs them: they share with the handle only reference-counted, immutable leaves.
  std::shared_ptr<void> take_copies();

 private:
  struct Contents {
    std::optional<toc::TocTreeNode> tree;
    std::vector<LeafRef> leaves;
    std::set<model::TarnelPath> dirty;
    size_t dirty_marked = 0;  // of dirty_marked_, those the set holds
  };
  CommitState commit_;
  std::vector<keys::KeySlot> key_slots_;
  bool key_directory_dirty_ = false;
  std::optional<Forms::Saved> forms_;
  std::optional<Variables::Saved> variables_;
  SpaceAccounting::Saved space_;
  PendingContent pending_;
  std::optional<EntryTable> entries_;
  std::vector<std::pair<model::TarnelPath, std::optional<toc::TocEntry>>> own_entries_;
  EntryJournal journal_;
  std::optional<Contents> contents_;
  std::vector<model::TarnelPath> dirty_marked_;
  storage::PageCache::StagedPages staged_;
};

}  // namespace tarnel::engine
