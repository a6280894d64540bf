#include "vault_api/profile_email_record.h"

#include "vault_api/vault_binary_record.h"

namespace tarnel::vault {

namespace {

constexpr BinaryRecordKind kProfileEmailKind = {
    {'T', 'N', 'P', 'E'}, "profile email record has invalid magic", "profile email record"};
constexpr size_t kEmailOffset = kBinaryRecordHeadSize;  // 6
constexpr size_t kFixedSize = kEmailOffset + 4;         // 10 + n

}  // namespace

Result<std::vector<uint8_t>> encode_profile_email(std::string_view email) {
  std::vector<uint8_t> out;
  out.reserve(kFixedSize + email.size());
  put_binary_record_head(out, kProfileEmailKind);
  if (auto r = put_binary_string(out, email); !r) return std::unexpected(r.error());
  return out;
}

Result<std::string> decode_profile_email(std::span<const uint8_t> bytes) {
  if (auto r = check_binary_record_head(bytes, kProfileEmailKind, kEmailOffset); !r) {
    return std::unexpected(r.error());
  }
  BinaryReader reader(bytes, kEmailOffset);
  auto email = reader.string();
  if (!email) return std::unexpected(email.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return std::move(*email);
}

}  // namespace tarnel::vault
