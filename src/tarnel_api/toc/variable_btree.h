#pragma once

// The variable tree: its entries, values and codec.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "page_api/secure_string.h"
#include "page_api/secure_vec.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/file_format/secure_page.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/variable_name.h"
#include "tarnel_api/toc/page_tree.h"

namespace tarnel::toc {

inline constexpr std::string_view kPlainPrefix = ".plain/";
inline constexpr std::string_view kSecretPrefix = ".secret/";
enum : uint8_t { kNormalTag = 0, kSecretTag = 1 };
// Name length, tag and value length around each entry's name and value.
inline constexpr uint64_t kVariableEntryOverhead = 7;
// The most that an internal name and a value may take together and still fit one leaf.
inline constexpr uint64_t kMaxStorableVariableBytes =
    kMaxNodeSize - kGroupBase - kVariableEntryOverhead;

// A variable's value: plain text, or a secret whose handle copies share one secure buffer.
class VariableValue {
 public:
  using SharedSecret = std::shared_ptr<const page_api::SecureString>;

  static VariableValue normal(std::string text) { return VariableValue(std::move(text)); }
  static VariableValue secret(SharedSecret value) { return VariableValue(std::move(value)); }

  bool is_secret() const noexcept { return std::holds_alternative<SharedSecret>(value_); }
  const std::string* normal_text() const noexcept { return std::get_if<std::string>(&value_); }
  const SharedSecret* secret_value() const noexcept { return std::get_if<SharedSecret>(&value_); }

  // Runs op(std::string_view) on the text; a secret is read inside the read access and must be
  // UTF-8. Result of op's result type.
  template <class F>
  [[nodiscard]] auto with_plaintext(F&& op) const
      -> Result<std::invoke_result_t<F, std::string_view>> {
    if (const std::string* text = normal_text()) return std::invoke(std::forward<F>(op), *text);
    using R = std::invoke_result_t<F, std::string_view>;
    auto r = (*secret_value())->bytes().with_bytes([&](std::span<const uint8_t> b) -> Result<R> {
      if (!page_api::is_utf8(b)) return std::unexpected(Error(page_api::Error::InvalidUtf8));
      return std::invoke(std::forward<F>(op),
                         std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    });
    if (!r) return std::unexpected(Error(r.error()));
    return std::move(*r);
  }

 private:
  explicit VariableValue(std::string text) : value_(std::move(text)) {}
  explicit VariableValue(SharedSecret value) : value_(std::move(value)) {}
  std::variant<std::string, SharedSecret> value_;
};

struct VariableEntry {
  std::string internal_name;
  VariableValue value;
};

// One entry as read from a leaf: a secret is only its place in the node.
struct ParsedVariableEntry {
  std::string name;  // canonical
  bool secret = false;
  std::string normal;  // the copied text of a Normal value
  uint64_t secret_offset = 0;
  uint64_t secret_length = 0;
};

struct VariableNode {
  std::variant<std::vector<std::pair<model::VariableName, VariableValue>>,
               std::vector<PageTreeChild>>
      value;

  bool is_leaf() const noexcept { return value.index() == 0; }
  const std::vector<std::pair<model::VariableName, VariableValue>>* entries() const noexcept {
    return std::get_if<0>(&value);
  }
  const std::vector<PageTreeChild>* children() const noexcept { return std::get_if<1>(&value); }
};

struct VariableTreeNode;

struct VariableLeaf {
  std::vector<VariableEntry> entries;
  uint64_t page_offset = 0;
};

struct VariableInternal {
  std::vector<VariableTreeNode> children;
  uint64_t page_offset = 0;
};

// The variable tree as last written.
struct VariableTreeNode {
  std::variant<VariableLeaf, VariableInternal> value;

  std::optional<std::string> first_name() const;
  void collect_leaves(std::vector<VariableLeaf>& out) const;
};

// Entries sorted by internal name: every Normal value before every Secret one.
std::vector<VariableEntry> variable_entries_from_map(
    const std::map<model::VariableName, VariableValue>& variables);
// One group per leaf; no leaf mixes plain, secret and bare names.
[[nodiscard]] Result<std::vector<std::span<const VariableEntry>>> variable_leaf_groups(
    std::span<const VariableEntry> entries);
uint64_t variable_entry_encoded_len(const VariableEntry& entry);
// Whether a variable of this internal name and value length can be stored in one leaf.
constexpr bool variable_fits_leaf(uint64_t internal_name_len, uint64_t value_len) noexcept {
  return internal_name_len <= kMaxStorableVariableBytes &&
         value_len <= kMaxStorableVariableBytes - internal_name_len;
}

[[nodiscard]] Result<page_api::SecureVec> encode_variable_leaf_secure(
    std::span<const VariableEntry> entries);
// The leaf laid out for sealing where its secrets lie: the node's bytes with each secret value
// left out, and where each goes. Secrets are neither read nor checked here; the entries must
// outlive the result.
[[nodiscard]] Result<file_format::GatheredPayload> lay_out_variable_leaf(
    std::span<const VariableEntry> entries);
[[nodiscard]] Result<page_api::ZeroizingBuffer> encode_variable_leaf(
    std::span<const VariableEntry> entries);
[[nodiscard]] Result<page_api::ZeroizingBuffer> encode_variable_internal(
    std::span<const ChildRef> children);

[[nodiscard]] Result<VariableNode> decode_variable_node_secure(const page_api::SecureVec& payload);
// Checks a whole leaf node seen inside a read access; secrets are located, not copied.
[[nodiscard]] Result<std::vector<ParsedVariableEntry>> decode_variable_leaf_secure_metadata(
    std::span<const uint8_t> node);

[[nodiscard]] Status validate_internal_variable_name(std::string_view key);

}  // namespace tarnel::toc
