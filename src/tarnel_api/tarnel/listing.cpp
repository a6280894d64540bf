// Listing and lookup over the namespace in memory: uncommitted changes are seen at once and
// neither storage nor keys are touched.
#include "tarnel_api/tarnel/tarnel.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/model/glob.h"
#include "tarnel_api/model/list_options.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/tarnel/namespace_state.h"
#include "tarnel_api/tarnel/tarnel_listing.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

namespace {

using toc::TocEntryKind;

bool kind_included(const ListOptions& options, TocEntryKind kind) noexcept {
  switch (kind) {
    case TocEntryKind::File:
      return options.include_files;
    case TocEntryKind::Symlink:
      return options.include_symlinks;
    case TocEntryKind::Directory:
      return options.include_directories;
  }
  return false;
}

// The live entry at path; the root and paths with a trailing "/" are never entries.
const TocEntry* live_entry(const EntryTable& entries, const TarnelPath& path) {
  if (!path.as_file_path()) return nullptr;
  const auto it = entries.find(path);
  if (it == entries.end() || it->second.tombstone) return nullptr;
  return &it->second;
}

}  // namespace

Result<TarnelListing> TarnelCore::list(ListOptions options) const {
  if (options.glob) {
    auto glob = model::validate_glob(*options.glob);
    if (!glob) return std::unexpected(std::move(glob.error()));
    options.glob = std::move(*glob);
  }
  std::string prefix = options.path.descendant_prefix();
  // Every descendant's text starts with the prefix and the map is ordered by path bytes, so the
  // descendants form one run starting at the first key not less than the prefix.
  auto begin = ns_.entries.begin();
  if (auto start = TarnelPath::from_stored(prefix, true)) begin = ns_.entries.lower_bound(*start);
  return TarnelListing(std::move(options), std::move(prefix), begin, ns_.entries.end());
}

std::optional<TarnelEntry> TarnelListing::next() {
  if (options_.limit && yielded_ >= *options_.limit) {
    it_ = end_;
    return std::nullopt;
  }
  while (it_ != end_) {
    const TocEntry& entry = it_->second;
    const std::string_view path = it_->first.view();
    if (!path.starts_with(prefix_)) {
      // Past the run of descendants: nothing further in the map can match.
      it_ = end_;
      break;
    }
    ++it_;
    const std::string_view relative = path.substr(prefix_.size());
    if (entry.tombstone || relative.empty() || !kind_included(options_, entry.kind)) continue;
    if (!options_.recursive && relative.find('/') != std::string_view::npos) continue;
    if (options_.glob && !model::glob_matches(*options_.glob, relative) &&
        !model::glob_matches(*options_.glob, path)) {
      continue;
    }
    ++yielded_;
    return entry.to_public_entry();
  }
  return std::nullopt;
}

std::vector<TarnelEntry> TarnelListing::collect() {
  std::vector<TarnelEntry> out;
  while (auto entry = next())
    out.push_back(std::move(*entry));
  return out;
}

std::optional<TarnelEntry> TarnelCore::stat(const TarnelPath& path) const {
  const TocEntry* entry = live_entry(ns_.entries, path);
  if (entry == nullptr) return std::nullopt;
  return entry->to_public_entry();
}

bool TarnelCore::exists(const TarnelPath& path) const {
  return live_entry(ns_.entries, path) != nullptr;
}

bool TarnelCore::is_dir(const TarnelPath& path) const {
  const TocEntry* entry = live_entry(ns_.entries, path);
  return entry != nullptr && entry->kind == TocEntryKind::Directory;
}

}  // namespace tarnel::engine
