#include "tarnel_api/recovery/recovery_chain.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>
#include <variant>

#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/model/stable_order.h"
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

Result<CommitHistory> CommitHistory::find(const PageScanner& scanner) {
  CommitHistory out(scanner);
  auto auths = scanner.commit_auth_offsets();
  if (!auths) return std::unexpected(std::move(auths.error()));
  out.auths_ = std::move(*auths);
  auto header = scanner.header();
  if (!header) return std::unexpected(std::move(header.error()));

  if (out.auths_.empty()) {
    std::optional<FoundCommit> found;
    if (*header && (*header)->commit_auth_offset == 0 && (*header)->commit_root_offset != 0) {
      // A header that names no signed record: its root is all there is to go by.
      auto root = unless_damaged(root_at(scanner, (*header)->commit_root_offset));
      if (!root) return std::unexpected(std::move(root.error()));
      if (*root)
        found = FoundCommit{**root, (*header)->commit_root_offset, 0, (*root)->page_sequence};
    } else if (!*header && scanner.start() == 0) {
      // No signed record anywhere: the newest root by sequence is the last resort.
      auto newest = engine::newest_root_by_sequence(
          scanner.image(), [&](uint64_t at) { return root_at(scanner, at); });
      if (!newest) return std::unexpected(std::move(newest.error()));
      if (*newest) {
        found = FoundCommit{(*newest)->root, (*newest)->offset, 0, (*newest)->root.page_sequence};
      }
    }
    if (found) out.found_.push_back(std::move(*found));
  } else if (auto r = out.verify_next(); !r) {
    return std::unexpected(std::move(r.error()));
  }

  if (!out.found_.empty() && *header && (*header)->commit_root_offset != 0) {
    auto named = unless_damaged(root_at(scanner, (*header)->commit_root_offset));
    if (!named) return std::unexpected(std::move(named.error()));
    out.latest_ = *named && **named == out.found_.front().root;
  }
  return out;
}

Status CommitHistory::verify_next() {
  const engine::OpenPages pages{scanner_->tarnel_id(),
                                [&](uint64_t at) { return scanner_->page_at(at); }};
  while (!auths_.empty()) {
    const uint64_t at = auths_.back();
    auths_.pop_back();
    auto chosen = engine::walk_commit_chain(pages, at);
    if (!chosen) {
      if (read_failed(chosen.error())) return std::unexpected(std::move(chosen.error()));
      continue;
    }
    const bool known = std::any_of(found_.begin(), found_.end(), [&](const FoundCommit& f) {
      return f.auth_offset == chosen->auth_offset;
    });
    if (known) continue;
    uint64_t sequence = chosen->root.page_sequence;
    if (auto page = scanner_->page_at(chosen->auth_offset)) {
      sequence = std::max(sequence, page->write_sequence);
    }
    found_.push_back(FoundCommit{chosen->root, chosen->root_offset, chosen->auth_offset, sequence});
    return {};
  }
  return {};
}

Result<const FoundCommit*> CommitHistory::at(size_t i) {
  while (found_.size() <= i && !auths_.empty()) {
    if (auto r = verify_next(); !r) return std::unexpected(std::move(r.error()));
  }
  if (i < found_.size()) return &found_[i];
  return nullptr;
}

Result<std::optional<ChainRoot>> header_commit_root_for_recovery(const PageScanner& scanner) {
  auto history = CommitHistory::find(scanner);
  if (!history) return std::unexpected(std::move(history.error()));
  auto newest = history->at(0);
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (*newest == nullptr) return std::nullopt;
  return ChainRoot{(*newest)->root, history->newest_is_latest()};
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

Result<RecoveredMetadata> recover_metadata_from_scanned_leaves(
    const PageScanner& scanner, std::vector<file_format::SecureNodePlace> leaves) {
  model::stable_sort_by(leaves,
                        [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  RecoveredMetadata out;
  RecoveredVariables variables;
  RecoveredForms forms;
  bool variables_read = false, forms_read = false;
  for (const file_format::SecureNodePlace& leaf : leaves) {
    // At the deepest level a node is read alone: a leaf has no children to follow.
    NodeGuard guard;
    if (leaf.kind == ObjectKind::VariableLeaf) {
      RecoveredVariables one;
      auto r = walk_variables(scanner, leaf.page_offset, kMaxTreeDepth, one, guard);
      if (!r) {
        if (read_failed(r.error())) return std::unexpected(std::move(r.error()));
        continue;
      }
      for (auto& [name, value] : one)
        variables.insert_or_assign(name, std::move(value));
      variables_read = true;
    } else if (leaf.kind == ObjectKind::FormLeaf) {
      RecoveredForms one;
      auto r = walk_forms(scanner, leaf.page_offset, kMaxTreeDepth, one, guard);
      if (!r) {
        if (read_failed(r.error())) return std::unexpected(std::move(r.error()));
        continue;
      }
      for (auto& [key, definition] : one.definitions)
        forms.definitions.insert_or_assign(key, std::move(definition));
      for (auto& [path, record] : one.records)
        forms.records.insert_or_assign(path, std::move(record));
      forms_read = true;
    }
  }
  if (variables_read) out.variables = std::move(variables);
  if (forms_read) out.forms = std::move(forms);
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
