// The form tree a commit writes: the leaves whose key range changed, and the internal nodes
// above them; every other node stays where it is.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/tarnel/commit_state.h"
#include "tarnel_api/tarnel/forms.h"
#include "tarnel_api/tarnel/secure_tree_pages.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/toc/page_tree.h"

namespace tarnel::engine {

namespace {

using toc::FormEntry;
using toc::FormLeaf;
using toc::FormTreeInternal;
using toc::FormTreeNode;

constexpr uint8_t kLeafKind = static_cast<uint8_t>(file_format::ObjectKind::FormLeaf);
constexpr uint8_t kInternalKind = static_cast<uint8_t>(file_format::ObjectKind::FormInternal);
constexpr char kRecordPrefix = 'r';

// Whether the tree key of the record at path ("r" + path) sorts before key.
bool record_key_before(std::string_view path, std::string_view key) noexcept {
  // Only a key starting with 'r' needs its rest compared with the path. Any other key is settled
  // by its first byte: "d/x" is not above "r", so no record sorts before it, while "s" is, so
  // every record does. Nothing sorts before an empty key.
  if (key.empty() || key.front() != kRecordPrefix) return key > std::string_view("r");
  return path < key.substr(1);
}

// The entries of both maps whose keys lie in [lo, hi) (null: unbounded), in key order. Every
// definition key ("d/...") sorts before every record key ("r...").
std::vector<FormEntry> entries_between(const Forms::DefinitionMap& definitions,
                                       const Forms::RecordMap& records, const std::string* lo,
                                       const std::string* hi) {
  // Definitions first and records second gives one sorted run without a merge. The lower bound is
  // included and the upper is not, so neighbouring ranges share no entry.
  std::vector<FormEntry> out;
  for (auto it = lo ? definitions.lower_bound(*lo) : definitions.begin();
       it != definitions.end() && (!hi || it->first < *hi); ++it) {
    out.push_back(FormEntry{it->first, it->second});
  }
  auto it = records.begin();
  // The map is keyed by path without the leading 'r', so the bound loses that byte before the
  // lookup: "rab" starts at the first path not below "ab". A bound below "r", such as a definition
  // key, keeps begin().
  if (lo && !lo->empty() && lo->front() >= kRecordPrefix) {
    it = lo->front() == kRecordPrefix ? records.lower_bound(std::string_view(*lo).substr(1))
                                      : records.end();
  }
  for (; it != records.end() && (!hi || record_key_before(it->first.view(), *hi)); ++it) {
    out.push_back(FormEntry{toc::record_key(it->first), it->second});
  }
  return out;
}

std::vector<toc::FormChild> child_list(std::span<const FormTreeNode> nodes) {
  std::vector<toc::FormChild> children;
  children.reserve(nodes.size());
  for (const FormTreeNode& node : nodes)
    children.push_back(toc::FormChild{node.first_key(), node.page_offset()});
  return children;
}

// Builds tree pages bottom up. Placing a page yields its offset at once, so a parent can be
// encoded before its children are written. Writing happens in batches, and the caller must end
// with finish() to get the last one out.
class TreeWriter {
 public:
  TreeWriter(TarnelCore& core, CommitState& commit, SecureTreePages& pages)
      : placed_(core, commit, pages) {}

  // One leaf per group of the run, placed in key order.
  Status write_leaves(std::vector<FormEntry> run, std::vector<FormTreeNode>& out) {
    // The leaves' secrets are read from these entries when the pages are sealed.
    runs_.push_back(std::make_unique<std::vector<FormEntry>>(std::move(run)));
    // The reference stays good as runs_ grows, since each vector sits behind its own pointer.
    const std::vector<FormEntry>& kept = *runs_.back();
    auto groups = toc::form_leaf_groups(kept);
    if (!groups) return std::unexpected(groups.error());
    for (const auto& group : *groups) {
      // Sealed from the records' own secrets: no secure copy of the whole leaf is made.
      auto payload = toc::lay_out_form_leaf(group);
      if (!payload) return std::unexpected(payload.error());
      auto at = placed_.place(kLeafKind, std::move(*payload));
      if (!at) return std::unexpected(at.error());
      // Taken from the entries present now, so it differs from the old leaf's key when that entry
      // was removed or a smaller one added.
      out.push_back(FormTreeNode{FormLeaf{group.front().key, *at}});
    }
    // Checked only after the last group: a flush clears runs_, and with it the entries the loop is
    // reading.
    return write_if_many();
  }

