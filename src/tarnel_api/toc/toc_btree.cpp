/*
 * Turns nodes of the contents tree into bytes and back. Encoders write the version and kind bytes,
 * then the entry list or the child list, and refuse a node above kMaxNodeSize. Decoding checks
 * those two bytes first and picks the body reader by kind. Leaf entries go wherever the caller's
 * place callback puts them, and decode_toc_node is the same path with a vector as that place.
 */
#include "tarnel_api/toc/toc_btree.h"

#include <type_traits>

namespace tarnel::toc {

// Follows the leftmost child down to a leaf. An empty leaf or childless node there gives nullopt,
// even if siblings further right hold entries.
std::optional<model::TarnelPath> TocTreeNode::first_path() const {
  if (const TocLeaf* leaf = std::get_if<TocLeaf>(&value)) {
    if (leaf->entries.empty()) return std::nullopt;
    return leaf->entries.front().path;
  }
  const TocInternal& internal = std::get<TocInternal>(value);
  if (internal.children.empty()) return std::nullopt;
  return internal.children.front().first_path();
}

namespace {

template <class Entries>
Result<page_api::ZeroizingBuffer> encode_leaf(Entries entries) {
  page_api::ZeroizingBuffer out;
  out.reserve(64 + 48 * entries.size());
  out.push_back(kNodeVersion);
  out.push_back(kLeafNode);
  if constexpr (std::is_same_v<Entries, std::span<const TocEntry>>) {
    append_toc_entries(entries, out);
  } else {
    append_toc_entry_refs(entries, out);
  }
  // Checked on the finished bytes. Runs cut by the leaf grouping already count the node header, so
  // they stay within this limit.
  if (out.size() > kMaxNodeSize) {
    return std::unexpected(Error::security_limit("TOC leaf exceeds maximum page size"));
  }
  return out;
}

}  // namespace

Result<page_api::ZeroizingBuffer> encode_toc_leaf(std::span<const TocEntry> entries) {
  return encode_leaf(entries);
}

Result<page_api::ZeroizingBuffer> encode_toc_leaf_refs(std::span<const TocEntry* const> entries) {
  return encode_leaf(entries);
}

Result<page_api::ZeroizingBuffer> encode_toc_internal(std::span<const TocChild> children) {
  std::vector<ChildRef> refs;
  refs.reserve(children.size());
  for (const TocChild& c : children)
    refs.push_back(ChildRef{c.first_path.view(), c.offset});
  page_api::ZeroizingBuffer out;
  out.push_back(kNodeVersion);
  out.push_back(kInternalNode);
  append_page_tree_children(refs, out);
  if (out.size() > kMaxNodeSize) {
    return std::unexpected(Error::security_limit("TOC internal node exceeds maximum page size"));
  }
  return out;
}

Result<TocNode> decode_toc_node_into(std::span<const uint8_t> node, const TocEntryPlace& place) {
  auto kind = node_kind(node);
  if (!kind) return std::unexpected(kind.error());
  auto body = node.subspan(kNodeHeaderSize);
  if (*kind == kLeafNode) {
    std::optional<model::TarnelPath> previous;
    auto decoded =
        decode_toc_entries_into(body, [&](model::TarnelPath&& path) -> Result<TocEntry*> {
          // Compared before place is called, so a repeated or out-of-order path never reaches the
          // caller's store. Entries placed earlier stay there when a later one fails.
          if (previous && !(*previous < path)) return std::unexpected(Error::corrupt_record());
          previous = path;
          return place(std::move(path));
        });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return TocNode{std::vector<TocEntry>()};
  }
  // The key check can only return a status, so the path it parses is dropped and parsed again
  // below when the children are built.
  auto children = decode_page_tree_children(body, [](std::string_view key) -> Status {
    auto path = model::TarnelPath::from_stored(key, false);
    if (!path) return std::unexpected(path.error());
    return {};
  });
  if (!children) return std::unexpected(children.error());
  std::vector<TocChild> out;
  out.reserve(children->size());
  for (PageTreeChild& c : *children) {
    auto path = model::TarnelPath::from_stored(c.key, false);
    if (!path) return std::unexpected(path.error());
    out.push_back(TocChild{std::move(*path), c.offset});
  }
  return TocNode{std::move(out)};
}

Result<TocNode> decode_toc_node(std::span<const uint8_t> node) {
  std::vector<TocEntry> entries;
  auto decoded = decode_toc_node_into(node, [&](model::TarnelPath&& path) -> Result<TocEntry*> {
    // The pointer holds only until the next emplace_back, which may move the vector. That is
    // enough, because an entry is filled completely before the next one is placed.
    return &entries.emplace_back(blank_entry(std::move(path)));
  });
  // A decoded leaf comes back empty, so its entries are moved in here; an internal node keeps its
  // children.
  if (decoded && decoded->is_leaf()) decoded->value = std::move(entries);
  return decoded;
}

Result<std::vector<std::span<const TocChild>>> toc_child_groups(
    std::span<const TocChild> children) {
  // A child with a 20-byte path counts as 30 bytes, on top of the 6 that every node spends on its
  // header and count.
  return group_by_encoded_size(
      children, [](const TocChild& c) { return c.first_path.text().size() + kChildOverhead; },
      kGroupBase, "TOC child");
}

}  // namespace tarnel::toc
