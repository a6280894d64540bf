#pragma once

// What every page tree shares: node headers, child lists and their checks.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/toc/toc_codec.h"

namespace tarnel::toc {

inline constexpr uint8_t kNodeVersion = 1;
inline constexpr uint8_t kLeafNode = 1;
inline constexpr uint8_t kInternalNode = 2;
// Node header and a 4-byte count: what every grouped node holds besides its items.
inline constexpr uint64_t kGroupBase = 6;
// A child page offset never points into the file header.
inline constexpr uint64_t kMinChildOffset = 96;
// Key length, offset and at least nothing of key: the smallest child entry.
inline constexpr uint64_t kChildOverhead = 10;

struct PageTreeChild {
  std::string key;
  uint64_t offset = 0;

  friend bool operator==(const PageTreeChild&, const PageTreeChild&) = default;
};

struct ChildRef {
  std::string_view key;
  uint64_t offset = 0;
};

// The child list of an internal node (without its node header).
void append_page_tree_children(std::span<const ChildRef> children, page_api::ZeroizingBuffer& out);
page_api::ZeroizingBuffer encode_page_tree_children(std::span<const ChildRef> children);

// The key check of one tree; its error is returned unchanged.
using ChildKeyCheck = std::function<Status(std::string_view)>;
[[nodiscard]] Result<std::vector<PageTreeChild>> decode_page_tree_children(
    std::span<const uint8_t> body, const ChildKeyCheck& key_check);

// The node header check: CorruptRecord for a short node, another version or another kind.
[[nodiscard]] Result<uint8_t> node_kind(std::span<const uint8_t> node);

// Greedy cut into consecutive groups with base + the sum of item sizes at most one node.
template <class T, class SizeFn>
[[nodiscard]] Result<std::vector<std::span<const T>>> group_by_encoded_size(
    std::span<const T> items, SizeFn&& item_size, uint64_t base, std::string_view label) {
  std::vector<std::span<const T>> groups;
  uint64_t total = base;
  size_t start = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    uint64_t size = item_size(items[i]);
    if (size > kMaxNodeSize || base > kMaxNodeSize - size) {
      return std::unexpected(
          Error::security_limit(std::string(label) + " exceeds maximum page size"));
    }
    if (i > start && total + size > kMaxNodeSize) {
      groups.push_back(items.subspan(start, i - start));
      start = i;
      total = base + size;
    } else {
      total += size;
    }
  }
  if (start < items.size()) groups.push_back(items.subspan(start));
  return groups;
}

}  // namespace tarnel::toc
