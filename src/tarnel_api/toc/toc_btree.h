#pragma once

// The contents tree: its nodes, leaves and the tree as last written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/toc/page_tree.h"
#include "tarnel_api/toc/toc_codec.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::toc {

struct TocChild {
  model::TarnelPath first_path;
  uint64_t offset = 0;

  friend bool operator==(const TocChild&, const TocChild&) = default;
};

// A decoded contents node.
struct TocNode {
  std::variant<std::vector<TocEntry>, std::vector<TocChild>> value;

  bool is_leaf() const noexcept { return value.index() == 0; }
  const std::vector<TocEntry>* entries() const noexcept { return std::get_if<0>(&value); }
  const std::vector<TocChild>* children() const noexcept { return std::get_if<1>(&value); }
};

struct TocTreeNode;

// A leaf as the tree keeps it: its entries (a handle keeps only the first, the namespace holds
// them all), its page offset, and how many entries its page holds.
struct TocLeaf {
  std::vector<TocEntry> entries;
  uint64_t page_offset = 0;
  size_t entry_count = 0;
};

struct TocInternal {
  std::vector<TocTreeNode> children;
  uint64_t page_offset = 0;
};

// The contents tree as last written, kept so that a commit rewrites only what changed.
struct TocTreeNode {
  std::variant<TocLeaf, TocInternal> value;

  std::optional<model::TarnelPath> first_path() const;
};

[[nodiscard]] Result<page_api::ZeroizingBuffer> encode_toc_leaf(std::span<const TocEntry> entries);
// The same for entries held elsewhere, so that a writer need not copy them into a run.
[[nodiscard]] Result<page_api::ZeroizingBuffer> encode_toc_leaf_refs(
    std::span<const TocEntry* const> entries);
[[nodiscard]] Result<page_api::ZeroizingBuffer> encode_toc_internal(
    std::span<const TocChild> children);
[[nodiscard]] Result<TocNode> decode_toc_node(std::span<const uint8_t> node);
// As decode_toc_node, but a leaf's entries are built where place puts them (in strictly
// increasing path order, checked) and the leaf comes back without them.
[[nodiscard]] Result<TocNode> decode_toc_node_into(std::span<const uint8_t> node,
                                                   const TocEntryPlace& place);
[[nodiscard]] Result<std::vector<std::span<const TocChild>>> toc_child_groups(
    std::span<const TocChild> children);

}  // namespace tarnel::toc
