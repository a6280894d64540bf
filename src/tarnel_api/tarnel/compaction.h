#pragma once

#include <string>

#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {

// Lets a caller put its own store between a compaction and the fresh container it writes (a
// store that fails or crashes on demand, in tests); the store handed in is the real one.
class Tarnel::CompactionStoreWrapper {
 public:
  virtual ~CompactionStoreWrapper() = default;
  virtual StorageBackend wrap(StorageBackend fresh) const = 0;
};

// The temporary file a compaction of the tarnel at path writes: ".NAME.compact-PID" beside it,
// NAME being "tarnel" when the path has no usable final name.
std::string compact_temp_path(const std::string& path);

// Renames the compacted temporary file over the tarnel file and syncs their directory, so that
// the rename survives a crash.
[[nodiscard]] Status replace_file_with_compacted(const std::string& temp_path,
                                                 const std::string& path);

}  // namespace tarnel::engine
