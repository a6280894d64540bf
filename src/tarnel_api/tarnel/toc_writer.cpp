// The contents tree and the free index a commit writes.
#include "tarnel_api/tarnel/commit_writer.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/model/stable_order.h"
#include "tarnel_api/storage/free_index.h"
#include "tarnel_api/tarnel/file_page_writer.h"
#include "tarnel_api/tarnel/parallel_for.h"

namespace tarnel::engine {

namespace {

using toc::TocLeaf;
using toc::TocTreeNode;

constexpr uint8_t kTocLeafKind = static_cast<uint8_t>(file_format::ObjectKind::TocLeaf);
constexpr uint8_t kTocInternalKind = static_cast<uint8_t>(file_format::ObjectKind::TocInternal);
// How many entries a run of the contents tree collects before its finished leaves are written.
// The run holds pointers into the namespace, and its leaves are encoded on the workers a pass
// at a time: a pass long enough for many leaves keeps them all busy.
constexpr size_t kRunWriteAhead = 65536;

std::string_view first_path_of(const TocLeaf& leaf) noexcept {
  return leaf.entries.empty() ? std::string_view() : leaf.entries.front().path.view();
}

std::string node_first_path(const TocTreeNode& node) {
  auto p = node.first_path();
  return p ? p->text() : std::string();
}

// The tree and the leaf list keep of each leaf only what locates it (its offset, first entry
// and entry count); the entries themselves live in the namespace map.
TocLeaf slim_leaf(std::span<const TocEntry> entries, uint64_t page_offset) {
  TocLeaf slim{{}, page_offset, entries.size()};
  if (!entries.empty()) slim.entries.push_back(entries.front());
  return slim;
}

TocLeaf slim_leaf(std::span<const TocEntry* const> entries, uint64_t page_offset) {
  TocLeaf slim{{}, page_offset, entries.size()};
  if (!entries.empty()) slim.entries.push_back(*entries.front());
  return slim;
}

TocTreeNode leaf_node(const TocLeaf& leaf) {
  return TocTreeNode{slim_leaf(leaf.entries, leaf.page_offset)};
}

Result<std::vector<toc::TocChild>> child_keys(std::span<const TocTreeNode> nodes) {
  std::vector<toc::TocChild> children;
  children.reserve(nodes.size());
  for (const auto& n : nodes) {
    auto path = model::canonicalize_stored_path(node_first_path(n), false);
    if (!path) return std::unexpected(path.error());
    children.push_back({std::move(*path), toc_node_offset(n)});
  }
  return children;
}

}  // namespace

Result<CommitWriter::PreparedLeaf> CommitWriter::prepare_leaf(
    std::span<const TocEntry* const> group, uint64_t sequence) {
  auto node = toc::encode_toc_leaf_refs(group);
  if (!node) return std::unexpected(node.error());
  PreparedLeaf leaf;
  leaf.objects.push_back(
      PageObject{file_format::PagePayload(std::move(*node)), sequence, kTocLeafKind});
  auto sized = Tarnel::size_page(leaf.objects);
  if (!sized) return std::unexpected(sized.error());
  leaf.sized = std::move(*sized);
  return leaf;
}

uint64_t toc_node_offset(const TocTreeNode& node) noexcept {
  if (const auto* leaf = std::get_if<TocLeaf>(&node.value)) return leaf->page_offset;
  return std::get<toc::TocInternal>(node.value).page_offset;
}

Result<uint64_t> CommitWriter::append_toc_page(uint8_t kind, page_api::ZeroizingBuffer node) {
  std::vector<PageObject> objects;
  objects.push_back(
      PageObject{file_format::PagePayload(std::move(node)), commit_.page_sequence, kind});
  auto sized = t_.size_page(objects);
  if (!sized) return std::unexpected(sized.error());
  return place_toc_page(std::move(objects), std::move(*sized));
}

Result<uint64_t> CommitWriter::place_toc_page(std::vector<PageObject> objects,
                                              Tarnel::SizedPage sized) {
  uint64_t offset = 0;
  if (auto slot = space_.allocate(sized.size)) {
    offset = slot->start;
  } else {
    auto end = t_.virtual_len();
    if (!end) return std::unexpected(end.error());
    offset = *end;
  }
  t_.stage_sized_page(offset, commit_.page_sequence, std::move(objects), std::move(sized), false);
  return offset;
}

Result<size_t> CommitWriter::write_toc_run(std::span<const TocEntry* const> run,
                                           std::vector<LeafRef>& out, bool open_tail) {
  auto groups = toc::toc_leaf_ref_groups(run);
  if (!groups) return std::unexpected(groups.error());
  // Leaves are cut greedily, each where the next entry would overflow it, so every leaf but the
  // last is final whatever follows the run.
  const size_t count = open_tail && !groups->empty() ? groups->size() - 1 : groups->size();
  // Leaf g takes the sequence number after leaf g - 1, as if each were written in turn; only
  // placing them is in order, so the encoding and compression of many leaves go to workers.
  const uint64_t first_sequence = commit_.page_sequence + 1;
  std::vector<std::optional<PreparedLeaf>> prepared(count);
  const uint64_t jobs = t_.worker_policy().effective_jobs();
  if (count >= 2 && jobs >= 2) {
    auto done = parallel_for(
        count, static_cast<size_t>(std::min<uint64_t>(jobs, count)), CallerRole::Works,
        [&](size_t g, size_t) -> Status {
          files::worker_allocation_point();
          auto leaf = prepare_leaf((*groups)[g], first_sequence + g);
          if (!leaf) return std::unexpected(std::move(leaf.error()));
          prepared[g] = std::move(*leaf);
          return {};
        },
        files::worker_stopped);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  size_t written = 0;
  for (size_t g = 0; g < count; ++g) {
    const auto& group = (*groups)[g];
    if (!prepared[g]) {
      auto leaf = prepare_leaf(group, first_sequence + g);
      if (!leaf) return std::unexpected(std::move(leaf.error()));
      prepared[g] = std::move(*leaf);
    }
    ++commit_.page_sequence;
    auto at = place_toc_page(std::move(prepared[g]->objects), std::move(prepared[g]->sized));
    prepared[g].reset();
    if (!at) return std::unexpected(at.error());
    out.push_back(std::make_shared<const TocLeaf>(slim_leaf(group, *at)));
    written += group.size();
  }
  return written;
}

Result<TocTreeNode> CommitWriter::write_toc_tree_for_leaves(std::span<const LeafRef> leaves) {
  std::vector<TocTreeNode> level;
  level.reserve(leaves.size());
  for (const auto& leaf : leaves)
    level.push_back(leaf_node(*leaf));
  while (level.size() > 1) {
    auto children = child_keys(level);
    if (!children) return std::unexpected(children.error());
    auto groups = toc::toc_child_groups(*children);
    if (!groups) return std::unexpected(groups.error());
    std::vector<TocTreeNode> above;
    size_t next = 0;
    for (const auto& group : *groups) {
      auto node = toc::encode_toc_internal(group);
      if (!node) return std::unexpected(node.error());
      ++commit_.page_sequence;
      auto at = append_toc_page(kTocInternalKind, std::move(*node));
      if (!at) return std::unexpected(at.error());
      toc::TocInternal internal{{}, *at};
      internal.children.reserve(group.size());
      for (size_t i = 0; i < group.size(); ++i)
        internal.children.push_back(std::move(level[next++]));
      above.push_back(TocTreeNode{std::move(internal)});
    }
    level = std::move(above);
  }
  return std::move(level.front());
}

Result<TocTreeNode> CommitWriter::rewrite_compatible_toc_tree(TocTreeNode old_tree,
                                                              std::span<const LeafRef> leaves,
                                                              size_t& next_leaf) {
  if (auto* old_leaf = std::get_if<TocLeaf>(&old_tree.value)) {
    if (next_leaf >= leaves.size() ||
        first_path_of(*leaves[next_leaf]) != first_path_of(*old_leaf)) {
      return std::unexpected(Error::corrupt_record());
    }
    return leaf_node(*leaves[next_leaf++]);
  }
  auto& internal = std::get<toc::TocInternal>(old_tree.value);
  bool changed = false;
  std::vector<TocTreeNode> children;
  children.reserve(internal.children.size());
  for (auto& child : internal.children) {
    std::string old_first = node_first_path(child);
    uint64_t old_offset = toc_node_offset(child);
    auto rewritten = rewrite_compatible_toc_tree(std::move(child), leaves, next_leaf);
    if (!rewritten) return std::unexpected(rewritten.error());
    if (toc_node_offset(*rewritten) != old_offset || node_first_path(*rewritten) != old_first) {
      changed = true;
    }
    children.push_back(std::move(*rewritten));
  }
  toc::TocInternal out{std::move(children), internal.page_offset};
  if (changed) {
    auto keys = child_keys(out.children);
    if (!keys) return std::unexpected(keys.error());
    auto node = toc::encode_toc_internal(*keys);
    if (!node) return std::unexpected(node.error());
    ++commit_.page_sequence;
    auto at = append_toc_page(kTocInternalKind, std::move(*node));
    if (!at) return std::unexpected(at.error());
    out.page_offset = *at;
  }
  return TocTreeNode{std::move(out)};
}

Result<CommitWriter::ContentsTree> CommitWriter::write_contents_tree() {
  const auto& entries = ns_.entries;
  const auto& dirty = ns_.dirty_toc_paths;
  const auto& old_leaves = ns_.toc_leaves;
  std::vector<LeafRef> leaves;
  std::vector<const TocEntry*> run;

  auto write_empty_leaf = [&]() -> Status {
    auto node = toc::encode_toc_leaf({});
    if (!node) return std::unexpected(node.error());
    ++commit_.page_sequence;
    auto at = append_toc_page(kTocLeafKind, std::move(*node));
    if (!at) return std::unexpected(at.error());
    leaves.push_back(std::make_shared<const TocLeaf>(TocLeaf{{}, *at}));
    return {};
  };
  // The open leaf is grouped again at each pass, so the next pass waits until the run is twice
  // what stayed: small entries can fill a leaf with many thousands.
  size_t write_ahead_at = kRunWriteAhead;
  auto flush_run = [&]() -> Status {
    if (run.empty()) return {};
    auto done = write_toc_run(run, leaves);
    run.clear();
    write_ahead_at = kRunWriteAhead;
    if (!done) return std::unexpected(done.error());
    return {};
  };
  // A run of many entries (a first commit of a large import) is written as it grows, all but
  // its open last leaf, so that a pass prepares a bounded number of leaves.
  auto add_to_run = [&](const TocEntry& e) -> Status {
    run.push_back(&e);
    if (run.size() < write_ahead_at) return {};
    auto done = write_toc_run(run, leaves, true);
    if (!done) return std::unexpected(done.error());
    run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(*done));
    write_ahead_at = std::max(kRunWriteAhead, 2 * run.size());
    return {};
  };

  if (old_leaves.empty()) {
    if (entries.empty()) {
      if (auto r = write_empty_leaf(); !r) return std::unexpected(r.error());
      TocTreeNode root = leaf_node(*leaves.front());
      return ContentsTree{std::move(root), std::move(leaves)};
    }
    for (const auto& [path, e] : entries) {
      if (auto r = add_to_run(e); !r) return std::unexpected(r.error());
    }
    if (auto r = flush_run(); !r) return std::unexpected(r.error());
    auto root = write_toc_tree_for_leaves(leaves);
    if (!root) return std::unexpected(root.error());
    return ContentsTree{std::move(*root), std::move(leaves)};
  }

  auto cursor = entries.begin();
  for (size_t i = 0; i < old_leaves.size(); ++i) {
    const TocLeaf& leaf = *old_leaves[i];
    if (leaf.entries.empty()) continue;
    const TarnelPath& first = leaf.entries.front().path;
    const TarnelPath* next = nullptr;
    for (size_t j = i + 1; j < old_leaves.size(); ++j) {
      if (!old_leaves[j]->entries.empty()) {
        next = &old_leaves[j]->entries.front().path;
        break;
      }
    }
    auto below_next = [&](const TarnelPath& p) { return next == nullptr || p < *next; };
    // Entries before the leaf: each dirty one starts a run of its own.
    while (cursor != entries.end() && cursor->first < first) {
      if (auto r = add_to_run(cursor->second); !r) return std::unexpected(r.error());
      ++cursor;
      while (cursor != entries.end() && below_next(cursor->first) &&
             !dirty.contains(cursor->first)) {
        if (auto r = add_to_run(cursor->second); !r) return std::unexpected(r.error());
        ++cursor;
      }
      if (auto r = flush_run(); !r) return std::unexpected(r.error());
    }
    // The leaf's range [first, next): a leaf that no dirty path falls in holds what it held
    // when it was read or written, and keeps its page. Its entries are not walked, so a small
    // change to a large namespace costs the changed leaves, not the whole map.
    auto d = dirty.lower_bound(first);
    const bool changed = d != dirty.end() && below_next(*d);
    auto range_end = next == nullptr ? entries.end() : entries.lower_bound(*next);
    if (changed) {
      for (; cursor != range_end; ++cursor) {
        if (auto r = add_to_run(cursor->second); !r) return std::unexpected(r.error());
      }
      if (auto r = flush_run(); !r) return std::unexpected(r.error());
    } else {
      leaves.push_back(old_leaves[i]);
      cursor = range_end;
    }
  }
  for (; cursor != entries.end(); ++cursor) {
    if (auto r = add_to_run(cursor->second); !r) return std::unexpected(r.error());
  }
  if (auto r = flush_run(); !r) return std::unexpected(r.error());
  if (leaves.empty()) {
    if (auto r = write_empty_leaf(); !r) return std::unexpected(r.error());
  }
  model::stable_sort_by(leaves, [](const LeafRef& a, const LeafRef& b) {
    return first_path_of(*a) < first_path_of(*b);
  });

  bool compatible = ns_.toc_tree.has_value() && leaves.size() == old_leaves.size();
  for (size_t i = 0; compatible && i < leaves.size(); ++i) {
    compatible = first_path_of(*leaves[i]) == first_path_of(*old_leaves[i]);
  }
  Result<TocTreeNode> root = std::unexpected(Error::corrupt_record());
  if (compatible) {
    size_t next_leaf = 0;
    // The old tree stays in the handle until the commit succeeds, so it is rewritten from a copy.
    root = rewrite_compatible_toc_tree(*ns_.toc_tree, leaves, next_leaf);
  } else {
    root = write_toc_tree_for_leaves(leaves);
  }
  if (!root) return std::unexpected(root.error());
  return ContentsTree{std::move(*root), std::move(leaves)};
}

Result<uint64_t> CommitWriter::write_free_index_page(uint8_t kind, std::vector<uint8_t> node) {
  std::vector<PageObject> objects;
  objects.push_back(PageObject{file_format::PagePayload::plain(node), commit_.page_sequence, kind});
  auto sized = t_.size_page(objects);
  if (!sized) return std::unexpected(sized.error());
  // Always past everything, so that placing the index cannot change the space it records.
  auto offset = t_.virtual_len();
  if (!offset) return std::unexpected(offset.error());
  t_.stage_sized_page(*offset, commit_.page_sequence, std::move(objects), std::move(*sized), false);
  return *offset;
}

Result<uint64_t> CommitWriter::write_free_index() {
  // Ranges freed past the last page (staged content dropped before it was written) are not
  // part of the file: they are clipped to its end.
  auto end = t_.virtual_len();
  if (!end) return std::unexpected(end.error());
  std::vector<storage::FreeSlot> slots = space_.clip_free_space(*end);
  slots.insert(slots.end(), space_.redacted_slots().begin(), space_.redacted_slots().end());
  if (slots.empty()) return uint64_t{0};
  model::stable_sort_by(slots, [](const storage::FreeSlot& a, const storage::FreeSlot& b) {
    return a.start < b.start;
  });
  ++commit_.page_sequence;
  return storage::free_index::write_free_index(slots, [&](uint8_t kind, std::vector<uint8_t> node) {
    return write_free_index_page(kind, std::move(node));
  });
}

}  // namespace tarnel::engine
