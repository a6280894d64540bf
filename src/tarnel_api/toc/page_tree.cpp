/*
 * Writes and reads the child list of an internal tree node and checks the two-byte header of a
 * node. The list is a 4-byte count, then for each child a 2-byte key length, the key and an 8-byte
 * page offset. Decoding hands each key to the caller's own check, so trees with different key
 * formats share this code.
 */
#include "tarnel_api/toc/page_tree.h"

#include "crypto/little_endian.h"
#include "page_api/secure_string.h"

namespace tarnel::toc {

void append_page_tree_children(std::span<const ChildRef> children, page_api::ZeroizingBuffer& out) {
  uint8_t b[8];
  crypto::store_u32(b, static_cast<uint32_t>(children.size()));
  out.append({b, 4});
  for (const ChildRef& c : children) {
    crypto::store_u16(b, static_cast<uint16_t>(c.key.size()));
    out.append({b, 2});
    out.append({reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size()});
    crypto::store_u64(b, c.offset);
    out.append({b, 8});
  }
}

page_api::ZeroizingBuffer encode_page_tree_children(std::span<const ChildRef> children) {
  page_api::ZeroizingBuffer out;
  append_page_tree_children(children, out);
  return out;
}

Result<std::vector<PageTreeChild>> decode_page_tree_children(std::span<const uint8_t> body,
                                                             const ChildKeyCheck& key_check) {
  const size_t n = body.size();
  if (n < 4) return std::unexpected(Error::corrupt_record());
  uint32_t count = crypto::load_u32(body.data());
  // The smallest child takes 10 bytes, so a 34-byte body can hold at most (34 - 4) / 10 = 3.
  // Testing this first keeps reserve from allocating for a count the body cannot back.
  if (count == 0 || count > (n - 4) / kChildOverhead) {
    return std::unexpected(Error::corrupt_record());
  }
  std::vector<PageTreeChild> children;
  children.reserve(count);
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (n - pos < 2) return std::unexpected(Error::corrupt_record());
    size_t key_len = crypto::load_u16(body.data() + pos);
    pos += 2;
    // key_len comes from 16 bits, so adding 8 cannot wrap, and one test covers both the key and
    // its offset.
    if (n - pos < key_len + 8) return std::unexpected(Error::corrupt_record());
    auto key = body.subspan(pos, key_len);
    if (!page_api::is_utf8(key)) return std::unexpected(Error::corrupt_record());
    std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto ok = key_check(text); !ok) return std::unexpected(ok.error());
    uint64_t offset = crypto::load_u64(body.data() + pos + key_len);
    pos += key_len + 8;
    if (offset < kMinChildOffset) return std::unexpected(Error::corrupt_record());
    children.push_back(PageTreeChild{std::string(text), offset});
  }
  if (pos != n) return std::unexpected(Error::corrupt_record());
  // Strict order also rejects duplicate keys.
  for (size_t i = 1; i < children.size(); ++i) {
    if (!(children[i - 1].key < children[i].key)) return std::unexpected(Error::corrupt_record());
  }
  return children;
}

Result<uint8_t> node_kind(std::span<const uint8_t> node) {
  if (node.size() < 2 || node[0] != kNodeVersion) return std::unexpected(Error::corrupt_record());
  if (node[1] != kLeafNode && node[1] != kInternalNode) {
    return std::unexpected(Error::corrupt_record());
  }
  return node[1];
}

}  // namespace tarnel::toc
