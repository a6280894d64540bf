#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// What recovery could read of a container image.
struct RecoveryReport {
  std::vector<toc::TarnelEntry> entries;
  uint64_t intact_count = 0;
  uint64_t partial_count = 0;
  uint64_t corrupt_record_count = 0;
  uint64_t variable_count = 0;
  uint64_t form_definition_count = 0;
  uint64_t form_item_count = 0;
  bool latest_contents_tree_intact = false;
  bool variables_recovered = false;
  bool forms_recovered = false;
  friend bool operator==(const RecoveryReport&, const RecoveryReport&) = default;
};

// Recovers what it can of the image with the raw content key; never fails: what cannot be
// read is counted in the report.
RecoveryReport recover_bytes(std::vector<uint8_t> image, std::span<const uint8_t> content_key);

}  // namespace tarnel::engine
