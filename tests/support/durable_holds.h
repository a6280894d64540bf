#pragma once

// The holds of extraction's sync batches that its durability is tested under, whatever the
// file system the tests run on.

#include <cstddef>
#include <optional>

#include "tarnel_api/tarnel/host_files.h"

namespace tarnel::test_support {

// None (each batch synced as it fills, as on a journalling file system), one that a small tree
// passes several times before its last round, and the one where syncs write in place.
inline constexpr size_t kDurableHolds[] = {0, 100, engine::kDurableHold};

// Every batch an extraction makes while this lives holds hold files.
class ScopedDurableHold {
 public:
  explicit ScopedDurableHold(size_t hold) noexcept { engine::set_durable_hold_override(hold); }
  ScopedDurableHold(const ScopedDurableHold&) = delete;
  ScopedDurableHold& operator=(const ScopedDurableHold&) = delete;
  ~ScopedDurableHold() { engine::set_durable_hold_override(std::nullopt); }
};

}  // namespace tarnel::test_support
