/*
 * Finds the commits of an image that recovery can build on, then reads the trees below a commit
 * root as far as they go. CommitHistory verifies signed records one at a time from the end of the
 * file backwards, and the root offsets of a commit it yields are what the tree walks start from.
 * The three walks share one recursive walker, which stores leaf entries as it meets them and turns
 * each subtree it cannot read into a range of missing keys. Throughout, an Io error ends the work
 * at once, while other node errors only shrink the result. Metadata can also be put together from
 * single leaves, without any commit root.
 */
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

// Both steps can fail: fetching the payload with whatever error the scanner gives, Io included,
// and decoding it. Callers that want to survive damage wrap the result in unless_damaged.
Result<CommitRoot> root_at(const PageScanner& scanner, uint64_t offset) {
  auto payload = scanner.commit_root_payload_at(offset);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return file_format::decode_commit_root(payload->span());
}

// A damaged result is nothing; a failed read is the read's error.
template <class T>
Result<std::optional<T>> unless_damaged(Result<T> r) {
  // Three outcomes come out of two: a good value is passed on, an Io error stays an error, and any
  // other error becomes an empty optional inside a successful result. Callers therefore test
  // twice, first the result and then the optional in it.
  if (r) return std::optional<T>(std::move(*r));
  if (read_failed(r.error())) return std::unexpected(std::move(r.error()));
  return std::optional<T>();
}

// A node reached twice would let a crafted tree loop, or fan out without bound within the
// depth limit; no tree the engine writes shares a node.
class NodeGuard {
 public:
  bool admits(uint64_t offset, unsigned depth) {
    // The depth test comes first, so an offset refused for its depth is not recorded as seen.
    // Depth 8 still passes and depth 9 does not.
    return depth <= kMaxTreeDepth && seen_.insert(offset).second;
  }

 private:
  std::unordered_set<uint64_t> seen_;
};

// Reads what it can of a tree and notes the key ranges of what it cannot. Tree reads a node
// (read: a failed read of the image is an error, anything else damage), keeps a leaf's entries
// (take_leaf: false for an internal node) and lists an internal node's children with the first
// key below each (children).
template <class Tree>
class PartialWalker {
 public:
  explicit PartialWalker(Tree& tree) : tree_(tree) {}

  // Goes depth first, with range being the keys the parent says lie below offset. A refused or
  // damaged node adds its range to the unreadable list and still returns success, so the caller
  // carries on with the siblings. An error comes back only for a failed read.
  Status walk(uint64_t offset, unsigned depth, const PathRange& range) {
    if (!guard_.admits(offset, depth)) return unreadable(range);
    auto node = tree_.read(offset);
    if (!node) {
      if (read_failed(node.error())) return std::unexpected(std::move(node.error()));
      return unreadable(range);
    }
    // This must come before children: take_leaf returns false just for internal nodes, and
    // children takes the internal alternative of the variant, which would throw on a leaf.
    if (tree_.take_leaf(*node)) return {};
    const std::vector<std::pair<std::string, uint64_t>> children = tree_.children(*node);
    for (size_t i = 0; i < children.size(); ++i) {
      // A child holds the keys from its own first one to the next child's first one.
      PathRange child{i == 0 ? range.from : std::optional(children[i].first),
                      i + 1 < children.size() ? std::optional(children[i + 1].first) : range.to};
      if (auto r = walk(children[i].second, depth + 1, child); !r) return r;
    }
    return {};
  }

  // Callable on an rvalue only, because it moves the list out and leaves the walker spent. The
  // sort is what the binary search in UnreadRanges::unread relies on.
  std::vector<PathRange> unreadable_ranges() && {
    std::sort(unreadable_.begin(), unreadable_.end(), from_before);
    return std::move(unreadable_);
  }

 private:
  static bool from_before(const PathRange& a, const PathRange& b) {
    // An absent start means from the very first key, so it sorts before any range with a start.
    // Two open starts compare as equal, which keeps this a strict ordering as std::sort demands.
    if (!a.from || !b.from) return !a.from && b.from;
    return *a.from < *b.from;
  }
  Status unreadable(const PathRange& range) {
    unreadable_.push_back(range);
    return {};
  }

  Tree& tree_;
  NodeGuard guard_;
  std::vector<PathRange> unreadable_;
};

