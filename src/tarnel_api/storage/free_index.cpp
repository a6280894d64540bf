/*
 * Turns a sorted list of free ranges into a tree of fixed-layout nodes and reads such a tree back.
 * Writing goes bottom up: leaves hold the ranges, and each level above holds one (first start,
 * offset) entry per node below it, until a single node is left as the root. Storage stays with the
 * caller, whose callbacks place or load one node at a time. Reading walks down from the root and
 * checks each node it meets, so one malformed node fails the whole read.
 */
#include "tarnel_api/storage/free_index.h"

#include <algorithm>
#include <unordered_set>

#include "crypto/little_endian.h"

namespace tarnel::storage::free_index {

namespace {

using crypto::load_u64;
using crypto::store_u64;

// The layout is version, node kind, two zero bytes, a 32-bit count, then 16 bytes per entry. split
// turns an entry into its two 64-bit values; two entries give 8 + 2 * 16 = 40 bytes.
template <class Entry, class Split>
std::vector<uint8_t> encode_node(uint8_t node_kind, std::span<const Entry> entries, Split split) {
  std::vector<uint8_t> out(kNodeHeaderSize + kEntrySize * entries.size());
  out[0] = kNodeVersion;
  out[1] = node_kind;
  auto count = static_cast<uint32_t>(entries.size());  // low 32 bits, as the format says
  crypto::store_u32(out.data() + 4, count);
  uint8_t* p = out.data() + kNodeHeaderSize;
  for (const Entry& e : entries) {
    auto [a, b] = split(e);
    store_u64(p, a);
    store_u64(p + 8, b);
    p += kEntrySize;
  }
  return out;
}

// The entry count after the header checks; nullopt when the node is malformed.
std::optional<uint64_t> checked_count(std::span<const uint8_t> bytes, uint8_t node_kind) {
  if (bytes.size() < kNodeHeaderSize) return std::nullopt;
  if (bytes[0] != kNodeVersion || bytes[1] != node_kind || bytes[2] != 0 || bytes[3] != 0) {
    return std::nullopt;
  }
  uint64_t count = crypto::load_u32(bytes.data() + 4);
  // count is 64 bits wide here, so the product cannot overflow. The exact match also bounds count
  // by the bytes present, which lets the decoders reserve for it up front.
  if (bytes.size() - kNodeHeaderSize != count * kEntrySize) return std::nullopt;
  return count;
}

}  // namespace

std::vector<uint8_t> encode_free_index_leaf(std::span<const FreeSlot> entries) {
  return encode_node(kLeafNodeKind, entries, [](const FreeSlot& s) {
    return std::pair{s.start, s.length};
  });
}

std::vector<uint8_t> encode_free_index_internal(std::span<const InternalEntry> entries) {
  return encode_node(kInternalNodeKind, entries, [](const InternalEntry& e) {
    return std::pair{e.first_key, e.child};
  });
}

Result<std::vector<FreeSlot>> decode_free_index_leaf(std::span<const uint8_t> bytes) {
  auto count = checked_count(bytes, kLeafNodeKind);
  if (!count) return std::unexpected(Error::corrupt_record());
  std::vector<FreeSlot> out;
  out.reserve(*count);
  uint64_t previous_end = 0;
  const uint8_t* p = bytes.data() + kNodeHeaderSize;
  for (uint64_t i = 0; i < *count; ++i, p += kEntrySize) {
    FreeSlot s{load_u64(p), load_u64(p + 8)};
    // Compared by subtraction because start + length could wrap; previous_end below relies on
    // this.
    if (s.length == 0 || s.length > UINT64_MAX - s.start) {
      return std::unexpected(Error::corrupt_record());
    }
    // Touching ranges pass: after {0, 10} a start of 10 is accepted and 9 is refused.
    if (i > 0 && s.start < previous_end) return std::unexpected(Error::corrupt_record());
    previous_end = s.start + s.length;
    out.push_back(s);
  }
  return out;
}

Result<std::vector<InternalEntry>> decode_free_index_internal(std::span<const uint8_t> bytes) {
  auto count = checked_count(bytes, kInternalNodeKind);
  // A leaf may be empty, but an internal node must lead somewhere.
  if (!count || *count == 0) return std::unexpected(Error::corrupt_record());
  std::vector<InternalEntry> out;
  out.reserve(*count);
  const uint8_t* p = bytes.data() + kNodeHeaderSize;
  for (uint64_t i = 0; i < *count; ++i, p += kEntrySize) {
    InternalEntry e{load_u64(p), load_u64(p + 8)};
    if (e.child == 0) return std::unexpected(Error::corrupt_record());
    if (i > 0 && e.first_key <= out.back().first_key) {
      return std::unexpected(Error::corrupt_record());
    }
    out.push_back(e);
  }
  return out;
}

// 20,000 ranges make leaves of 8179, 8179 and 3642 entries and one internal root over the three.
// An error from place ends the write at once; nodes placed before it are not undone here.
Result<uint64_t> write_free_index(std::span<const FreeSlot> sorted, const PlaceNode& place) {
  if (sorted.empty()) return uint64_t{0};
  std::vector<InternalEntry> level;
  for (size_t i = 0; i < sorted.size(); i += kMaxEntriesPerNode) {
    auto group = sorted.subspan(i, std::min(kMaxEntriesPerNode, sorted.size() - i));
    auto at = place(kLeafObjectKind, encode_free_index_leaf(group));
    if (!at) return std::unexpected(at.error());
    level.push_back({group.front().start, *at});
  }
  // A lone leaf is itself the root, so up to 8179 ranges need no internal node.
  while (level.size() > 1) {
    std::vector<InternalEntry> above;
    std::span<const InternalEntry> all(level);
    for (size_t i = 0; i < all.size(); i += kMaxEntriesPerNode) {
      auto group = all.subspan(i, std::min(kMaxEntriesPerNode, all.size() - i));
      auto at = place(kInternalObjectKind, encode_free_index_internal(group));
      if (!at) return std::unexpected(at.error());
      above.push_back({group.front().first_key, *at});
    }
    level = std::move(above);
  }
  return level.front().child;
}

namespace {

// Appends the subtree's ranges to out in child order. The root has depth 0, so depths 0 to 8 are
// accepted. The offset enters seen before the load, so a child pointing back to an ancestor is
// refused, not followed.
Status read_node(uint64_t offset, unsigned depth, const LoadNode& load,
                 std::unordered_set<uint64_t>& seen, std::vector<FreeSlot>& out) {
  // A node reached twice would let a small file make the walk exponential.
  if (depth > kMaxDepth || !seen.insert(offset).second) {
    return std::unexpected(Error::corrupt_record());
  }
  auto node = load(offset);
  if (!node) return std::unexpected(node.error());
  // The object kind picks the decoder, which then checks the kind byte inside the payload, so the
  // two must agree.
  if (node->kind == kLeafObjectKind) {
    auto slots = decode_free_index_leaf(node->payload);
    if (!slots) return std::unexpected(slots.error());
    out.insert(out.end(), slots->begin(), slots->end());
    return {};
  }
  if (node->kind != kInternalObjectKind) return std::unexpected(Error::corrupt_record());
  auto children = decode_free_index_internal(node->payload);
  if (!children) return std::unexpected(children.error());
  for (const InternalEntry& c : *children) {
    if (auto r = read_node(c.child, depth + 1, load, seen, out); !r) return r;
  }
  return {};
}

}  // namespace

Result<std::vector<FreeSlot>> read_free_index(uint64_t root, const LoadNode& load) {
  std::vector<FreeSlot> out;
  // 0 is what write_free_index returns for no ranges, so it must not reach load.
  if (root == 0) return out;
  std::unordered_set<uint64_t> seen;
  if (auto r = read_node(root, 0, load, seen, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace tarnel::storage::free_index
