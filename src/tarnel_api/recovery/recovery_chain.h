#pragma once

// What recovery trusts of a container's own structure: the newest commit that its signed
// chain vouches for, and the contents, variable and form trees below that commit's root, read
// through the page scanner alone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_api/file_format/commit_root.h"
#include "tarnel_api/file_format/page_scanner.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/form.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/model/variable_name.h"
#include "tarnel_api/toc/toc_entry.h"
#include "tarnel_api/toc/variable_btree.h"

namespace tarnel::recovery {

// Damage only lowers what a recovery finds; a failed read of the image (an Io error) is no
// damage and ends the recovery with that error.
bool read_failed(const Error& e) noexcept;

// The commit root recovery builds on, and whether it is the one the header names as latest.
struct ChainRoot {
  file_format::CommitRoot root;
  bool latest = false;
};

// A commit recovery can build on.
struct FoundCommit {
  file_format::CommitRoot root;
  uint64_t root_offset = 0;
  uint64_t auth_offset = 0;  // 0 for a root that no record signs (the last resort)
  // The highest write sequence of its records: a page written later is newer than it.
  uint64_t sequence = 0;
};

// The commits of an image, newest first. The newest is the one a verifying chain reaches from
// the authentication record written last wherever it lies (commit records always go to the
// end of the file, so file order tells which is newest where sequence numbers, reused after
// an abandoned commit, cannot), whatever the header names: a stale or damaged header never
// rolls recovery back. A damaged or unverifiable record is passed over for the one before it
// in the file; a damaged root steps back along the chain. Older commits are verified only when
// asked for. Without any record in the image: the root an intact header names, else the valid
// root of the highest sequence.
class CommitHistory {
 public:
  [[nodiscard]] static Result<CommitHistory> find(const file_format::PageScanner& scanner);

  // The i-th newest commit (0 the newest), nullptr past the oldest; a failed read is an error.
  // The commit lasts until the next call.
  [[nodiscard]] Result<const FoundCommit*> at(size_t i);
  // Whether the newest is the commit the header names as its latest.
  bool newest_is_latest() const noexcept { return latest_; }

 private:
  explicit CommitHistory(const file_format::PageScanner& scanner) : scanner_(&scanner) {}
  [[nodiscard]] Status verify_next();

  const file_format::PageScanner* scanner_;
  std::vector<uint64_t> auths_;  // not yet tried, in file order
  std::vector<FoundCommit> found_;
  bool latest_ = false;
};

// The newest commit of the history and whether the header names it. Nothing when none is
// found.
[[nodiscard]] Result<std::optional<ChainRoot>> header_commit_root_for_recovery(
    const file_format::PageScanner& scanner);

using RecoveredVariables = std::map<model::VariableName, toc::VariableValue>;

struct RecoveredForms {
  // Under their tree keys ("d/", the type id, "/", the revision in ten digits).
  std::map<std::string, model::FormDefinition> definitions;
  // Under the text of their paths.
  std::map<std::string, model::FormRecord> records;
};

// The number of form types among the definitions, whatever the number of their revisions.
uint64_t latest_form_definition_count(const RecoveredForms& forms);

// The variables and forms below a commit root; each is absent when its tree does not read
// whole (a root without a tree gives an empty value).
struct RecoveredMetadata {
  std::optional<RecoveredVariables> variables;
  std::optional<RecoveredForms> forms;
};
[[nodiscard]] Result<RecoveredMetadata> recover_metadata_from_commit_root(
    const file_format::PageScanner& scanner, const file_format::CommitRoot& root);

// The variables and forms of the tree leaves a scan met, when no commit's tree reads: a leaf
// written later wins a name both hold (a superseded leaf is wiped once the commit that
// replaced it stands, so what remains is the newest). Each is absent when no leaf of its tree
// reads.
[[nodiscard]] Result<RecoveredMetadata> recover_metadata_from_scanned_leaves(
    const file_format::PageScanner& scanner, std::vector<file_format::SecureNodePlace> leaves);

// A range of paths [from, to) in the byte order of their texts; an absent end is open.
struct PathRange {
  std::optional<std::string> from;
  std::optional<std::string> to;

  bool contains(std::string_view path) const noexcept {
    return (!from || path >= *from) && (!to || path < *to);
  }
  friend bool operator==(const PathRange&, const PathRange&) = default;
};

// Where a tree below a root did not read: the key ranges of the subtrees that did not (by the
// keys of the nodes above them; the whole range when the root itself does not read), sorted.
struct UnreadRanges {
  std::vector<PathRange> unreadable;

  bool complete() const noexcept { return unreadable.empty(); }
  // Whether nothing of the tree read, not even its root.
  bool root_unread() const noexcept {
    return unreadable.size() == 1 && unreadable.front() == PathRange{};
  }
  // Whether a key lies where the tree did not read.
  bool unread(std::string_view key) const noexcept;
};

// The contents tree below a root as far as it reads: the entries of every subtree that read,
// tombstones included, and where it did not.
struct ContentsWalk : UnreadRanges {
  std::map<model::TarnelPath, toc::TocEntry> entries;
};
[[nodiscard]] Result<ContentsWalk> walk_contents_tree(const file_format::PageScanner& scanner,
                                                      uint64_t root);

// The same for the variable and form trees, by their tree keys. A root of 0 is an empty tree
// that reads whole.
struct VariableWalk : UnreadRanges {
  RecoveredVariables variables;
};
struct FormWalk : UnreadRanges {
  RecoveredForms forms;
};
[[nodiscard]] Result<VariableWalk> walk_variable_tree(const file_format::PageScanner& scanner,
                                                      uint64_t root);
[[nodiscard]] Result<FormWalk> walk_form_tree(const file_format::PageScanner& scanner,
                                              uint64_t root);

// The key a variable or a form record has in its tree, which orders the tree.
std::string variable_tree_key(const model::VariableName& name, const toc::VariableValue& value);
std::string form_record_tree_key(std::string_view path);

}  // namespace tarnel::recovery
