// The variable tree a commit writes: the leaves whose key range changed, and the internal
// nodes above them; every other node stays where it is.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/tarnel/commit_state.h"
#include "tarnel_api/tarnel/secure_tree_pages.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/variables.h"
#include "tarnel_api/toc/page_tree.h"

namespace tarnel::engine {

namespace {

using toc::VariableEntry;

// Turns the variable map into pages while leaving untouched leaves where they are. write_tree
// finds the leaves a dirty key falls into, has TreeWriter pack their key ranges again, then either
// patches the old internal nodes or builds new levels, and writes what is still waiting before it
// frees the internal nodes replaced. The old leaves are freed apart, by free_superseded_leaves,
// which works from the same tree and dirty keys. write_tree leaves that state as it was;
// finish_commit installs the new tree and clears the marks, so it has to come after both.
constexpr uint8_t kLeafKind = static_cast<uint8_t>(file_format::ObjectKind::VariableLeaf);
constexpr uint8_t kInternalKind = static_cast<uint8_t>(file_format::ObjectKind::VariableInternal);

// The entries of the map whose keys lie in [lo, hi) (none: unbounded), in key order, with the
// key of each.
struct EntryRun {
  std::vector<VariableEntry> entries;
  // Parallel to entries: keys[i] belongs to entries[i], so the index of a group's first entry also
  // finds the first key of its leaf.
  std::vector<VariableKey> keys;
};

// The map is ordered by name alone, while the tree holds all plain keys before all secret ones, so
// the map is walked once for each kind. With lo = plain "m" and hi = secret "c", the first pass
// takes plain names from "m" to the end and the second takes secret names before "c".
EntryRun entries_between(const Variables::Map& map, const std::optional<VariableKey>& lo,
                         const std::optional<VariableKey>& hi) {
  EntryRun run;
  for (bool secret : {false, true}) {
    // A secret lower bound lies above every plain key, and a plain upper bound below every secret
    // one, so that pass has nothing to give.
    if (lo && lo->secret && !secret) continue;
    if (hi && !hi->secret && secret) break;
    // A bound limits only the pass of its own kind; in the other pass the walk starts at the first
    // name.
    auto it = lo && lo->secret == secret ? map.lower_bound(lo->name) : map.begin();
    const std::string_view prefix = secret ? toc::kSecretPrefix : toc::kPlainPrefix;
    for (; it != map.end(); ++it) {
      if (hi && hi->secret == secret && !(it->first < hi->name)) break;
      if (it->second.is_secret() != secret) continue;
      run.entries.push_back(VariableEntry{std::string(prefix) + it->first.text(), it->second});
      run.keys.push_back(VariableKey{secret, it->first});
    }
  }
  return run;
}

// Gathers the internal nodes only, since the leaves are freed elsewhere and would otherwise be
// freed twice.
void collect_internal(const VariableNodeRef& node, std::vector<uint64_t>& out) {
  if (node.leaf) return;
  out.push_back(node.offset);
  for (const auto& child : node.children)
    collect_internal(child, out);
}

// Goes left to right, so the leaves come out in key order; changed_leaves and rewrite_above both
// count on that.
void collect_leaves(const VariableNodeRef& node, std::vector<const VariableNodeRef*>& out) {
  if (node.leaf) {
    out.push_back(&node);
    return;
  }
  for (const auto& child : node.children)
    collect_leaves(child, out);
}

class TreeWriter {
 public:
  TreeWriter(TarnelCore& core, CommitState& commit, SecureTreePages& pages)
      : placed_(core, commit, pages) {}

  // One leaf per group of the run, placed in key order.
  Status write_leaves(EntryRun run, std::vector<VariableNodeRef>& out) {
    // The leaves' secrets are read from these entries when the pages are sealed.
    runs_.push_back(std::make_unique<EntryRun>(std::move(run)));
    // This reference ends with runs_, which finish clears; write_if_many may call finish, so it
    // comes only after the last use of kept.
    const EntryRun& kept = *runs_.back();
    auto groups = toc::variable_leaf_groups(kept.entries);
    if (!groups) return std::unexpected(groups.error());
    for (const auto& group : *groups) {
      auto payload = toc::lay_out_variable_leaf(group);
      if (!payload) return std::unexpected(payload.error());
      auto at = placed_.place(kLeafKind, std::move(*payload));
      if (!at) return std::unexpected(at.error());
      // A group is a view into kept.entries, so the distance between the two pointers is the index
      // of its first entry. If the first group holds three entries, the second yields 3 and its
      // leaf is named by keys[3].
      const auto first = static_cast<size_t>(group.data() - kept.entries.data());
      out.push_back(VariableNodeRef{*at, kept.keys[first], true, {}});
    }
    return write_if_many();
  }

