#pragma once

// Adding host files and whole trees to a tarnel: directories, regular files and symlinks
// (kept as links, never followed), with their permission bits. Other kinds are skipped and
// counted.

#include <cstdint>
#include <cstdio>
#include <string>

#include "library.h"
#include "progress.h"

namespace tarnel::tool {

struct AddCounts {
  uint64_t files = 0;
  uint64_t directories = 0;
  uint64_t symlinks = 0;
  uint64_t skipped = 0;
  uint64_t bytes = 0;
};

// Adds what host_path names at tarnel_path (a directory with everything below it). An
// existing file or link at a target path is replaced; an existing directory is kept and
// filled. Notes (skipped kinds, dropped special bits) go to notes.
// container is the tarnel file itself, which is never added to itself.
Status add_host_path(TarnelHandle* tarnel, const std::string& host_path,
                     const std::string& tarnel_path, const std::string& container,
                     Progress& progress, std::FILE* notes, AddCounts& counts);

}  // namespace tarnel::tool
