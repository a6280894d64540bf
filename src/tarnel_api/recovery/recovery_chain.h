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

// With an intact header: the newest commit whose root checks out, walking its signed chain
// back from the record the header names (only a damaged root lets the walk step back; a
// damaged or unverifiable record ends it with nothing), or the header's root when it names no
// record. After a damaged header: the newest commit a verifying chain reaches from the record
// written last in the image, or, with no record in the image at all, the valid root with the
// highest sequence. Nothing when none is found.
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

// A range of paths [from, to) in the byte order of their texts; an absent end is open.
struct PathRange {
  std::optional<std::string> from;
  std::optional<std::string> to;

  bool contains(std::string_view path) const noexcept {
    return (!from || path >= *from) && (!to || path < *to);
  }
  friend bool operator==(const PathRange&, const PathRange&) = default;
};

// The contents tree below a root as far as it reads: the entries of every subtree that read,
// tombstones included, and the path ranges of those that did not (by the keys of the nodes
// above them; the whole range when the root itself does not read).
struct ContentsWalk {
  std::map<model::TarnelPath, toc::TocEntry> entries;
  std::vector<PathRange> unreadable;

  bool complete() const noexcept { return unreadable.empty(); }
  // Whether a path lies where the tree did not read.
  bool unread(std::string_view path) const noexcept;
};
[[nodiscard]] Result<ContentsWalk> walk_contents_tree(const file_format::PageScanner& scanner,
                                                      uint64_t root);

}  // namespace tarnel::recovery
