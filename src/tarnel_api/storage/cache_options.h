#pragma once

// The options a container is opened with: cache mode, worker policy and workload profile.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::storage {

// How much the page cache of one tarnel may hold.
struct CacheMode {
  enum class Kind : uint8_t { Auto = 0, Bytes = 1, Disabled = 2 };

  // The budget of Auto: 128 MiB.
  static constexpr uint64_t kAutoBudget = 134'217'728;

  Kind kind = Kind::Auto;
  uint64_t bytes = 0;  // the budget; counts only with Bytes

  static constexpr CacheMode automatic() noexcept { return {}; }
  static constexpr CacheMode of_bytes(uint64_t n) noexcept { return {Kind::Bytes, n}; }
  static constexpr CacheMode disabled() noexcept { return {Kind::Disabled, 0}; }

  // The byte budget the page cache gets.
  constexpr uint64_t budget() const noexcept {
    switch (kind) {
      case Kind::Bytes:
        return bytes;
      case Kind::Disabled:
        return 0;
      case Kind::Auto:
        break;
    }
    return kAutoBudget;
  }

  friend constexpr bool operator==(const CacheMode&, const CacheMode&) = default;
};

// How many worker threads bulk work (parallel compression, extraction, compaction) may use.
struct WorkerPolicy {
  enum class Kind : uint8_t { Auto = 0, Single = 1, Threads = 2 };

  // Auto never asks for more workers than this, however many CPUs there are.
  static constexpr uint64_t kAutoMaxJobs = 6;
  // An explicit thread count is capped here: more threads than this only cost memory.
  static constexpr uint64_t kMaxThreads = 256;

  Kind kind = Kind::Auto;
  uint64_t threads = 0;  // the requested count; counts only with Threads

  static constexpr WorkerPolicy automatic() noexcept { return {}; }
  static constexpr WorkerPolicy single() noexcept { return {Kind::Single, 0}; }
  static constexpr WorkerPolicy with_threads(uint64_t n) noexcept { return {Kind::Threads, n}; }

  // The number of workers to start now, at least 1. Auto asks the platform on every call,
  // so a changed CPU affinity applies to the next operation.
  uint64_t effective_jobs() const noexcept;
  // The same for a given available parallelism (0 when the platform cannot tell).
  constexpr uint64_t effective_jobs_for(uint64_t available) const noexcept {
    switch (kind) {
      case Kind::Single:
        return 1;
      case Kind::Threads:
        return threads == 0 ? 1 : (threads > kMaxThreads ? kMaxThreads : threads);
      case Kind::Auto:
        break;
    }
    if (available == 0) return 1;
    return available < kAutoMaxJobs ? available : kAutoMaxJobs;
  }

  // "Auto", "Single" or "Threads(n)".
  std::string text() const;

  friend constexpr bool operator==(const WorkerPolicy&, const WorkerPolicy&) = default;
};

// What kind of work a handle is expected to do; a hint for the bulk paths.
enum class WorkloadProfile : uint8_t {
  Interactive = 0,
  BulkImport = 1,
  ReadMostly = 2,
  ExtractMany = 3,
};

// The variant name: "Interactive", "BulkImport", "ReadMostly" or "ExtractMany".
std::string_view text(WorkloadProfile profile) noexcept;

// The number of CPUs this process may run on: the affinity mask's count, else the hardware
// thread count, else 0 when neither is known.
uint64_t available_parallelism() noexcept;

// The runtime options given when a tarnel is created or opened. The all-zero value is the
// default (Auto cache, Auto workers, Interactive). The two numbers are kept whatever the
// modes; they count only with CacheMode Bytes and WorkerPolicy Threads.
struct TarnelOptions {
  CacheMode::Kind cache_mode = CacheMode::Kind::Auto;
  uint64_t cache_bytes = 0;
  WorkerPolicy::Kind worker_policy = WorkerPolicy::Kind::Auto;
  uint64_t worker_threads = 0;
  WorkloadProfile workload = WorkloadProfile::Interactive;

  constexpr CacheMode cache() const noexcept { return {cache_mode, cache_bytes}; }
  constexpr WorkerPolicy workers() const noexcept { return {worker_policy, worker_threads}; }

  friend constexpr bool operator==(const TarnelOptions&, const TarnelOptions&) = default;
};

}  // namespace tarnel::storage
