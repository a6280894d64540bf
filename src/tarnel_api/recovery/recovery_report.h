#pragma once

// What a recovery analysis found in a container image, and its fixed text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::recovery {

struct RecoveryRenderOptions {
  std::optional<uint64_t> limit;  // how many intact entries to list; all when absent
  bool list_intact = false;       // whether the intact entries are listed at all
};

// Where a tree the report counts from came from: the newest signed commit found, an older
// commit (its sequence), the pages a scan found without any commit naming them, or nowhere.
enum class TreeOrigin : uint8_t { None, NewestCommit, OlderCommit, Scan };
struct TreeSource {
  TreeOrigin origin = TreeOrigin::None;
  uint64_t sequence = 0;  // of the commit it came from
  // Only part of the commit's tree read; what lies where it did not came from rest, if from
  // anywhere.
  bool partial = false;
  TreeOrigin rest_origin = TreeOrigin::None;
  uint64_t rest_sequence = 0;
  friend bool operator==(const TreeSource&, const TreeSource&) = default;
};

// Something the newest commit names that did not come back whole, and what names it: the
// newest commit's own tree, or (where that does not read) an older commit or a page the scan
// found, which cannot tell whether the newest commit still held it.
enum class LostKind : uint8_t { File, Symlink, Variable, FormRecord };
struct LostItem {
  LostKind kind = LostKind::File;
  std::string name;  // a path, or a variable's name
  TreeSource named_by{TreeOrigin::NewestCommit, 0};
  friend bool operator==(const LostItem&, const LostItem&) = default;
};

struct RecoveryReport {
  // The entries that read back intact, in path order.
  std::vector<toc::TarnelEntry> entries;
  // Live entries that read back completely (directories always do).
  uint64_t intact_count = 0;
  // Live files and symlinks whose content or target did not read.
  uint64_t partial_count = 0;
  // Damaged places the scan met, and scanned records that did not decode while entries were
  // rebuilt from the scan.
  uint64_t corrupt_record_count = 0;
  uint64_t variable_count = 0;
  uint64_t form_definition_count = 0;  // distinct form types
  uint64_t form_item_count = 0;
  // The commit found is the one the header names, and its whole contents tree read.
  bool latest_contents_tree_intact = false;
  bool variables_recovered = false;
  bool forms_recovered = false;
  // The write sequence of the newest signed commit found anywhere in the image; 0 for none.
  uint64_t newest_commit_sequence = 0;
  TreeSource contents_source, variables_source, forms_source;
  // Every file, symlink, variable and form record of the newest commit that did not come back
  // whole, by kind and then by name.
  std::vector<LostItem> lost;
  // Pages were written after the newest signed commit: a later commit did not survive whole
  // (what it wrote comes back from the scan as far as it reads, but not what it removed or
  // made without content, such as empty directories).
  bool later_writes = false;

  // Whether everything the newest commit names came back whole: a commit was found, each of
  // its trees read, and nothing it names is lost.
  bool complete() const noexcept;

  // The report as fixed English text, one line per fact, each ending with a line feed.
  std::string render(const RecoveryRenderOptions& options) const;

  friend bool operator==(const RecoveryReport&, const RecoveryReport&) = default;
};

}  // namespace tarnel::recovery
