#pragma once

// What a step of a commit records of the entries it changes.

#include <map>

#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

// Entries a step of a commit changes, each as it was before its first change, so that a failed
// commit can put back those alone instead of a copy of the whole namespace.
struct EntryJournal {
  std::map<model::TarnelPath, toc::TocEntry> before;
  void keep(const model::TarnelPath& path, const toc::TocEntry& entry) {
    before.try_emplace(path, entry);
  }
};

}  // namespace tarnel::engine
