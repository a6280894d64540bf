/*
 * Turns named variables into the leaf and internal nodes of a page tree and parses such nodes
 * back, with secret values kept apart from plain ones. A map first becomes sorted entries with
 * prefixed names, these are cut into groups that each become a leaf, and the leaf encoders share
 * one writer so that their layouts cannot drift apart. They differ in where secret bytes end up:
 * secure memory, an ordinary zeroizing buffer, or a list of pieces to be filled in later. Decoding
 * runs in two steps: the node is checked and secrets are noted as offsets during one read access,
 * then the secrets are cloned out after it has ended.
 */
#include "tarnel_api/toc/variable_btree.h"

#include <algorithm>

#include "crypto/little_endian.h"
#include "tarnel_api/model/security.h"

namespace tarnel::toc {
namespace {

// Version byte, node kind byte and a four-byte entry count; the first entry starts right after
// them.
constexpr uint64_t kVariableLeafHeader = 6;

Error leaf_too_large() {
  return Error::security_limit("variable leaf exceeds maximum page size");
}

// Both helpers only reinterpret the bytes, so the result is valid no longer than the memory it
// views.
std::string_view text_of(std::span<const uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
std::span<const uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Grouping goes by the prefix of the internal name alone, not by the value's tag. Bare means
// neither prefix is present.
enum class NameClass : uint8_t { Plain, Secret, Bare };

// The length of a secret value, read inside a read access that also checks it is UTF-8.
Result<uint64_t> secret_len(const page_api::SecureString& secret) {
  // The result has two layers: a failed access to the secure memory comes back as the outer error,
  // while text that is not UTF-8 comes back as false inside a successful result.
  auto valid =
      secret.bytes().with_bytes([](std::span<const uint8_t> b) { return page_api::is_utf8(b); });
  if (!valid) return std::unexpected(Error(valid.error()));
  if (!*valid) return std::unexpected(Error(page_api::Error::InvalidUtf8));
  return secret.len();
}

// Unlike stored_len this opens a secret to check it, so it can fail.
Result<uint64_t> value_len(const VariableValue& v) {
  if (const std::string* text = v.normal_text()) return text->size();
  return secret_len(**v.secret_value());
}

// The length a value takes in a leaf; a secret is not read.
uint64_t stored_len(const VariableValue& v) noexcept {
  if (const std::string* text = v.normal_text()) return text->size();
  return (*v.secret_value())->len();
}

// Writes the fixed parts of a leaf through `put`; secret bytes through `put_secret`.
template <class Put, class PutSecret, class Len = Result<uint64_t> (*)(const VariableValue&)>
Status write_leaf(std::span<const VariableEntry> entries, Put&& put, PutSecret&& put_secret,
                  Len&& length_of = value_len) {
  // One scratch array serves all the fixed fields and is overwritten between calls, so put must
  // consume or copy the bytes before it returns.
  uint8_t b[4] = {kNodeVersion, kLeafNode, 0, 0};
  if (auto ok = put(std::span<const uint8_t>(b, 2)); !ok) return ok;
  crypto::store_u32(b, static_cast<uint32_t>(entries.size()));
  if (auto ok = put(std::span<const uint8_t>(b, 4)); !ok) return ok;
  for (const VariableEntry& e : entries) {
    auto len = length_of(e.value);
    if (!len) return std::unexpected(len.error());
    // An entry is laid out as name length (2 bytes), name, tag (1), value length (4), value. The
    // name \".plain/a\" with the value \"xy\" takes 2 + 8 + 1 + 4 + 2 = 17 bytes.
    crypto::store_u16(b, static_cast<uint16_t>(e.internal_name.size()));
    if (auto ok = put(std::span<const uint8_t>(b, 2)); !ok) return ok;
    if (auto ok = put(bytes_of(e.internal_name)); !ok) return ok;
    b[0] = e.value.is_secret() ? kSecretTag : kNormalTag;
    if (auto ok = put(std::span<const uint8_t>(b, 1)); !ok) return ok;
    // The cast cannot cut the length short, because the callers refuse a leaf whose total exceeds
    // kMaxNodeSize before they start writing.
    crypto::store_u32(b, static_cast<uint32_t>(*len));
    if (auto ok = put(std::span<const uint8_t>(b, 4)); !ok) return ok;
    if (const std::string* text = e.value.normal_text()) {
      if (auto ok = put(bytes_of(*text)); !ok) return ok;
    } else if (auto ok = put_secret(**e.value.secret_value()); !ok) {
      return ok;
    }
  }
  return {};
}

// The size a leaf of these entries takes, without building it.
Result<uint64_t> leaf_len(std::span<const VariableEntry> entries) {
  // This sum must follow write_leaf field by field. It reads secrets through value_len, so an
  // unreadable or malformed secret fails here, before any output exists.
  uint64_t total = kVariableLeafHeader;
  for (const VariableEntry& e : entries) {
    auto len = value_len(e.value);
    if (!len) return std::unexpected(len.error());
    total += e.internal_name.size() + kVariableEntryOverhead + *len;
  }
  return total;
}

NameClass class_of(std::string_view name) noexcept {
  if (name.starts_with(kPlainPrefix)) return NameClass::Plain;
  if (name.starts_with(kSecretPrefix)) return NameClass::Secret;
  return NameClass::Bare;
}

}  // namespace

// Descends only through the first child at each level. An empty leaf there gives no name, even if
// later siblings hold entries.
std::optional<std::string> VariableTreeNode::first_name() const {
  if (const VariableLeaf* leaf = std::get_if<VariableLeaf>(&value)) {
    if (leaf->entries.empty()) return std::nullopt;
    return leaf->entries.front().internal_name;
  }
  const auto& internal = std::get<VariableInternal>(value);
  if (internal.children.empty()) return std::nullopt;
  return internal.children.front().first_name();
}

// Appends copies of the leaves from left to right, so the entries keep their tree order. What out
// already holds is left in place.
void VariableTreeNode::collect_leaves(std::vector<VariableLeaf>& out) const {
  if (const VariableLeaf* leaf = std::get_if<VariableLeaf>(&value)) {
    out.push_back(VariableLeaf{leaf->entries, leaf->page_offset});
    return;
  }
  const auto& internal = std::get<VariableInternal>(value);
  for (const VariableTreeNode& child : internal.children) {
    child.collect_leaves(out);
  }
}

std::vector<VariableEntry> variable_entries_from_map(
    const std::map<model::VariableName, VariableValue>& variables) {
  // Name order alone would not do: for a secret \"a\" and a plain \"b\" the result is
  // \".plain/b\", \".secret/a\".
  std::vector<VariableEntry> out;
  out.reserve(variables.size());
  // The map is in name order and ".plain/" sorts before ".secret/", so two passes give the
  // entries sorted by internal name.
  for (bool secret : {false, true}) {
    std::string_view prefix = secret ? kSecretPrefix : kPlainPrefix;
    for (const auto& [name, value] : variables) {
      if (value.is_secret() != secret) continue;
      out.push_back(VariableEntry{std::string(prefix) + name.text(), value});
    }
  }
  return out;
}

uint64_t variable_entry_encoded_len(const VariableEntry& entry) {
  // Only lengths: a secret is read (and checked) once, where its leaf is encoded.
  return entry.internal_name.size() + kVariableEntryOverhead + stored_len(entry.value);
}

Result<std::vector<std::span<const VariableEntry>>> variable_leaf_groups(
    std::span<const VariableEntry> entries) {
  // The groups are views into entries, so the caller must keep that array alive and unmoved while
  // using them.
  std::vector<std::span<const VariableEntry>> groups;
  size_t start = 0;
  std::optional<NameClass> run_class;
  // Splits the run from start up to end by encoded size and appends the pieces. A run of one class
  // may thus yield several leaves, and an empty input yields no groups.
  auto close_run = [&](size_t end) -> Status {
    if (end == start) return {};
    auto run = group_by_encoded_size(entries.subspan(start, end - start),
                                     variable_entry_encoded_len, kGroupBase, "variable entry");
    if (!run) return std::unexpected(run.error());
    groups.insert(groups.end(), run->begin(), run->end());
    return {};
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    NameClass c = class_of(entries[i].internal_name);
    // Only a name without a prefix is validated here; prefixed names pass through unchecked.
    if (c == NameClass::Bare) {
      if (auto ok = model::validate_variable_name(entries[i].internal_name); !ok) {
        return std::unexpected(ok.error());
      }
    }
    // A leaf must not mix classes, because the decoder compares names with their prefixes removed:
    // \".plain/b\" followed by \".secret/a\" would read as b before a and be refused. For
    // \".plain/a\", \".plain/b\", \".secret/a\" the run closes at index 2, giving the ranges 0 to
    // 2 and 2 to 3.
    if (run_class && *run_class != c) {
      if (auto ok = close_run(i); !ok) return std::unexpected(ok.error());
      start = i;
    }
    run_class = c;
  }
  // The loop closes a run only when the class changes, so the last one is still open here.
  if (auto ok = close_run(entries.size()); !ok) return std::unexpected(ok.error());
  return groups;
}

Result<page_api::SecureVec> encode_variable_leaf_secure(std::span<const VariableEntry> entries) {
  auto total = leaf_len(entries);
  if (!total) return std::unexpected(total.error());
  if (*total > kMaxNodeSize) return std::unexpected(leaf_too_large());
  page_api::SecureVec out;
  if (auto ok = out.ensure_capacity(*total); !ok) return std::unexpected(Error(ok.error()));
  // Every write into secure memory opens and closes its pages, so the bytes that are not
  // secret (names, tags, lengths and plain values) are gathered here and written in one go
  // before each secret and at the end: a plain leaf takes one write, not six per entry.
  page_api::ZeroizingBuffer pending;
  pending.reserve(static_cast<size_t>(*total));
  auto flush = [&]() -> Status {
    if (pending.size() == 0) return {};
    if (auto ok = out.try_extend_from_slice(pending.span()); !ok) {
      return std::unexpected(Error(ok.error()));
    }
    pending.clear();
    return {};
  };
  auto put = [&](std::span<const uint8_t> b) -> Status {
    pending.append(b);
    return {};
  };
  // Secret bytes go from one secure buffer to the other, never through ordinary memory.
  auto put_secret = [&](const page_api::SecureString& s) -> Status {
    // The name, tag and length of this secret are still pending. Without the flush the secret
    // would land in front of its own header.
    if (auto ok = flush(); !ok) return ok;
    if (auto ok = s.append_to_secure_vec(out); !ok) return std::unexpected(Error(ok.error()));
    return {};
  };
  if (auto ok = write_leaf(entries, put, put_secret); !ok) return std::unexpected(ok.error());
  // Whatever follows the last secret is still pending; for a leaf with no secrets that is the
  // whole leaf.
  if (auto ok = flush(); !ok) return std::unexpected(ok.error());
  return out;
}

Result<file_format::GatheredPayload> lay_out_variable_leaf(std::span<const VariableEntry> entries) {
  // Sizes come from the stored lengths, so no secret is opened here and its UTF-8 is not checked
  // at this stage.
  uint64_t total = kVariableLeafHeader;
  for (const VariableEntry& e : entries)
    total += variable_entry_encoded_len(e);
  if (total > kMaxNodeSize) return std::unexpected(leaf_too_large());
  file_format::GatheredPayload out;
  out.plain.reserve(static_cast<size_t>(total));
  auto put = [&](std::span<const uint8_t> b) -> Status {
    out.plain.append(b);
    return {};
  };
  // The secret's place stays zero; the seal reads its bytes from secure memory.
  auto put_secret = [&](const page_api::SecureString& s) -> Status {
    // The offset must be taken before the resize, while the size still marks where the secret
    // begins. The piece holds a bare pointer, so the secret has to outlive the returned payload's
    // use.
    out.secrets.push_back(file_format::SecurePiece{out.plain.size(), &s.bytes()});
    out.plain.resize(out.plain.size() + static_cast<size_t>(s.len()));
    return {};
  };
  // Replaces the default value_len, which would open each secret just to learn its length.
  auto stored = [](const VariableValue& v) -> Result<uint64_t> { return stored_len(v); };
  if (auto ok = write_leaf(entries, put, put_secret, stored); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

Result<page_api::ZeroizingBuffer> encode_variable_leaf(std::span<const VariableEntry> entries) {
  auto total = leaf_len(entries);
  if (!total) return std::unexpected(total.error());
  if (*total > kMaxNodeSize) return std::unexpected(leaf_too_large());
  page_api::ZeroizingBuffer out;
  out.reserve(static_cast<size_t>(*total));
  auto put = [&](std::span<const uint8_t> b) -> Status {
    out.append(b);
    return {};
  };
  auto put_secret = [&](const page_api::SecureString& s) -> Status {
    // Here secret bytes are copied into the returned zeroizing buffer, outside secure memory,
    // unlike in encode_variable_leaf_secure.
    auto ok = s.bytes().with_bytes([&](std::span<const uint8_t> b) { out.append(b); });
    if (!ok) return std::unexpected(Error(ok.error()));
    return {};
  };
  if (auto ok = write_leaf(entries, put, put_secret); !ok) return std::unexpected(ok.error());
  return out;
}

Result<page_api::ZeroizingBuffer> encode_variable_internal(std::span<const ChildRef> children) {
  page_api::ZeroizingBuffer out;
  out.push_back(kNodeVersion);
  out.push_back(kInternalNode);
  append_page_tree_children(children, out);
  // The size is checked after building, since the encoded length of the children is known only
  // once they are written.
  if (out.size() > kMaxNodeSize) {
    return std::unexpected(
        Error::security_limit("variable internal node exceeds maximum page size"));
  }
  return out;
}

Status validate_internal_variable_name(std::string_view key) {
  // At most one prefix is removed: \".plain/.secret/x\" leaves \".secret/x\" to be judged as a
  // name, and a prefix on its own leaves an empty one. Leaf names and the keys of internal nodes
  // both pass through this check.
  std::string_view rest = key;
  if (key.starts_with(kPlainPrefix)) {
    rest = key.substr(kPlainPrefix.size());
  } else if (key.starts_with(kSecretPrefix)) {
    rest = key.substr(kSecretPrefix.size());
  }
  if (auto ok = model::validate_variable_name(rest); !ok) return std::unexpected(ok.error());
  return {};
}

Result<std::vector<ParsedVariableEntry>> decode_variable_leaf_secure_metadata(
    std::span<const uint8_t> node) {
  const size_t n = node.size();
  if (n < kVariableLeafHeader) return std::unexpected(Error::corrupt_record());
  uint32_t count = crypto::load_u32(node.data() + 2);
  // Bounds the count before it sizes an allocation. An entry needs at least 7 bytes, so dividing
  // by 6 refuses no well-formed leaf; a 20-byte node allows (20 - 6) / 6 = 2 entries, and a
  // claimed 3 is refused.
  if (count > (n - kVariableLeafHeader) / 6) return std::unexpected(Error::corrupt_record());
  std::vector<ParsedVariableEntry> out;
  out.reserve(count);
  size_t pos = kVariableLeafHeader;
  for (uint32_t i = 0; i < count; ++i) {
    // pos never exceeds n, so n - pos cannot wrap. Comparing the remainder with the wanted length,
    // here and below, also avoids an overflow that adding the length to pos could cause.
    if (n - pos < 2) return std::unexpected(Error::corrupt_record());
    size_t name_len = crypto::load_u16(node.data() + pos);
    pos += 2;
    if (n - pos < name_len) return std::unexpected(Error::corrupt_record());
    auto name_bytes = node.subspan(pos, name_len);
    pos += name_len;
    if (!page_api::is_utf8(name_bytes)) return std::unexpected(Error::corrupt_record());
    std::string_view name = text_of(name_bytes);
    if (auto ok = validate_internal_variable_name(name); !ok) return std::unexpected(ok.error());

    if (n - pos < 5) return std::unexpected(Error::corrupt_record());
    uint8_t tag = node[pos];
    if (tag != kNormalTag && tag != kSecretTag) return std::unexpected(Error::corrupt_record());
    uint32_t value_len = crypto::load_u32(node.data() + pos + 1);
    pos += 5;
    if (n - pos < value_len) return std::unexpected(Error::corrupt_record());
    auto value = node.subspan(pos, value_len);
    // Counted from the start of the node, header included, because the secret is later cloned from
    // the whole payload by this offset.
    const size_t value_offset = pos;
    pos += value_len;
    if (!page_api::is_utf8(value)) return std::unexpected(Error::corrupt_record());
    // Secret values are checked in place: the view never leaves secure memory.
    if (auto ok = model::validate_variable_value_ref(text_of(value)); !ok) {
      return std::unexpected(ok.error());
    }

    ParsedVariableEntry entry;
    // A prefix and its tag must agree, or the record is corrupt. A bare name has no class of its
    // own, so there the tag decides.
    bool secret;
    if (name.starts_with(kPlainPrefix)) {
      auto canonical = model::validate_variable_name(name.substr(kPlainPrefix.size()));
      if (!canonical) return std::unexpected(canonical.error());
      if (tag != kNormalTag) return std::unexpected(Error::corrupt_record());
      entry.name = std::move(*canonical);
      secret = false;
    } else if (name.starts_with(kSecretPrefix)) {
      auto canonical = model::VariableName::create(name.substr(kSecretPrefix.size()));
      if (!canonical) return std::unexpected(canonical.error());
      if (tag != kSecretTag) return std::unexpected(Error::corrupt_record());
      entry.name = canonical->text();
      secret = true;
    } else {
      auto canonical = model::VariableName::create(name);
      if (!canonical) return std::unexpected(canonical.error());
      entry.name = canonical->text();
      secret = tag == kSecretTag;
    }
    entry.secret = secret;
    // A secret leaves only its position behind, while a plain value is copied out, since the view
    // of the node ends with the caller's read access.
    if (secret) {
      entry.secret_offset = value_offset;
      entry.secret_length = value_len;
    } else {
      entry.normal.assign(text_of(value));
    }
    out.push_back(std::move(entry));
  }
  // Bytes left over after the counted entries make the leaf corrupt, so a count that is too low is
  // caught here.
  if (pos != n) return std::unexpected(Error::corrupt_record());
  for (size_t i = 1; i < out.size(); ++i) {
    // Strictly increasing order also rules out duplicates. The names compared have lost their
    // prefix, so \".plain/a\" next to \".secret/a\" counts as a duplicate.
    if (!(out[i - 1].name < out[i].name)) return std::unexpected(Error::corrupt_record());
  }
  return out;
}

Result<VariableNode> decode_variable_node_secure(const page_api::SecureVec& payload) {
  using Parsed = std::variant<std::vector<ParsedVariableEntry>, std::vector<PageTreeChild>>;
  auto parsed = payload.with_bytes([](std::span<const uint8_t> node) -> Result<Parsed> {
    // The kind decides the parser. Child references start after the two header bytes, whereas the
    // leaf parser takes the whole node and skips its header itself.
    auto kind = node_kind(node);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == kInternalNode) {
      auto children =
          decode_page_tree_children(node.subspan(kNodeHeaderSize), validate_internal_variable_name);
      if (!children) return std::unexpected(children.error());
      return Parsed(std::move(*children));
    }
    auto entries = decode_variable_leaf_secure_metadata(node);
    if (!entries) return std::unexpected(entries.error());
    return Parsed(std::move(*entries));
  });
  // The outer result tells whether the memory could be read, the inner one whether the node
  // parsed; both must be checked before the variant is touched.
  if (!parsed) return std::unexpected(Error(parsed.error()));
  if (!*parsed) return std::unexpected(parsed->error());
  if (auto* children = std::get_if<std::vector<PageTreeChild>>(&**parsed)) {
    return VariableNode{std::move(*children)};
  }
  // The access has ended: secret bytes are now cut out into buffers of their own, all at once.
  auto& metadata = std::get<std::vector<ParsedVariableEntry>>(**parsed);
  std::vector<page_api::ByteRange> ranges;
  for (const ParsedVariableEntry& e : metadata) {
    // Ranges are gathered in entry order, which is what lets the loop below pair them up again by
    // counting.
    if (e.secret) ranges.push_back(page_api::ByteRange{e.secret_offset, e.secret_length});
  }
  auto secrets = payload.try_clone_ranges(ranges);
  if (!secrets) return std::unexpected(Error(secrets.error()));
  std::vector<std::pair<model::VariableName, VariableValue>> entries;
  entries.reserve(metadata.size());
  // Advances only on secret entries. For plain, secret, secret there are two clones, and the
  // second and third entries take clones 0 and 1.
  size_t next_secret = 0;
  for (ParsedVariableEntry& e : metadata) {
    auto name = model::VariableName::create(e.name);
    if (!name) return std::unexpected(name.error());
    if (!e.secret) {
      entries.emplace_back(std::move(*name), VariableValue::normal(std::move(e.normal)));
      continue;
    }
    // The clone is moved into shared ownership, so the decoded value no longer depends on the
    // payload it came from.
    entries.emplace_back(std::move(*name),
                         VariableValue::secret(std::make_shared<const page_api::SecureString>(
                             std::move((*secrets)[next_secret++]))));
  }
  return VariableNode{std::move(entries)};
}

}  // namespace tarnel::toc
