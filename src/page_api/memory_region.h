#pragma once

// Locked, guarded memory mappings and the system page size.

#include <cstddef>
#include <cstdint>

#include "page_api/error.h"

namespace tarnel::page_api {

// The system page size, read once; every page computation of secure memory uses it.
uint64_t page_size() noexcept;

// Raises the soft locked-memory limit to the hard limit, once per process, so that secure
// memory works for an unprivileged user under the distribution's default limit.
void raise_memlock_limit_once() noexcept;

// An anonymous mapping framed by two guard pages that are never accessible. Its data pages are
// locked into RAM for the region's whole life, zero-filled, and inaccessible at rest.
class MemoryRegion {
 public:
  // Maps, locks and closes a region of at least `size` bytes (whole pages).
  [[nodiscard]] static PageResult<MemoryRegion> create(uint64_t size) noexcept;

  MemoryRegion(MemoryRegion&& other) noexcept;
  MemoryRegion& operator=(MemoryRegion&& other) noexcept;
  MemoryRegion(const MemoryRegion&) = delete;
  MemoryRegion& operator=(const MemoryRegion&) = delete;
  // Wipes, unlocks and unmaps; failures are ignored so that the release always completes.
  ~MemoryRegion();

  uint8_t* base() const noexcept { return base_; }
  uint8_t* data() const noexcept { return data_; }
  uint64_t len() const noexcept { return len_; }
  uint64_t map_len() const noexcept { return map_len_; }

 private:
  MemoryRegion(uint8_t* base, uint64_t len, uint64_t map_len) noexcept;
  void release() noexcept;

  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  uint64_t len_ = 0;
  uint64_t map_len_ = 0;
};

}  // namespace tarnel::page_api