class ContentsTree {
 public:
  ContentsTree(const PageScanner& scanner, ContentsWalk& out) : scanner_(scanner), out_(out) {}

  Result<toc::TocNode> read(uint64_t offset) const {
    auto payload = scanner_.toc_node_payload_at(offset);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return toc::decode_toc_node(payload->span());
  }
  bool take_leaf(toc::TocNode& node) {
    auto* entries = std::get_if<0>(&node.value);
    if (entries == nullptr) return false;
    for (auto& entry : *entries) {
      // The path is copied out first because the entry that holds it is moved into the map in the
      // same call.
      model::TarnelPath path = entry.path;
      out_.entries.insert_or_assign(std::move(path), std::move(entry));
    }
    return true;
  }
  static std::vector<std::pair<std::string, uint64_t>> children(const toc::TocNode& node) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& child : std::get<1>(node.value))
      out.emplace_back(child.first_path.text(), child.offset);
    return out;
  }

 private:
  const PageScanner& scanner_;
  ContentsWalk& out_;
};

class VariableTree {
 public:
  VariableTree(const PageScanner& scanner, RecoveredVariables& out)
      : scanner_(scanner), out_(out) {}

  Result<toc::VariableNode> read(uint64_t offset) const {
    // Either kind may lie at the offset: the parent gives only a key and a place, so leaf and
    // internal are told apart after decoding, in take_leaf.
    auto payload = scanner_.secure_object_payload_at(
        offset, {ObjectKind::VariableLeaf, ObjectKind::VariableInternal});
    if (!payload) return std::unexpected(std::move(payload.error()));
    return toc::decode_variable_node_secure(*payload);
  }
  bool take_leaf(toc::VariableNode& node) {
    auto* entries = std::get_if<0>(&node.value);
    if (entries == nullptr) return false;
    // The decoder has checked every name; secrets stay where it put them, in secure memory.
    for (auto& [name, value] : *entries)
      out_.insert_or_assign(std::move(name), std::move(value));
    return true;
  }
  static std::vector<std::pair<std::string, uint64_t>> children(const toc::VariableNode& node) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& child : std::get<1>(node.value))
      out.emplace_back(child.key, child.offset);
    return out;
  }

 private:
  const PageScanner& scanner_;
  RecoveredVariables& out_;
};

class FormTree {
 public:
  FormTree(const PageScanner& scanner, RecoveredForms& out) : scanner_(scanner), out_(out) {}

  Result<toc::FormNode> read(uint64_t offset) const {
    auto payload =
        scanner_.secure_object_payload_at(offset, {ObjectKind::FormLeaf, ObjectKind::FormInternal});
    if (!payload) return std::unexpected(std::move(payload.error()));
    return toc::decode_form_node_secure(*payload);
  }
  // One leaf can hold definitions and records side by side, so each entry is sorted by the type of
  // its value into one of two maps, and those maps are keyed differently.
  bool take_leaf(toc::FormNode& node) {
    auto* entries = std::get_if<0>(&node.value);
    if (entries == nullptr) return false;
    for (auto& entry : *entries) {
      if (auto* definition = std::get_if<model::FormDefinition>(&entry.value)) {
        out_.definitions.insert_or_assign(std::move(entry.key), std::move(*definition));
      } else {
        auto& record = std::get<model::FormRecord>(entry.value);
        // Records go under the bare path text rather than entry.key. To ask whether such a path
        // lies in an unread range, it must first be turned back into a tree key with
        // form_record_tree_key.
        std::string path = record.path.text();
        out_.records.insert_or_assign(std::move(path), std::move(record));
      }
    }
    return true;
  }
  static std::vector<std::pair<std::string, uint64_t>> children(const toc::FormNode& node) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& child : std::get<1>(node.value))
      out.emplace_back(child.first_key, child.offset);
    return out;
  }

 private:
  const PageScanner& scanner_;
  RecoveredForms& out_;
};

