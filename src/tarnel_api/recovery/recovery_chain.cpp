#include "tarnel_api/recovery/recovery_chain.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>
#include <variant>

#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/tarnel/open_steps.h"
#include "tarnel_api/toc/form_btree.h"
#include "tarnel_api/toc/toc_btree.h"

namespace tarnel::recovery {
namespace {

using file_format::CommitRoot;
using file_format::ObjectKind;
using file_format::PageScanner;

// The root is at depth 0: at most nine levels are read.
constexpr unsigned kMaxTreeDepth = 8;

std::unexpected<Error> corrupt() {
  return std::unexpected(Error::corrupt_record());
}

Result<CommitRoot> root_at(const PageScanner& scanner, uint64_t offset) {
  auto payload = scanner.commit_root_payload_at(offset);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return file_format::decode_commit_root(payload->span());
}

// The header, when it passes its checks.
Result<std::optional<file_format::Header>> intact_header(const PageScanner& scanner) {
  file_format::ImageReader& image = scanner.image();
  if (image.size() < file_format::kFileHeaderSize) return std::nullopt;
  auto bytes = image.read_exact(0, file_format::kFileHeaderSize);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto header = file_format::read_header(*bytes);
  if (!header) return std::nullopt;
  return std::optional<file_format::Header>(*header);
}

// A damaged result is nothing; a failed read is the read's error.
template <class T>
Result<std::optional<T>> unless_damaged(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (read_failed(r.error())) return std::unexpected(std::move(r.error()));
  return std::optional<T>();
}

// A node reached twice would let a crafted tree loop, or fan out without bound within the
// depth limit; no tree the engine writes shares a node.
class NodeGuard {
 public:
  bool admits(uint64_t offset, unsigned depth) {
    return depth <= kMaxTreeDepth && seen_.insert(offset).second;
  }

 private:
  std::unordered_set<uint64_t> seen_;
};

Status walk_variables(const PageScanner& scanner, uint64_t offset, unsigned depth,
                      RecoveredVariables& out, NodeGuard& guard) {
  if (!guard.admits(offset, depth)) return corrupt();
  auto payload = scanner.secure_object_payload_at(
      offset, {ObjectKind::VariableLeaf, ObjectKind::VariableInternal});
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto node = toc::decode_variable_node_secure(*payload);
  if (!node) return std::unexpected(std::move(node.error()));
  if (auto* entries = std::get_if<0>(&node->value)) {
    // The decoder has checked every name; secrets stay where it put them, in secure memory.
    for (auto& [name, value] : *entries)
      out.insert_or_assign(std::move(name), std::move(value));
    return {};
  }
  for (const auto& child : std::get<1>(node->value)) {
    if (auto r = walk_variables(scanner, child.offset, depth + 1, out, guard); !r) return r;
  }
  return {};
}

Status walk_forms(const PageScanner& scanner, uint64_t offset, unsigned depth, RecoveredForms& out,
                  NodeGuard& guard) {
  if (!guard.admits(offset, depth)) return corrupt();
  auto payload =
      scanner.secure_object_payload_at(offset, {ObjectKind::FormLeaf, ObjectKind::FormInternal});
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto node = toc::decode_form_node_secure(*payload);
  if (!node) return std::unexpected(std::move(node.error()));
  if (auto* entries = std::get_if<0>(&node->value)) {
    for (auto& entry : *entries) {
      if (auto* definition = std::get_if<model::FormDefinition>(&entry.value)) {
        out.definitions.insert_or_assign(std::move(entry.key), std::move(*definition));
      } else {
        auto& record = std::get<model::FormRecord>(entry.value);
        std::string path = record.path.text();
        out.records.insert_or_assign(std::move(path), std::move(record));
      }
    }
    return {};
  }
  for (const auto& child : std::get<1>(node->value)) {
    if (auto r = walk_forms(scanner, child.offset, depth + 1, out, guard); !r) return r;
  }
  return {};
}

// Reads what it can of a contents tree and notes the ranges of what it cannot.
class ContentsWalker {
 public:
  explicit ContentsWalker(const PageScanner& scanner) : scanner_(scanner) {}