  // Internal levels over the leaves until one node is left.
  Result<VariableNodeRef> build_levels(std::vector<VariableNodeRef> level) {
    // The level must not be empty, which the caller checks. A single leaf skips the loop and
    // becomes the root itself; five leaves grouped as three and two give two nodes, and the next
    // round puts those under one root.
    while (level.size() > 1) {
      std::vector<std::string> keys;
      keys.reserve(level.size());
      for (const auto& node : level)
        keys.push_back(node.first->text());
      std::vector<toc::ChildRef> children;
      children.reserve(level.size());
      for (size_t i = 0; i < level.size(); ++i)
        children.push_back(toc::ChildRef{keys[i], level[i].offset});
      auto groups = toc::group_by_encoded_size(
          std::span<const toc::ChildRef>(children),
          [](const toc::ChildRef& c) { return c.key.size() + toc::kChildOverhead; },
          toc::kGroupBase, "variable child");
      if (!groups) return std::unexpected(groups.error());
      std::vector<VariableNodeRef> above;
      above.reserve(groups->size());
      size_t next = 0;
      for (const auto& group : *groups) {
        auto at = append_internal(group);
        if (!at) return std::unexpected(at.error());
        // The first key is copied before the loop below moves level[next] away.
        VariableNodeRef node{*at, level[next].first, false, {}};
        node.children.reserve(group.size());
        for (size_t i = 0; i < group.size(); ++i)
          node.children.push_back(std::move(level[next++]));
        above.push_back(std::move(node));
      }
      level = std::move(above);
    }
    return std::move(level.front());
  }

  // The old internal nodes over leaves with the same first keys: a node is written again only
  // when a child moved. superseded gets the offsets of the nodes replaced.
  Result<VariableNodeRef> rewrite_above(const VariableNodeRef& old,
                                        std::vector<VariableNodeRef>& leaves, size_t& next_leaf,
                                        std::vector<uint64_t>& superseded) {
    // The cursor is shared by the whole recursion and takes one new leaf for each old one, so both
    // lists need the same length and order.
    if (old.leaf) return std::move(leaves[next_leaf++]);
    VariableNodeRef out{old.offset, old.first, false, {}};
    out.children.reserve(old.children.size());
    bool changed = false;
    for (const auto& child : old.children) {
      auto rewritten = rewrite_above(child, leaves, next_leaf, superseded);
      if (!rewritten) return rewritten;
      // An unchanged leaf was passed on with its old offset, so comparing offsets is enough to
      // tell whether this node still points to the right pages. A change climbs from child to
      // parent up to the root, while sibling subtrees keep their nodes.
      changed = changed || rewritten->offset != child.offset;
      out.children.push_back(std::move(*rewritten));
    }
    if (!changed) return out;
    std::vector<std::string> keys;
    keys.reserve(out.children.size());
    for (const auto& child : out.children)
      keys.push_back(child.first->text());
    std::vector<toc::ChildRef> children;
    children.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
      children.push_back(toc::ChildRef{keys[i], out.children[i].offset});
    // No grouping is needed here: the node keeps the same children count and the same keys, and
    // only offsets differ.
    auto at = append_internal(children);
    if (!at) return std::unexpected(at.error());
    superseded.push_back(old.offset);
    out.offset = *at;
    return out;
  }

  // Seals and writes the pages still waiting.
  Status finish() {
    // Pages placed since the last full batch exist only in memory until this runs, so a writer
    // must end with it. The runs are dropped only after the write, as sealing reads from them.
    if (placed_.empty()) return {};
    if (auto r = placed_.write(); !r) return r;
    runs_.clear();
    return {};
  }

 private:
  Status write_if_many() { return placed_.full() ? finish() : Status{}; }

  Result<uint64_t> append_internal(std::span<const toc::ChildRef> children) {
    auto node = toc::encode_variable_internal(children);
    if (!node) return std::unexpected(node.error());
    // Keys and offsets only: nothing of an internal node is secret.
    file_format::GatheredPayload payload;
    payload.plain = std::move(*node);
    // The offset is known as soon as the page is placed, so a parent can name children that are
    // still waiting to be written.
    auto at = placed_.place(kInternalKind, std::move(payload));
    if (!at) return at;
    if (auto r = write_if_many(); !r) return std::unexpected(r.error());
    return at;
  }