// The tree below root, walked from depth (a node read alone, at the deepest level, has no
// children to follow).
template <class Walk, class Tree, class Items>
Result<Walk> walk_tree(const PageScanner& scanner, uint64_t root, unsigned depth,
                       Items Walk::*items) {
  Walk out;
  // The tree writes straight into the chosen member of out, so out has to outlive both tree and
  // walker. The ranges are filled in afterwards, once the walk has ended.
  Tree tree(scanner, out.*items);
  PartialWalker<Tree> walker(tree);
  if (auto r = walker.walk(root, depth, PathRange{}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  out.unreadable = std::move(walker).unreadable_ranges();
  return out;
}

}  // namespace

bool read_failed(const Error& e) noexcept {
  return e.kind() == model::ErrorKind::Io;
}

// Takes the offsets of all signed records, then verifies just enough of them to have the newest
// commit. With no signed records it falls back to an unsigned root, stored with auth offset 0. An
// intact header that names a signed record while the scan found none gives an empty history, not
// an error.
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

  // The roots are compared by value, not by offset. A damaged root under the header leaves latest_
  // false, as does an unreadable header, so a root found by sequence alone never counts as the
  // latest.
  if (!out.found_.empty() && *header && (*header)->commit_root_offset != 0) {
    auto named = unless_damaged(root_at(scanner, (*header)->commit_root_offset));
    if (!named) return std::unexpected(std::move(named.error()));
    out.latest_ = *named && **named == out.found_.front().root;
  }
  return out;
}

// Adds at most one commit to found_. It returns success without adding any when the records run
// out, so callers must look at found_ rather than at the status.
Status CommitHistory::verify_next() {
  // Lets the engine's own chain walk run on pages fetched through the scanner.
  const engine::OpenPages pages{scanner_->tarnel_id(),
                                [&](uint64_t at) { return scanner_->page_at(at); }};
  while (!auths_.empty()) {
    const uint64_t at = auths_.back();
    // Taken off the list before it is tried, so a record that fails is not tried again and the
    // loop must end.
    auths_.pop_back();
    auto chosen = engine::walk_commit_chain(pages, at);
    if (!chosen) {
      if (read_failed(chosen.error())) return std::unexpected(std::move(chosen.error()));
      continue;
    }
    // Chains overlap. If records A, B and C lie in that order and the root of B is damaged,
    // starting at B steps back to A; starting at A later gives A once more, which must not be
    // listed twice.
    const bool known = std::any_of(found_.begin(), found_.end(), [&](const FoundCommit& f) {
      return f.auth_offset == chosen->auth_offset;
    });
    if (known) continue;
    uint64_t sequence = chosen->root.page_sequence;
    // The signing record may carry a higher write sequence than the root it signs: with 41 on the
    // root and 42 on the record, the commit counts as 42, so its own record is not taken for a
    // later write. If the page cannot be had, the root's sequence stands.
    if (auto page = scanner_->page_at(chosen->auth_offset)) {
      sequence = std::max(sequence, page->write_sequence);
    }
    found_.push_back(FoundCommit{chosen->root, chosen->root_offset, chosen->auth_offset, sequence});
    return {};
  }
  return {};
}

