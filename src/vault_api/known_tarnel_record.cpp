/*
 * Turns a KnownTarnel into its binary record and back. Encoding appends head, id, length-prefixed
 * path and time; decoding checks the head and then takes the fields in the same order, so a change
 * to one side needs the same change to the other.
 */
#include "vault_api/known_tarnel_record.h"

#include <algorithm>

#include "crypto/big_endian.h"
#include "vault_api/vault_binary_record.h"

namespace tarnel::vault {

namespace {

constexpr BinaryRecordKind kKnownTarnelKind = {
    {'T', 'N', 'K', 'L'}, "known tarnel record has invalid magic", "known tarnel record"};
// The id follows four bytes of magic and two of version.
constexpr size_t kTarnelIdOffset = 6;
constexpr size_t kPathOffset = kTarnelIdOffset + model::TarnelId::kSize;  // 22
constexpr size_t kFixedSize = kPathOffset + 4 + 8;                        // 34 + n

}  // namespace

Result<std::vector<uint8_t>> encode_known_tarnel(const KnownTarnel& record) {
  std::vector<uint8_t> out;
  out.reserve(kFixedSize + record.path.size());
  put_binary_record_head(out, kKnownTarnelKind);
  const auto& id = record.tarnel_id.bytes();
  out.insert(out.end(), id.begin(), id.end());
  if (auto r = put_binary_string(out, record.path); !r) return std::unexpected(r.error());
  crypto::put_be64(out, record.remembered_at_unix_ms);
  return out;
}

Result<KnownTarnel> decode_known_tarnel(std::span<const uint8_t> bytes) {
  if (auto r = check_binary_record_head(bytes, kKnownTarnelKind, kPathOffset); !r) {
    return std::unexpected(r.error());
  }
  KnownTarnel record;
  model::TarnelId::Bytes id{};
  // Bytes 6 to 21 are copied without a bounds check here, so the head check, given kPathOffset,
  // has to come first.
  std::copy_n(bytes.begin() + kTarnelIdOffset, id.size(), id.begin());
  record.tarnel_id = model::TarnelId(id);
  BinaryReader reader(bytes, kPathOffset);
  auto path = reader.string();
  if (!path) return std::unexpected(path.error());
  record.path = std::move(*path);
  auto at = reader.u64();
  if (!at) return std::unexpected(at.error());
  record.remembered_at_unix_ms = *at;
  // Bytes left over after the time make the record corrupt.
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return record;
}

}  // namespace tarnel::vault