  Status walk(uint64_t offset, unsigned depth, const PathRange& range) {
    if (!guard_.admits(offset, depth)) return unreadable(range);
    auto payload = scanner_.toc_node_payload_at(offset);
    if (!payload) {
      if (read_failed(payload.error())) return std::unexpected(std::move(payload.error()));
      return unreadable(range);
    }
    auto node = toc::decode_toc_node(payload->span());
    if (!node) return unreadable(range);
    if (auto* entries = std::get_if<0>(&node->value)) {
      for (auto& entry : *entries) {
        model::TarnelPath path = entry.path;
        out.entries.insert_or_assign(std::move(path), std::move(entry));
      }
      return {};
    }
    const auto& children = std::get<1>(node->value);
    for (size_t i = 0; i < children.size(); ++i) {
      // A child holds the paths from its own first one to the next child's first one.
      PathRange child{
          i == 0 ? range.from : std::optional(children[i].first_path.text()),
          i + 1 < children.size() ? std::optional(children[i + 1].first_path.text()) : range.to};
      if (auto r = walk(children[i].offset, depth + 1, child); !r) return r;
    }
    return {};
  }

  ContentsWalk out;

 private:
  Status unreadable(const PathRange& range) {
    out.unreadable.push_back(range);
    return {};
  }

  const PageScanner& scanner_;
  NodeGuard guard_;
};

bool from_before(const PathRange& a, const PathRange& b) {
  if (!a.from || !b.from) return !a.from && b.from;
  return *a.from < *b.from;
}

}  // namespace

bool read_failed(const Error& e) noexcept {
  return e.kind() == model::ErrorKind::Io;
}

Result<std::optional<ChainRoot>> header_commit_root_for_recovery(const PageScanner& scanner) {
  const engine::OpenPages pages{scanner.tarnel_id(),
                                [&](uint64_t at) { return scanner.page_at(at); }};
  auto header = intact_header(scanner);
  if (!header) return std::unexpected(std::move(header.error()));

  std::optional<CommitRoot> found;
  if (*header && (*header)->commit_auth_offset != 0) {
    auto chosen = unless_damaged(engine::walk_commit_chain(pages, (*header)->commit_auth_offset));
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (*chosen) found = (*chosen)->root;
  } else if (*header && (*header)->commit_root_offset != 0) {
    // A header that names no signed record: its root is all there is to go by.
    auto root = unless_damaged(root_at(scanner, (*header)->commit_root_offset));
    if (!root) return std::unexpected(std::move(root.error()));
    found = *root;
  } else if (!*header) {
    auto chosen = unless_damaged(engine::scan_signed_commit(pages, scanner.image()));
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (*chosen && **chosen) {
      found = (**chosen)->root;
    } else if (*chosen) {
      // No signed record anywhere: the newest root by sequence is the last resort.
      auto newest = engine::newest_root_by_sequence(
          scanner.image(), [&](uint64_t at) { return root_at(scanner, at); });
      if (!newest) return std::unexpected(std::move(newest.error()));
      if (*newest) found = (*newest)->root;
    }
  }
  if (!found) return std::nullopt;

  ChainRoot out{*found, false};
  if (*header && (*header)->commit_root_offset != 0) {
    auto named = unless_damaged(root_at(scanner, (*header)->commit_root_offset));
    if (!named) return std::unexpected(std::move(named.error()));
    out.latest = *named && **named == *found;
  }
  return out;
}

uint64_t latest_form_definition_count(const RecoveredForms& forms) {
  std::set<std::string_view> types;
  for (const auto& [key, definition] : forms.definitions)
    types.insert(definition.type_id.text());
  return types.size();
}

Result<RecoveredMetadata> recover_metadata_from_commit_root(const PageScanner& scanner,
                                                            const CommitRoot& root) {
  RecoveredMetadata out;
  RecoveredVariables variables;
  if (root.variable_root == 0) {
    out.variables.emplace();
  } else if (NodeGuard guard;
             auto r = walk_variables(scanner, root.variable_root, 0, variables, guard)) {
    out.variables = std::move(variables);
  } else if (read_failed(r.error())) {
    return std::unexpected(std::move(r.error()));
  }
  RecoveredForms forms;
  if (root.form_root == 0) {
    out.forms.emplace();
  } else if (NodeGuard guard; auto r = walk_forms(scanner, root.form_root, 0, forms, guard)) {
    out.forms = std::move(forms);
  } else if (read_failed(r.error())) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

bool ContentsWalk::unread(std::string_view path) const noexcept {
  // The ranges are sorted and apart: only the last one starting at or before path can hold it.
  auto after = std::upper_bound(
      unreadable.begin(), unreadable.end(), path,
      [](std::string_view p, const PathRange& r) { return r.from && p < *r.from; });
  return after != unreadable.begin() && std::prev(after)->contains(path);
}

Result<ContentsWalk> walk_contents_tree(const PageScanner& scanner, uint64_t root) {
  ContentsWalker walker(scanner);
  if (auto r = walker.walk(root, 0, PathRange{}); !r) return std::unexpected(std::move(r.error()));
  std::sort(walker.out.unreadable.begin(), walker.out.unreadable.end(), from_before);
  return std::move(walker.out);
}

}  // namespace tarnel::recovery
