#pragma once

// The recovery analysis: what of a container image can still be read with a content key,
// without changing anything. It combines the container's own structure (its signed commit
// chain and the trees below the commit found) with a scan of every page, and reads every
// file and symlink in full to tell intact from partial.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "tarnel_api/file_format/image_reader.h"
#include "tarnel_api/file_format/page_scanner.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/recovery/recovered_entries.h"
#include "tarnel_api/recovery/recovery_chain.h"
#include "tarnel_api/recovery/recovery_report.h"

namespace tarnel::engine {
class Tarnel;
}

namespace tarnel::recovery {

// What the analysis and salvage both build from an image.
struct RecoveredImage {
  // The newest commit found, and whether the header names it.
  std::optional<ChainRoot> chain;
  uint64_t newest_sequence = 0;
  // Each tree from the newest commit where it reads; the variables and forms from the tree
  // leaves the scan met when no commit's tree reads.
  RecoveredMetadata metadata;
  TreeSource contents_source, variables_source, forms_source;
  // Every entry found, tombstones included: those of the contents tree below the commit found
  // where it reads, and where it does not (or with no commit at all) those the scanned records
  // describe. Each chunk carries every copy of its frame's segments the scan met.
  EntriesMap entries;
  // The commit found is the header's latest, and its whole contents tree read.
  bool latest_contents_tree_intact = false;
  // Damaged places of the scan, and scanned records that did not decode while entries were
  // rebuilt from them.
  uint64_t corrupt = 0;
  // Files rebuilt from frames alone whose end nothing tells: stored in several frames, the
  // last one found full. Frames after it may be missing, so they never count as whole.
  std::set<model::TarnelPath> unknown_length;
  // The entries that the newest commit's contents tree does not give, and what gives them.
  std::map<model::TarnelPath, TreeSource> named_elsewhere;
  // The variables and form records the newest commit names that did not come back.
  std::vector<LostItem> lost_metadata;
  // The scan met pages written after the newest commit found.
  bool later_writes = false;
};

// Fails only when the image cannot be read.
[[nodiscard]] Result<RecoveredImage> read_recovered_image(const file_format::PageScanner& scanner);

// The live entries in the order their content lies in the image: directories first in path
// order, then files and symlinks by the page their content or record starts in. Files read
// in this order find a frame they share with others already decoded; in path order the
// files of one frame can lie far apart.
std::vector<const toc::TocEntry*> in_storage_order(const EntriesMap& entries);

// The analysis of an image read through reader; fails only when the image cannot be read (or
// secure memory for the key cannot be had).
[[nodiscard]] Result<RecoveryReport> recover(file_format::ImageReader& image,
                                             std::span<const uint8_t> content_key);

// The analysis of an image in memory; never fails: damage only lowers or raises the counts.
// A content key too short to be one finds nothing.
RecoveryReport recover_bytes(std::span<const uint8_t> image, std::span<const uint8_t> content_key);

// The analysis of what an open handle has on disk (nothing staged) with its own key; a store
// that cannot be read gives a report of one corrupt record and nothing else.
RecoveryReport recovery_report(const engine::Tarnel& tarnel);

}  // namespace tarnel::recovery
