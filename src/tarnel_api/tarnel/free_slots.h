#pragma once

// Releasing the records of removed or replaced entries: every page object of the entries is
// queued for the next commit's redaction, and their frames are noted, so that the commit moves
// the other live files out of those it shares with them, once per frame, before it wipes them.
// Nothing is written to storage here.

#include <span>

#include "tarnel_api/model/error.h"
#include "tarnel_api/toc/toc_entry.h"

namespace tarnel::engine {

class TarnelCore;

// Releases records of one handle's entries.
class EntryRelease {
 public:
  explicit EntryRelease(TarnelCore& t) noexcept : t_(t) {}

  // Releases the records of entries removed together; a failure changes nothing.
  [[nodiscard]] Status release(std::span<const toc::TocEntry> entries);

 private:
  TarnelCore& t_;
};

}  // namespace tarnel::engine
