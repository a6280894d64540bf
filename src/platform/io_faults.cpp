/*
 * One atomic pointer holds the installed faults; injected_fault asks that object, or returns 0
 * when the pointer is null.
 */
#include "platform/io_faults.h"

#include <atomic>

namespace tarnel::platform {

namespace {

std::atomic<IoFaults*> g_faults{nullptr};

}  // namespace

void set_io_faults(IoFaults* faults) noexcept {
  // Pairs with the acquire load, so a thread that sees the pointer also sees the object's finished
  // setup.
  g_faults.store(faults, std::memory_order_release);
}

int injected_fault(IoOp op) noexcept {
  IoFaults* faults = g_faults.load(std::memory_order_acquire);
  return faults == nullptr ? 0 : faults->fail(op);
}

}  // namespace tarnel::platform
