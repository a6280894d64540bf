#pragma once

// Compaction's pieces: copying the content into the fresh container, its temporary file and
// the replacement of the old file.

#include <string>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/byte_source.h"
#include "tarnel_api/tarnel/forms.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/variables.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// Lets a caller put its own store between a compaction and the fresh container it writes (a
// store that fails or crashes on demand, in tests); the store handed in is the real one.
class Tarnel::CompactionStoreWrapper {
 public:
  virtual ~CompactionStoreWrapper() = default;
  virtual StorageBackend wrap(StorageBackend fresh) const = 0;
};

// What compaction copies besides the namespace: variables and forms, uncommitted ones too.
struct CompactedState {
  Variables::Map variables;
  Forms::State forms;
};

// Copies a handle's live content into the fresh handle of a compaction.
class CompactionCopy {
 public:
  // Gives target the source's slots and generation, then copies the content.
  [[nodiscard]] static Status populate_compacted(const Tarnel& source, Tarnel& target,
                                                 std::vector<toc::TocEntry> entries,
                                                 CompactedState state);

 private:
  // Variables, forms, directories, then files and symlinks in path order.
  [[nodiscard]] static Status populate_compacted_content(const Tarnel& source, Tarnel& target,
                                                         std::vector<toc::TocEntry> entries,
                                                         CompactedState state);
  // Writes the copied file entry's content from source into target as framed content,
  // whatever its size.
  [[nodiscard]] static Status add_compacted_file(Tarnel& target, const toc::TocEntry& entry,
                                                 ByteSource& source);
};

// The temporary file a compaction of the tarnel at path writes: ".NAME.compact-PID" beside it,
// NAME being "tarnel" when the path has no usable final name.
std::string compact_temp_path(const std::string& path);

}  // namespace tarnel::engine
