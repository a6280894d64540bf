#pragma once

// The free index: the tree of free slots a commit records, and its codec.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/storage/free_slot.h"

namespace tarnel::storage::free_index {

inline constexpr uint8_t kNodeVersion = 1;
inline constexpr uint8_t kLeafNodeKind = 0;
inline constexpr uint8_t kInternalNodeKind = 1;
inline constexpr size_t kNodeHeaderSize = 8;
inline constexpr size_t kEntrySize = 16;
// Page object kinds of the two node kinds.
inline constexpr uint8_t kLeafObjectKind = 10;
inline constexpr uint8_t kInternalObjectKind = 11;
// The most entries whose node still fits one 131,072-byte page.
inline constexpr size_t kMaxEntriesPerNode = 8179;
// Readers refuse a node deeper than this below the root.
inline constexpr unsigned kMaxDepth = 8;

// One entry of an internal node: the first range start of the child's subtree and the
// child's page offset.
struct InternalEntry {
  uint64_t first_key = 0;
  uint64_t child = 0;
  friend bool operator==(const InternalEntry&, const InternalEntry&) = default;
};

std::vector<uint8_t> encode_free_index_leaf(std::span<const FreeSlot> entries);
// CorruptRecord unless the ranges are non-empty, in ascending order and non-overlapping.
[[nodiscard]] Result<std::vector<FreeSlot>> decode_free_index_leaf(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_free_index_internal(std::span<const InternalEntry> entries);
// CorruptRecord unless there is at least one entry, keys ascend strictly and no child is 0.
[[nodiscard]] Result<std::vector<InternalEntry>> decode_free_index_internal(
    std::span<const uint8_t> bytes);

// Places one node page (object kind, payload) and returns its offset.
using PlaceNode = std::function<Result<uint64_t>(uint8_t kind, std::vector<uint8_t> payload)>;
// Writes the ranges (sorted by start) as a tree of nodes that each fit one page, leaves first;
// returns the root's offset, or 0 when there are no ranges.
[[nodiscard]] Result<uint64_t> write_free_index(std::span<const FreeSlot> sorted,
                                                const PlaceNode& place);

// One node page's only object, loaded from its offset.
struct LoadedNode {
  uint8_t kind = 0;
  std::vector<uint8_t> payload;
};
using LoadNode = std::function<Result<LoadedNode>(uint64_t offset)>;
// Reads a tree from its root, depth first; CorruptRecord for a node of another kind, a node
// deeper than kMaxDepth, or a node reached twice.
[[nodiscard]] Result<std::vector<FreeSlot>> read_free_index(uint64_t root, const LoadNode& load);

}  // namespace tarnel::storage::free_index
