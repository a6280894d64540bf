#pragma once

// Releasing the records of removed or replaced entries: other files are first moved out of the
// compression frames they share with them, then every page object of the entries is queued for
// the next commit's redaction. Nothing is written to storage here.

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
  // Moves the slices other live files keep in the removed entries' frames into new frames, one
  // per old frame, so that the old frames are referenced by the removed entries alone; each
  // survivor is moved once.
  [[nodiscard]] Status rewrite_shared_frames(std::span<const toc::TocEntry> removed);

  TarnelCore& t_;
};

}  // namespace tarnel::engine
