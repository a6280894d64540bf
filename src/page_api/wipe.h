#pragma once

// The one way the system wipes secrets from ordinary memory.

#include <string.h>  // explicit_bzero

#include <cstddef>

namespace tarnel::page_api {

// Overwrites memory with zeros in a way the compiler cannot drop as a dead store; a null or
// empty range is left alone.
inline void wipe_bytes(void* data, size_t len) noexcept {
  if (data != nullptr && len != 0) explicit_bzero(data, len);
}

}  // namespace tarnel::page_api
