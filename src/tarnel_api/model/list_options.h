#pragma once

// The options of a listing.

#include <cstdint>
#include <optional>
#include <string>

#include "tarnel_api/model/tarnel_path.h"

namespace tarnel::model {

// What a listing returns: descendants of path, filtered by kind and glob, up to limit.
struct ListOptions {
  explicit ListOptions(TarnelPath base) : path(std::move(base)) {}

  std::optional<uint64_t> limit;  // none: no limit
  TarnelPath path;
  std::optional<std::string> glob;  // a glob accepted by validate_glob
  bool recursive = false;           // all descendants, not only direct children
  bool include_files = true;
  bool include_symlinks = true;
  bool include_directories = true;
};

}  // namespace tarnel::model
