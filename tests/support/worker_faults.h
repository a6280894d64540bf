#pragma once

#include <cstdint>

#include "tarnel_api/tarnel/file_page_writer.h"

namespace tarnel::test_support {

// For its lifetime, the n-th job (1-based) that any compression worker takes up fails as if
// memory had run out; the count starts when it is made.
class WorkerAllocationFailure {
 public:
  explicit WorkerAllocationFailure(uint64_t n) { engine::files::fail_worker_allocation_at(n); }
  ~WorkerAllocationFailure() { engine::files::fail_worker_allocation_at(0); }
  WorkerAllocationFailure(const WorkerAllocationFailure&) = delete;
  WorkerAllocationFailure& operator=(const WorkerAllocationFailure&) = delete;
};

}  // namespace tarnel::test_support
