#pragma once

// Adding host files and whole trees to a tarnel: directories, regular files and symlinks
// (kept as links, never followed), with their permission bits. Other kinds inside a tree are
// skipped with a note. An entry whose kind, mode and content equal what the host has is left
// alone, so that adding a tree again writes only what changed.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "library.h"
#include "progress.h"

namespace tarnel::tool {

// The largest file one entry holds (a little less at long paths, which the library refuses
// when the file is added).
inline constexpr uint64_t kLargestEntryBytes = 3'030'384'640;

struct AddCounts {
  uint64_t added = 0;
  uint64_t replaced = 0;
  uint64_t unchanged = 0;
  uint64_t skipped = 0;
  uint64_t files = 0;  // files whose content was stored
  uint64_t bytes = 0;  // and their bytes
};

// "3 added, 1 replaced, 9996 unchanged"
std::string describe(const AddCounts& counts);

// Puts content at tarnel_path as a file with the permission bits mode: added when nothing is
// there, left alone when a file of equal size, mode and content is (compared piece by piece),
// else replaced.
Status put_file(TarnelHandle* tarnel, const std::string& tarnel_path,
                std::span<const uint8_t> content, uint32_t mode, AddCounts& counts);

// Adds what host_path names at tarnel_path (a directory with everything below it). An
// existing file or link at a target path is replaced unless it is equal; an existing
// directory is kept and filled. Notes (skipped kinds, dropped special bits) go to notes.
// container is the tarnel file itself, which is never added to itself, nor is the lock file
// beside it. A host name that no tarnel path may hold (or a link target none may name) fails
// the add with a failure that names the host path, escaped for a terminal.
Status add_host_path(TarnelHandle* tarnel, const std::string& host_path,
                     const std::string& tarnel_path, const std::string& container,
                     Progress& progress, std::FILE* notes, AddCounts& counts);

}  // namespace tarnel::tool
