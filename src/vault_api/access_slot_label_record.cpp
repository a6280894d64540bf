/*
 * Turns an AccessSlotLabel into its stored bytes and back. The encoder appends the fields in file
 * order, while the decoder checks the head, takes the two ids from their fixed offsets and leaves
 * everything from the label on to a bounds-checked reader. Both sides tie the version to the
 * digest, so a change to the layout has to be made in both.
 */
#include "vault_api/access_slot_label_record.h"

#include <algorithm>

#include "crypto/big_endian.h"
#include "vault_api/vault_binary_record.h"

namespace tarnel::vault {

namespace {

constexpr BinaryRecordKind kAccessSlotLabelKind = {
    {'T', 'N', 'A', 'S'}, "access slot label record has invalid magic", "access slot label"};
constexpr size_t kTarnelIdOffset = 6;
constexpr size_t kSlotIdOffset = kTarnelIdOffset + model::TarnelId::kSize;  // 22
constexpr size_t kLabelOffset = kSlotIdOffset + 8;                          // 30
// The 30 bytes before the label, its 4-byte length and the 8-byte time: a 5-byte label gives 47
// bytes, or 79 with a digest.
constexpr size_t kFixedSize = kLabelOffset + 4 + 8;                         // 42 + n
// The version that carries the slot's digest.
constexpr uint16_t kWithSlotDigest = 2;

}  // namespace

Result<std::vector<uint8_t>> encode_access_slot_label(const AccessSlotLabel& record) {
  std::vector<uint8_t> out;
  out.reserve(kFixedSize + record.label.size() + 32);
  put_binary_record_head(out, kAccessSlotLabelKind, record.slot_digest ? kWithSlotDigest : 1);
  const auto& id = record.tarnel_id.bytes();
  out.insert(out.end(), id.begin(), id.end());
  crypto::put_be64(out, record.slot_id);
  if (auto r = put_binary_string(out, record.label); !r) return std::unexpected(r.error());
  crypto::put_be64(out, record.updated_at_unix_ms);
  if (record.slot_digest)
    out.insert(out.end(), record.slot_digest->begin(), record.slot_digest->end());
  return out;
}

Result<AccessSlotLabel> decode_access_slot_label(std::span<const uint8_t> bytes) {
  // Has to pass before the id reads below, which check no bounds themselves; both fields end at
  // kLabelOffset, byte 30.
  auto version =
      check_binary_record_head(bytes, kAccessSlotLabelKind, kLabelOffset, kWithSlotDigest);
  if (!version) return std::unexpected(version.error());
  AccessSlotLabel record;
  model::TarnelId::Bytes id{};
  std::copy_n(bytes.begin() + kTarnelIdOffset, id.size(), id.begin());
  record.tarnel_id = model::TarnelId(id);
  record.slot_id = crypto::load_be64(bytes.data() + kSlotIdOffset);
  BinaryReader reader(bytes, kLabelOffset);
  auto label = reader.string();
  if (!label) return std::unexpected(label.error());
  record.label = std::move(*label);
  auto at = reader.u64();
  if (!at) return std::unexpected(at.error());
  record.updated_at_unix_ms = *at;
  if (*version == kWithSlotDigest) {
    std::array<uint8_t, 32> digest{};
    for (uint8_t& b : digest) {
      auto byte = reader.u8();
      if (!byte) return std::unexpected(byte.error());
      b = *byte;
    }
    record.slot_digest = digest;
  }
  // Bytes left over after the last field of the version make the record invalid.
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return record;
}

}  // namespace tarnel::vault