  // Internal levels over the leaves until one node is left.
  Result<FormTreeNode> build_levels(std::vector<FormTreeNode> level) {
    // Needs at least one node; a lone leaf becomes the root with no internal page.
    while (level.size() > 1) {
      const std::vector<toc::FormChild> children = child_list(level);
      auto groups = toc::group_by_encoded_size(
          std::span<const toc::FormChild>(children),
          [](const toc::FormChild& c) { return c.first_key.size() + toc::kChildOverhead; },
          toc::kGroupBase, "form child");
      if (!groups) return std::unexpected(groups.error());
      std::vector<FormTreeNode> above;
      above.reserve(groups->size());
      // Groups follow the order of level, so one running index pairs them with its nodes: groups
      // of 3 and 2 take nodes 0 to 2, then 3 and 4, and their two parents form the next level.
      size_t next = 0;
      for (const auto& group : *groups) {
        auto at = append_internal(group);
        if (!at) return std::unexpected(at.error());
        FormTreeInternal node{{}, *at};
        node.children.reserve(group.size());
        for (size_t i = 0; i < group.size(); ++i)
          node.children.push_back(std::move(level[next++]));
        above.push_back(FormTreeNode{std::move(node)});
      }
      level = std::move(above);
    }
    return std::move(level.front());
  }

  // The old internal nodes over leaves with the same first keys: a node is written again only
  // when a child moved. superseded gets the offsets of the nodes replaced.
  Result<FormTreeNode> rewrite_above(const FormTreeNode& old, std::vector<FormTreeNode>& leaves,
                                     size_t& next_leaf, std::vector<uint64_t>& superseded) {
    // The depth-first walk meets old leaves in key order, and next_leaf is shared by the whole
    // recursion, so leaves must hold exactly one node per old leaf.
    if (old.is_leaf()) return std::move(leaves[next_leaf++]);
    const auto& old_internal = std::get<FormTreeInternal>(old.value);
    FormTreeInternal out{{}, old_internal.page_offset};
    out.children.reserve(old_internal.children.size());
    bool changed = false;
    for (const FormTreeNode& child : old_internal.children) {
      auto rewritten = rewrite_above(child, leaves, next_leaf, superseded);
      if (!rewritten) return rewritten;
      // A parent records just first keys and offsets. The first keys are known to be equal, so the
      // offset is all that can differ.
      changed = changed || rewritten->page_offset() != child.page_offset();
      out.children.push_back(std::move(*rewritten));
    }
    // The new offset shows the caller a moved child in turn, so a change climbs to the root while
    // untouched subtrees keep their pages.
    if (changed) {
      auto at = append_internal(child_list(out.children));
      if (!at) return std::unexpected(at.error());
      superseded.push_back(old_internal.page_offset);
      out.page_offset = *at;
    }
    return FormTreeNode{std::move(out)};
  }

  // Seals and writes the pages still waiting.
  Status finish() {
    if (placed_.empty()) return {};
    if (auto r = placed_.write(); !r) return r;
    runs_.clear();
    return {};
  }

 private:
  Status write_if_many() { return placed_.full() ? finish() : Status{}; }

  Result<uint64_t> append_internal(std::span<const toc::FormChild> children) {
    auto node = toc::encode_form_internal(children);
    if (!node) return std::unexpected(node.error());
    // Keys and offsets only: nothing of an internal node is secret.
    file_format::GatheredPayload payload;
    payload.plain = std::move(*node);
    auto at = placed_.place(kInternalKind, std::move(payload));
    if (!at) return at;
    // This may write the node just placed; its offset was fixed by the placement.
    if (auto r = write_if_many(); !r) return std::unexpected(r.error());
    return at;
  }