Result<const FoundCommit*> CommitHistory::at(size_t i) {
  // Each round either adds a commit or uses up the remaining records, so the loop ends. A new
  // commit can make found_ reallocate, which is why a pointer returned earlier does not survive
  // another call.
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

// Collects type ids into a set, so revisions collapse: three revisions of one type and one of
// another give 2.
uint64_t latest_form_definition_count(const RecoveredForms& forms) {
  std::set<std::string_view> types;
  for (const auto& [key, definition] : forms.definitions)
    types.insert(definition.type_id.text());
  return types.size();
}

Result<RecoveredMetadata> recover_metadata_from_commit_root(const PageScanner& scanner,
                                                            const CommitRoot& root) {
  RecoveredMetadata out;
  auto variables = walk_variable_tree(scanner, root.variable_root);
  if (!variables) return std::unexpected(std::move(variables.error()));
  // A partly read tree is dropped whole here, since the result has no place to say which keys are
  // missing. Variables and forms are judged apart, so damage in one tree does not cost the other.
  if (variables->complete()) out.variables = std::move(variables->variables);
  auto forms = walk_form_tree(scanner, root.form_root);
  if (!forms) return std::unexpected(std::move(forms.error()));
  if (forms->complete()) out.forms = std::move(forms->forms);
  return out;
}

Result<RecoveredMetadata> recover_metadata_from_scanned_leaves(
    const PageScanner& scanner, std::vector<file_format::SecureNodePlace> leaves) {
  // Ascending order makes the overwriting below work: if leaves of sequence 5 and 9 both hold a
  // name, the one from 9 is applied last and stays. The sort is stable, so among equal sequences
  // the leaf later in the given list wins.
  model::stable_sort_by(leaves,
                        [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  RecoveredMetadata out;
  RecoveredVariables variables;
  RecoveredForms forms;
  bool variables_read = false, forms_read = false;
  for (const file_format::SecureNodePlace& leaf : leaves) {
    // At the deepest level a node is read alone: a leaf has no children to follow.
    if (leaf.kind == ObjectKind::VariableLeaf) {
      auto one = walk_tree<VariableWalk, VariableTree>(scanner, leaf.page_offset, kMaxTreeDepth,
                                                       &VariableWalk::variables);
      if (!one) return std::unexpected(std::move(one.error()));
      // A leaf that does not read is skipped. So is a node that turns out to have children,
      // because they would sit at depth 9 and be refused, which leaves the walk incomplete.
      if (!one->complete()) continue;
      for (auto& [name, value] : one->variables)
        variables.insert_or_assign(name, std::move(value));
      variables_read = true;
    } else if (leaf.kind == ObjectKind::FormLeaf) {
      auto one =
          walk_tree<FormWalk, FormTree>(scanner, leaf.page_offset, kMaxTreeDepth, &FormWalk::forms);
      if (!one) return std::unexpected(std::move(one.error()));
      if (!one->complete()) continue;
      for (auto& [key, definition] : one->forms.definitions)
        forms.definitions.insert_or_assign(key, std::move(definition));
      for (auto& [path, record] : one->forms.records)
        forms.records.insert_or_assign(path, std::move(record));
      forms_read = true;
    }
  }
  // The flags tell a leaf that read but held nothing, which gives an empty value, from no readable
  // leaf at all, which gives an absent one.
  if (variables_read) out.variables = std::move(variables);
  if (forms_read) out.forms = std::move(forms);
  return out;
}

// With unread ranges from the start to "c" and from "m" to "p", the key "n" picks the second and
// lies in it, while "d" picks the first and lies past its end. An open start never compares as
// after the key, so such a range can always be picked.
bool UnreadRanges::unread(std::string_view key) const noexcept {
  // The ranges are sorted and apart: only the last one starting at or before key can hold it.
  auto after = std::upper_bound(
      unreadable.begin(), unreadable.end(), key,
      [](std::string_view p, const PathRange& r) { return r.from && p < *r.from; });
  return after != unreadable.begin() && std::prev(after)->contains(key);
}

// ContentsTree is given the whole walk rather than one member of it, so this does not go through
// walk_tree. Unlike the two walks below, a root of 0 is not taken as an empty tree but read like
// any other offset.
Result<ContentsWalk> walk_contents_tree(const PageScanner& scanner, uint64_t root) {
  ContentsWalk out;
  ContentsTree tree(scanner, out);
  PartialWalker<ContentsTree> walker(tree);
  if (auto r = walker.walk(root, 0, PathRange{}); !r) return std::unexpected(std::move(r.error()));
  out.unreadable = std::move(walker).unreadable_ranges();
  return out;
}

Result<VariableWalk> walk_variable_tree(const PageScanner& scanner, uint64_t root) {
  // Without this check 0 would be read as the place of a node. The empty walk has no unreadable
  // ranges, so it counts as complete.
  if (root == 0) return VariableWalk{};
  return walk_tree<VariableWalk, VariableTree>(scanner, root, 0, &VariableWalk::variables);
}

Result<FormWalk> walk_form_tree(const PageScanner& scanner, uint64_t root) {
  if (root == 0) return FormWalk{};
  return walk_tree<FormWalk, FormTree>(scanner, root, 0, &FormWalk::forms);
}

// The prefix depends on whether the value is secret, so the name alone is not enough to look a
// variable up in the unread ranges.
std::string variable_tree_key(const model::VariableName& name, const toc::VariableValue& value) {
  return std::string(value.is_secret() ? toc::kSecretPrefix : toc::kPlainPrefix) + name.text();
}

// The path "a/b" becomes "ra/b", the form in which the ranges of a FormWalk are expressed.
std::string form_record_tree_key(std::string_view path) {
  return "r" + std::string(path);
}

}  // namespace tarnel::recovery
