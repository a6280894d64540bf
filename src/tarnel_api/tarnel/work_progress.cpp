/*
 * Keeps four process-wide atomic counters: one function adds planned files and bytes, another adds
 * one finished file with its bytes, and work_counts copies all four out for a reader.
 */
#include "tarnel_api/tarnel/work_progress.h"

#include <atomic>

namespace tarnel::engine {
namespace {

// Relaxed: a reader wants each count as it grows, never an order between them or other memory.
struct Counters {
  std::atomic<uint64_t> files_planned{0};
  std::atomic<uint64_t> bytes_planned{0};
  std::atomic<uint64_t> files_done{0};
  std::atomic<uint64_t> bytes_done{0};
};

Counters& counters() noexcept {
  static Counters counts;
  return counts;
}

}  // namespace

void count_planned_work(uint64_t files, uint64_t bytes) noexcept {
  counters().files_planned.fetch_add(files, std::memory_order_relaxed);
  counters().bytes_planned.fetch_add(bytes, std::memory_order_relaxed);
}

// Two separate additions: a reader that comes between them sees the file counted while its bytes
// are still missing, so the done counts may disagree briefly.
void count_finished_file(uint64_t bytes) noexcept {
  counters().files_done.fetch_add(1, std::memory_order_relaxed);
  counters().bytes_done.fetch_add(bytes, std::memory_order_relaxed);
}

WorkCounts work_counts() noexcept {
  const Counters& c = counters();
  return {c.files_planned.load(std::memory_order_relaxed),
          c.bytes_planned.load(std::memory_order_relaxed),
          c.files_done.load(std::memory_order_relaxed),
          c.bytes_done.load(std::memory_order_relaxed)};
}

}  // namespace tarnel::engine
