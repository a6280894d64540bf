#pragma once

#include <cstdint>

namespace tarnel::engine {

// The limits and switches of one extraction to the host file system. Every field is the
// caller's choice: there are no defaults.
struct ExtractOptions {
  // Largest size of one file entry.
  uint64_t max_file_bytes;
  // Largest sum of all file sizes.
  uint64_t max_total_bytes;
  // Largest number of live entries of every kind.
  uint64_t max_nodes;
  // Check and create symbolic links; when off, symlink entries are skipped entirely.
  bool include_symlinks;
  // Apply each entry's stored mode to what was created.
  bool restore_permissions;
  // Replace what already exists at a destination.
  bool overwrite;
};

}  // namespace tarnel::engine
