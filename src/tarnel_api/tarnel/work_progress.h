#pragma once

// How far the long calls of this process have got (directory extraction, salvage), for a host
// that shows progress while one runs: each call adds the files and bytes it sets out to write
// once it knows them, and each file it has finished. The counts only grow, from the start of
// the process, and may be read from any thread at any time; a host that runs one such call at
// a time and reads them before it sees that call's progress in the differences.

#include <cstdint>

namespace tarnel::engine {

struct WorkCounts {
  uint64_t files_planned = 0;
  uint64_t bytes_planned = 0;
  uint64_t files_done = 0;
  uint64_t bytes_done = 0;
};

void count_planned_work(uint64_t files, uint64_t bytes) noexcept;
void count_finished_file(uint64_t bytes) noexcept;
// Each count as it stands; the four are not read at one instant.
WorkCounts work_counts() noexcept;

}  // namespace tarnel::engine