  PlacedTreePages placed_;
  std::vector<std::unique_ptr<EntryRun>> runs_;
};

// Tells whether the old internal nodes still fit the new leaves. With old first keys b and m, new
// leaves starting at b and m pass; if m was removed and the second leaf now starts at n, the
// parent's key is out of date and the levels are built anew.
bool same_first_keys(std::span<const VariableNodeRef* const> old_leaves,
                     std::span<const VariableNodeRef> new_leaves) {
  if (old_leaves.size() != new_leaves.size()) return false;
  for (size_t i = 0; i < new_leaves.size(); ++i) {
    if (old_leaves[i]->first != new_leaves[i].first) return false;
  }
  return true;
}

Status free_pages(TarnelCore& core, std::span<const uint64_t> offsets) {
  for (uint64_t offset : offsets) {
    if (auto r = core.zero_page_and_free(offset, file_format::kSecurePageSize); !r) return r;
  }
  return {};
}

}  // namespace

std::vector<const VariableNodeRef*> Variables::leaves() const {
  std::vector<const VariableNodeRef*> out;
  if (tree_) collect_leaves(*tree_, out);
  return out;
}

// A leaf answers for the keys from its own first key up to the next leaf's. With first keys b, m
// and t, a dirty p marks the second leaf. The first leaf also takes keys below b and the last has
// no upper end, so a new a or z finds a place too. Every leaf must have a first key, which holds
// for a reusable tree.
std::vector<bool> Variables::changed_leaves(std::span<const VariableNodeRef* const> leaves) const {
  std::vector<bool> changed(leaves.size(), false);
  for (size_t i = 0; i < leaves.size(); ++i) {
    auto it = i == 0 ? dirty_keys_.begin() : dirty_keys_.lower_bound(*leaves[i]->first);
    changed[i] = it != dirty_keys_.end() && (i + 1 == leaves.size() || *it < *leaves[i + 1]->first);
  }
  return changed;
}

// Has to run before finish_commit: once the new tree is in and the marks are cleared, no leaf
// counts as changed and the old pages would be kept. A tree that is not reusable loses all its
// leaves.
Status Variables::free_superseded_leaves(TarnelCore& core) const {
  auto old_leaves = leaves();
  const std::vector<bool> changed =
      reusable_ ? changed_leaves(old_leaves) : std::vector<bool>(old_leaves.size(), true);
  for (size_t i = 0; i < old_leaves.size(); ++i) {
    if (!changed[i]) continue;
    if (auto r = core.zero_page_and_free(old_leaves[i]->offset, file_format::kSecurePageSize); !r) {
      return r;
    }
  }
  return {};
}

Result<Variables::Written> Variables::write_tree(TarnelCore& core, CommitState& commit) const {
  if (auto loaded = ensure_loaded(core); !loaded) return std::unexpected(loaded.error());
  auto pages = SecureTreePages::open(core);
  if (!pages) return std::unexpected(pages.error());
  TreeWriter writer(core, commit, *pages);

  const auto old_leaves = leaves();
  std::vector<VariableNodeRef> new_leaves;
  if (!tree_ || !reusable_) {
    if (auto r =
            writer.write_leaves(entries_between(*map_, std::nullopt, std::nullopt), new_leaves);
        !r) {
      return std::unexpected(r.error());
    }
  } else {
    const std::vector<bool> changed = changed_leaves(old_leaves);
    for (size_t i = 0; i < old_leaves.size();) {
      if (!changed[i]) {
        new_leaves.push_back(*old_leaves[i++]);
        continue;
      }
      // Neighbouring changed leaves are packed again as one run.
      size_t end = i;
      while (end < old_leaves.size() && changed[end])
        ++end;
      // The range runs from the first changed leaf to the next unchanged one. If only the middle
      // one of b, m and t changed, it is [m, t); at either end of the tree the bound is left open,
      // so that keys outside the old range are included.
      const auto lo = i == 0 ? std::nullopt : old_leaves[i]->first;
      const auto hi = end == old_leaves.size() ? std::nullopt : old_leaves[end]->first;
      if (auto r = writer.write_leaves(entries_between(*map_, lo, hi), new_leaves); !r) {
        return std::unexpected(r.error());
      }
      i = end;
    }
  }

  std::vector<uint64_t> superseded;
  Written written;
  // A root that is itself a leaf has no internal node to patch and takes the other branch, where
  // build_levels returns the new leaf as it is.
  if (tree_ && reusable_ && !tree_->leaf && same_first_keys(old_leaves, new_leaves)) {
    size_t next_leaf = 0;
    auto root = writer.rewrite_above(*tree_, new_leaves, next_leaf, superseded);
    if (!root) return std::unexpected(root.error());
    written.tree = std::move(*root);
  } else {
    // New levels replace every old internal node, including those whose children did not move.
    if (tree_) collect_internal(*tree_, superseded);
    if (!new_leaves.empty()) {
      auto root = writer.build_levels(std::move(new_leaves));
      if (!root) return std::unexpected(root.error());
      written.tree = std::move(*root);
    }
  }
  // The new pages are written before the old internal nodes are given up, so a failed write
  // returns with none of those freed.
  if (auto r = writer.finish(); !r) return std::unexpected(r.error());
  if (auto r = free_pages(core, superseded); !r) return std::unexpected(r.error());
  // Zero stands for no tree, which is how ensure_loaded reads it back; it results when no variable
  // is left.
  written.root = written.tree ? written.tree->offset : 0;
  return written;
}

// From here on dirty keys are counted against the new tree. Its leaves are in key order and carry
// their first keys, so the next commit can rewrite it leaf by leaf.
void Variables::finish_commit(Written written) {
  tree_ = std::move(written.tree);
  reusable_ = true;
  dirty_keys_.clear();
  dirty_ = false;
}

}  // namespace tarnel::engine
