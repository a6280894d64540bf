#pragma once

// The user's name for one access slot of a tarnel, "TNAS" (42 + n bytes, big-endian; 74 + n
// in version 2):
//
//   offset  size  field
//   0       4     magic "TNAS"
//   4       2     version, 1 or 2
//   6       16    tarnel_id
//   22      8     slot_id
//   30      4     label_length = n
//   34      n     label, UTF-8
//   34 + n  8     updated_at_unix_ms
//   42 + n  32    slot_digest (version 2 only): the digest of the slot labelled
//
// Slot ids come back after the highest slot is removed; the digest keeps a label from being
// shown for a later slot of the same id. Version 1 records, written before it, have none.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_id.h"

namespace tarnel::vault {

struct AccessSlotLabel {
  std::string label;
  model::TarnelId tarnel_id;
  uint64_t slot_id = 0;
  uint64_t updated_at_unix_ms = 0;
  // Written as version 2 when present.
  std::optional<std::array<uint8_t, 32>> slot_digest;

  friend bool operator==(const AccessSlotLabel&, const AccessSlotLabel&) = default;
};

[[nodiscard]] Result<std::vector<uint8_t>> encode_access_slot_label(const AccessSlotLabel& record);
// CorruptVaultRecord for anything but one whole record. The tarnel id and slot id are those
// the record carries, whatever its file is called.
[[nodiscard]] Result<AccessSlotLabel> decode_access_slot_label(std::span<const uint8_t> bytes);

}  // namespace tarnel::vault