  PlacedTreePages placed_;
  std::vector<std::unique_ptr<std::vector<FormEntry>>> runs_;
};

// Tells whether the old internal nodes still fit the new leaves. A leaf split in two changes the
// count, and a removed first entry changes a key.
bool same_first_keys(std::span<const FormLeaf* const> old_leaves,
                     std::span<const FormTreeNode> new_leaves) {
  if (old_leaves.size() != new_leaves.size()) return false;
  for (size_t i = 0; i < new_leaves.size(); ++i) {
    if (old_leaves[i]->first_key != new_leaves[i].first_key()) return false;
  }
  return true;
}

}  // namespace

// A leaf is changed when the first dirty key at or after its start lies before the next leaf's
// start. With leaves starting at "d/a", "rb" and "rm", a dirty "rc" marks only the second.
std::vector<bool> Forms::changed_leaves(std::span<const FormLeaf* const> leaves) const {
  std::vector<bool> changed(leaves.size(), false);
  for (size_t i = 0; i < leaves.size(); ++i) {
    // The first leaf also takes keys below its own first key, and the last has no upper end, so
    // additions at either edge still mark a leaf.
    auto it = i == 0 ? dirty_keys_.begin() : dirty_keys_.lower_bound(leaves[i]->first_key);
    changed[i] =
        it != dirty_keys_.end() && (i + 1 == leaves.size() || *it < leaves[i + 1]->first_key);
  }
  return changed;
}

// The pointers lead into tree_ and last only until finish_commit replaces it.
std::vector<const FormLeaf*> Forms::leaves() const {
  std::vector<const FormLeaf*> out;
  if (tree_) tree_->collect_leaves(out);
  return out;
}

// Frees leaf pages only; write_tree frees the internal ones. Both choose leaves by the same test,
// so this must run before finish_commit resets the dirty keys. After an error, earlier leaves in
// the list are already freed.
Status Forms::free_superseded_pages(TarnelCore& core) const {
  const auto old_leaves = leaves();
  const std::vector<bool> changed =
      reusable_ ? changed_leaves(old_leaves) : std::vector<bool>(old_leaves.size(), true);
  for (size_t i = 0; i < old_leaves.size(); ++i) {
    if (!changed[i]) continue;
    if (auto r = core.zero_page_and_free(old_leaves[i]->page_offset, file_format::kSecurePageSize);
        !r) {
      return r;
    }
  }
  return {};
}

// The new tree is handed back, not installed: until finish_commit takes it, the dirty keys still
// describe what has to be written.
Result<Forms::Written> Forms::write_tree(TarnelCore& core, CommitState& commit) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  auto pages = SecureTreePages::open(core);
  if (!pages) return std::unexpected(pages.error());
  TreeWriter writer(core, commit, *pages);

  const auto old_leaves = leaves();
  std::vector<FormTreeNode> new_leaves;
  if (!tree_ || !reusable_) {
    if (auto r = writer.write_leaves(entries_between(*definitions_, *records_, nullptr, nullptr),
                                     new_leaves);
        !r) {
      return std::unexpected(r.error());
    }
  } else {
    const std::vector<bool> changed = changed_leaves(old_leaves);
    for (size_t i = 0; i < old_leaves.size();) {
      if (!changed[i]) {
        // The copy keeps its page offset, which is how rewrite_above sees that this leaf did not
        // move.
        new_leaves.push_back(FormTreeNode{*old_leaves[i++]});
        continue;
      }
      // Neighbouring changed leaves are packed again as one run.
      size_t end = i;
      while (end < old_leaves.size() && changed[end])
        ++end;
      // If leaves 1, 2 and 4 of 0 to 4 changed, the runs are [key 1, key 3) and [key 4,
      // unbounded), and leaves 0 and 3 are kept.
      const std::string* lo = i == 0 ? nullptr : &old_leaves[i]->first_key;
      const std::string* hi = end == old_leaves.size() ? nullptr : &old_leaves[end]->first_key;
      if (auto r =
              writer.write_leaves(entries_between(*definitions_, *records_, lo, hi), new_leaves);
          !r) {
        return std::unexpected(r.error());
      }
      i = end;
    }
  }

  std::vector<uint64_t> superseded;
  Written written;
  if (tree_ && reusable_ && !tree_->is_leaf() && same_first_keys(old_leaves, new_leaves)) {
    size_t next_leaf = 0;
    auto root = writer.rewrite_above(*tree_, new_leaves, next_leaf, superseded);
    if (!root) return std::unexpected(root.error());
    written.tree = std::move(*root);
  } else {
    // No old internal node is kept on this path, even when no leaves remain.
    if (tree_) tree_->collect_internal_offsets(superseded);
    if (!new_leaves.empty()) {
      auto root = writer.build_levels(std::move(new_leaves));
      if (!root) return std::unexpected(root.error());
      written.tree = std::move(*root);
    }
  }
  // Old internal nodes are freed only once this succeeds, so an error up to here leaves them in
  // place.
  if (auto r = writer.finish(); !r) return std::unexpected(r.error());
  for (uint64_t offset : superseded) {
    if (auto r = core.zero_page_and_free(offset, file_format::kSecurePageSize); !r) {
      return std::unexpected(r.error());
    }
  }
  // A root of 0 means there is no tree.
  written.root = written.tree ? written.tree->page_offset() : 0;
  return written;
}

// The tree and the dirty keys must change together: clearing the keys without taking the tree
// would make the next write keep leaves that lack those changes.
void Forms::finish_commit(Written written) {
  tree_ = std::move(written.tree);
  reusable_ = true;
  dirty_keys_.clear();
  dirty_ = false;
}

}  // namespace tarnel::engine
