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

  // The report as fixed English text, one line per fact, each ending with a line feed.
  std::string render(const RecoveryRenderOptions& options) const;

  friend bool operator==(const RecoveryReport&, const RecoveryReport&) = default;
};

}  // namespace tarnel::recovery
