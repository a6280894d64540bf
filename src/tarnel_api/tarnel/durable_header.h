#pragma once

// The file header a handle is built on, and the check that nobody else's commit replaced it.

#include <array>
#include <cstdint>
#include <span>

#include "tarnel_api/file_format/header.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/storage/storage.h"

namespace tarnel::engine {

// The header as the handle last read or wrote it: another handle that commits changes it.
class DurableHeader {
 public:
  // Records the header the handle is built on from here.
  void note(std::span<const uint8_t> header) noexcept;
  // Fails with InvalidOperation when the header in storage is no longer the one noted: another
  // handle committed meanwhile, and writing ours would drop its commit.
  [[nodiscard]] Status check_unchanged(storage::StorageBackend& storage) const;
  // Whether the header in storage is still the one noted; only a failed read is an error.
  [[nodiscard]] Result<bool> matches(storage::StorageBackend& storage) const;
  std::span<const uint8_t> bytes() const noexcept { return bytes_; }

 private:
  std::array<uint8_t, file_format::kFileHeaderSize> bytes_{};
};

}  // namespace tarnel::engine
