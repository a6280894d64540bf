/*
 * Keeps a copy of the file header in memory and compares it byte for byte with the one at offset 0
 * of storage.
 */
#include "tarnel_api/tarnel/durable_header.h"

#include <algorithm>

namespace tarnel::engine {

void DurableHeader::note(std::span<const uint8_t> header) noexcept {
  // A shorter header overwrites just the leading bytes and leaves the rest as they were; a longer
  // one is cut at kFileHeaderSize.
  std::copy_n(header.begin(), std::min(header.size(), bytes_.size()), bytes_.begin());
}

Result<bool> DurableHeader::matches(storage::StorageBackend& storage) const {
  std::array<uint8_t, file_format::kFileHeaderSize> on_disk{};
  if (auto r = storage.read_at_into(0, on_disk); !r) return std::unexpected(r.error());
  return on_disk == bytes_;
}

Status DurableHeader::check_unchanged(storage::StorageBackend& storage) const {
  auto same = matches(storage);
  // A failed read keeps its own error, so it is not mistaken for a changed header.
  if (!same) return std::unexpected(same.error());
  if (!*same) {
    return std::unexpected(Error::invalid_operation(
        "tarnel was changed by another handle since it was opened; open it again"));
  }
  return {};
}

}  // namespace tarnel::engine
