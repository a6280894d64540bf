/*
 * Names the worker policy and workload profile as text and counts the CPUs that Auto may use; the
 * capping itself is done by effective_jobs_for in the header.
 */
#include "tarnel_api/storage/cache_options.h"

#include <sched.h>

#include <thread>

namespace tarnel::storage {

uint64_t WorkerPolicy::effective_jobs() const noexcept {
  // Only Auto needs to ask the platform.
  return effective_jobs_for(kind == Kind::Auto ? available_parallelism() : 0);
}

std::string WorkerPolicy::text() const {
  switch (kind) {
    case Kind::Single:
      return "Single";
    case Kind::Threads:
      return "Threads(" + std::to_string(threads) + ")";
    case Kind::Auto:
      break;
  }
  return "Auto";
}

std::string_view text(WorkloadProfile profile) noexcept {
  switch (profile) {
    case WorkloadProfile::BulkImport:
      return "BulkImport";
    case WorkloadProfile::ReadMostly:
      return "ReadMostly";
    case WorkloadProfile::ExtractMany:
      return "ExtractMany";
    case WorkloadProfile::Interactive:
      break;
  }
  return "Interactive";
}

uint64_t available_parallelism() noexcept {
  // The affinity mask is what this process may actually use (taskset, cgroup cpusets).
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks about the calling thread. The call fails where the kernel's mask is larger than
  // cpu_set_t, and the count then comes from the standard library.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint64_t>(count);
  }
  // This may be 0, which effective_jobs_for turns into one worker.
  return std::thread::hardware_concurrency();
}

}  // namespace tarnel::storage
