#pragma once

// A listing of a handle's entries in progress.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnel_api/model/list_options.h"
#include "tarnel_api/model/tarnel_path.h"
#include "tarnel_api/tarnel/entry_table.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

class TarnelCore;

// A listing in progress: yields matching entries in path byte order. It borrows the handle,
// whose namespace must not change until the listing is consumed.
class TarnelListing {
 public:
  std::optional<toc::TarnelEntry> next();
  std::vector<toc::TarnelEntry> collect();

 private:
  friend class TarnelCore;
  using Iterator = EntryTable::const_iterator;
  TarnelListing(model::ListOptions options, std::string prefix, Iterator begin, Iterator end)
      : options_(std::move(options)), prefix_(std::move(prefix)), it_(begin), end_(end) {}
  model::ListOptions options_;
  std::string prefix_;
  Iterator it_;
  Iterator end_;
  uint64_t yielded_ = 0;
};

}  // namespace tarnel::engine
