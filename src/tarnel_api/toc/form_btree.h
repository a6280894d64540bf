#pragma once

// The form tree: its entries, nodes and codec.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/form.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/toc/page_tree.h"

namespace tarnel::toc {

enum : uint8_t { kFormDefinitionEntry = 1, kFormRecordEntry = 2 };
enum : uint8_t { kFormPlainValue = 0, kFormSecretValue = 1 };
// Written before every description; older leaves without it have no description.
inline constexpr uint16_t kFormDescriptionMarker = 0xFFFF;
// Form texts are written with a 16-bit length.
inline constexpr size_t kMaxFormTreeText = 65535;
// What an unreadable secret counts as: more than any node holds.
inline constexpr uint64_t kUnreadableSecretSize = 0x1f004;

struct FormEntry {
  std::string key;
  std::variant<model::FormDefinition, model::FormRecord> value;
};

// A leaf as the form writer placed it. Its entries live in the handle's maps, not here: the
// writer needs only where the leaf's key range begins and the page it lies in, whose whole
// secure-page slot is wiped once the leaf is replaced.
struct FormLeaf {
  std::string first_key;  // empty for a leaf without entries
  uint64_t page_offset = 0;
};

struct FormChild {
  std::string first_key;
  uint64_t offset = 0;

  friend bool operator==(const FormChild&, const FormChild&) = default;
};

struct FormNode {
  std::variant<std::vector<FormEntry>, std::vector<FormChild>> value;

  bool is_leaf() const noexcept { return value.index() == 0; }
  const std::vector<FormEntry>* entries() const noexcept { return std::get_if<0>(&value); }
  const std::vector<FormChild>* children() const noexcept { return std::get_if<1>(&value); }
};

struct FormTreeNode;
struct FormTreeInternal {
  std::vector<FormTreeNode> children;
  uint64_t page_offset = 0;
};

struct FormTreeNode {
  std::variant<FormLeaf, FormTreeInternal> value;

  // The first key of the leftmost leaf; empty for an empty leaf or a childless node.
  const std::string& first_key() const noexcept;
  uint64_t page_offset() const noexcept;
  bool is_leaf() const noexcept { return value.index() == 0; }
  // The leaves in key order, and the offsets of the internal nodes (parents before children).
  void collect_leaves(std::vector<const FormLeaf*>& out) const;
  void collect_internal_offsets(std::vector<uint64_t>& out) const;
};

// A record value as read from a leaf: a secret is its place in the node.
struct ParsedFormFieldValue {
  std::string id;
  std::string label;
  model::FormFieldKind kind = model::FormFieldKind::Text;
  bool secret = false;
  std::string plain;
  uint64_t secret_offset = 0;
  uint64_t secret_length = 0;
};

struct ParsedFormRecord {
  model::TarnelPath path;
  std::string name;
  model::FormTypeId type_id;
  std::string alias;
  uint32_t revision = 1;
  std::vector<ParsedFormFieldValue> values;
};

struct ParsedFormEntry {
  std::string key;
  std::variant<model::FormDefinition, ParsedFormRecord> value;
};

std::string definition_key(const model::FormTypeId& type_id, uint32_t revision);
std::string record_key(const model::TarnelPath& path);
[[nodiscard]] Status validate_form_tree_key(std::string_view key);

std::vector<FormEntry> form_entries_from_maps(
    const std::map<std::string, model::FormDefinition>& definitions,
    const std::map<model::TarnelPath, model::FormRecord>& records);
uint64_t form_entry_encoded_len(const FormEntry& entry);
// Whether an entry can be written into a leaf of its own: every text within 16-bit lengths and
// the whole entry within one node. Refusals are SecurityLimitExceeded.
[[nodiscard]] Status check_form_entry_storable(const FormEntry& entry);
[[nodiscard]] Result<std::vector<std::span<const FormEntry>>> form_leaf_groups(
    std::span<const FormEntry> entries);

[[nodiscard]] Result<page_api::SecureVec> encode_form_leaf_secure(
    std::span<const FormEntry> entries);
// The leaf laid out for sealing where its secrets lie: the node's bytes with each secret value
// left out, and where each goes. Secrets are not read here; the entries must outlive the result.
[[nodiscard]] Result<file_format::GatheredPayload> lay_out_form_leaf(
    std::span<const FormEntry> entries);
// Checks a whole leaf node seen inside a read access; secrets are located, not copied.
[[nodiscard]] Result<std::vector<ParsedFormEntry>> decode_form_leaf_metadata(
    std::span<const uint8_t> node);
[[nodiscard]] Result<FormNode> decode_form_node_secure(const page_api::SecureVec& payload);
[[nodiscard]] Result<page_api::ZeroizingBuffer> encode_form_internal(
    std::span<const FormChild> children);

}  // namespace tarnel::toc
