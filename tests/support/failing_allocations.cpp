// The global allocation functions of a test binary whose allocations fail on demand.
#include "support/failing_allocations.h"

#include <cstdlib>
#include <new>

void* operator new(size_t n) {
  return tarnel::test_support::failing_allocate(n);
}
void* operator new[](size_t n) {
  return tarnel::test_support::failing_allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
