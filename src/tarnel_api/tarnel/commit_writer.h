#pragma once

// The pages a commit writes: the pending symlinks' records, the repack of small files and the
// redaction of released records, then the variable and form trees, the contents tree, the
// key-directory mirrors, the free index and the commit records, and after the header the
// wiping of the slots the commit superseded.

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/payload.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/tarnel/commit_state.h"
#include "tarnel_api/tarnel/entry_journal.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/space_accounting.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/toc_btree.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// Writes the commit's pages for one handle: it reads the namespace, the slots and the space of
// the handle and stages its pages through it; the commit state is advanced as pages are
// placed. A step that fails leaves the rest to the caller's rollback.
class CommitWriter {
 public:
  explicit CommitWriter(Tarnel& t) noexcept
      : t_(t), commit_(t.commit_), space_(t.space_), ns_(t.ns_) {}

  // --- pending content: symlinks, the repack and the redaction ---
  // Writes the records of the pending symlinks, packed into as few pages as hold them.
  [[nodiscard]] Status write_pending_symlinks();
  // just_packed: the paths of the files this commit's flush wrote, which the repack leaves.
  [[nodiscard]] Status repack_small_files(const std::set<model::TarnelPath>& just_packed);
  // The frames whose files the repack moves: those that gain from it, fewest live bytes first,
  // up to budget live bytes.
  std::set<uint64_t> frames_to_repack(const std::set<model::TarnelPath>& just_packed,
                                      uint64_t budget) const;
  // Moves the other live files out of the shared frames released since the last commit, one
  // new frame per old frame, so that the redaction can wipe the old ones; a frame no live file
  // is left in is simply wiped. journal, when given, gets every entry before it changes.
  [[nodiscard]] Status rewrite_released_shared_frames(EntryJournal* journal);
  // journal, when given, gets every entry before the step changes it.
  [[nodiscard]] Status process_pending_redactions(EntryJournal* journal);

  // --- variables and forms: the steps their module fills in ---
  [[nodiscard]] Status redact_superseded_variable_pages();
  [[nodiscard]] Status redact_superseded_form_pages();
  // They run only when the maps are dirty.
  [[nodiscard]] Status write_variable_tree();
  [[nodiscard]] Status write_form_tree();

  // --- contents tree ---
  struct ContentsTree {
    toc::TocTreeNode root;
    std::vector<LeafRef> leaves;
  };
  // Writes the leaves that changed and the internal nodes above them; the handle's tree is
  // left as it was for the caller to replace.
  [[nodiscard]] Result<ContentsTree> write_contents_tree();

  // --- key directory, free index and commit records ---
  [[nodiscard]] Status write_key_directory_mirrors_if_dirty();
  [[nodiscard]] Result<uint64_t> write_free_index();
  // Both return what the next step needs: the root's checksum, signed by the auth.
  [[nodiscard]] Result<file_format::Checksum> write_commit_root();
  [[nodiscard]] Status write_commit_auth(const file_format::Checksum& root_checksum);

  // Writes zeros over the slots this commit superseded and syncs them; only once the new
  // header is durable.
  [[nodiscard]] Status wipe_redacted_slots();

 private:
  struct PendingSymlinkObject {
    file_format::PageObject object;
    model::TarnelPath link;
  };
  [[nodiscard]] Status write_symlink_recovery_page(std::vector<PendingSymlinkObject> group);
  [[nodiscard]] Result<uint64_t> append_toc_page(uint8_t kind, page_api::ZeroizingBuffer node);
  // Stages a sized contents page in a free slot that fits, else at the end.
  [[nodiscard]] Result<uint64_t> place_toc_page(std::vector<PageObject> objects,
                                                Tarnel::SizedPage sized);
  // A leaf encoded and sized, ready to be placed; made from borrowed entries alone, so that
  // workers can make them.
  struct PreparedLeaf {
    std::vector<PageObject> objects;
    Tarnel::SizedPage sized;
  };
  static Result<PreparedLeaf> prepare_leaf(std::span<const toc::TocEntry* const> group,
                                           uint64_t sequence);
  // Writes the leaves of run, whose entries the namespace holds; with open_tail the last leaf,
  // which later entries of the same run may still fill, is left unwritten. Returns how many
  // entries, from the front, were written.
  [[nodiscard]] Result<size_t> write_toc_run(std::span<const toc::TocEntry* const> run,
                                             std::vector<LeafRef>& out, bool open_tail = false);
  [[nodiscard]] Result<toc::TocTreeNode> write_toc_tree_for_leaves(std::span<const LeafRef> leaves);
  [[nodiscard]] Result<toc::TocTreeNode> rewrite_compatible_toc_tree(
      toc::TocTreeNode old_tree, std::span<const LeafRef> leaves, size_t& next_leaf);
  [[nodiscard]] Result<uint64_t> write_free_index_page(uint8_t kind, std::vector<uint8_t> node);
  [[nodiscard]] Status zero_key_directory_page(uint64_t offset);
  [[nodiscard]] Result<uint64_t> append_commit_record_page(uint8_t kind,
                                                           std::vector<uint8_t> payload);

  Tarnel& t_;
  CommitState& commit_;
  SpaceAccounting& space_;
  NamespaceState& ns_;
};

}  // namespace tarnel::engine
