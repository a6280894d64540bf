#pragma once

// The vault's record of a tarnel the user has used, "TNKL" (34 + n bytes, big-endian):
//
//   offset  size  field
//   0       4     magic "TNKL"
//   4       2     version, 1
//   6       16    tarnel_id
//   22      4     path_length = n
//   26      n     path, UTF-8
//   26 + n  8     remembered_at_unix_ms

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"

namespace tarnel::vault {

struct KnownTarnel {
  // The tarnel's host path as given, invalid UTF-8 replaced by U+FFFD.
  std::string path;
  model::TarnelId tarnel_id;
  uint64_t remembered_at_unix_ms = 0;

  friend bool operator==(const KnownTarnel&, const KnownTarnel&) = default;
};

[[nodiscard]] Result<std::vector<uint8_t>> encode_known_tarnel(const KnownTarnel& record);
// CorruptVaultRecord for anything but one whole record.
[[nodiscard]] Result<KnownTarnel> decode_known_tarnel(std::span<const uint8_t> bytes);

}  // namespace tarnel::vault
