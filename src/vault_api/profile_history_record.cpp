#include "vault_api/profile_history_record.h"

#include <algorithm>

#include "crypto/big_endian.h"
#include "vault_api/vault_binary_record.h"

namespace tarnel::vault {

namespace {

constexpr BinaryRecordKind kProfileHistoryKind = {
    {'T', 'N', 'P', 'H'}, "profile history record has invalid magic", "profile history"};
constexpr size_t kCurrentOffset = kBinaryRecordHeadSize;  // 6
constexpr size_t kCountOffset = kCurrentOffset + 2;       // 8
constexpr size_t kEntriesOffset = kCountOffset + 2;       // 10
constexpr size_t kEntryFixedSize = 25;                    // + the fingerprint
constexpr uint16_t kMaxStatusCode = 3;

}  // namespace

std::string_view status_name(ProfileGenerationStatus status) noexcept {
  switch (status) {
    case ProfileGenerationStatus::Active:
      return "Active";
    case ProfileGenerationStatus::Retired:
      return "Retired";
    case ProfileGenerationStatus::Compromised:
      return "Compromised";
  }
  return "Active";
}

Result<std::vector<uint8_t>> encode_profile_history(const ProfileHistory& history) {
  if (history.generations.size() > kMaxProfileGenerations) {
    return std::unexpected(Error::security_limit(
        "profile history exceeds " + std::to_string(kMaxProfileGenerations) + " generations"));
  }
  size_t size = kEntriesOffset;
  for (const auto& g : history.generations)
    size += kEntryFixedSize + g.fingerprint.size();
  std::vector<uint8_t> out;
  out.reserve(size);
  put_binary_record_head(out, kProfileHistoryKind);
  crypto::put_be16(out, history.current_generation);
  crypto::put_be16(out, static_cast<uint16_t>(history.generations.size()));
  for (const auto& g : history.generations) {
    crypto::put_be16(out, g.generation);
    crypto::put_be16(out, static_cast<uint16_t>(static_cast<uint16_t>(g.status) + 1));
    crypto::put_be64(out, g.created_at_unix_ms);
    out.push_back(g.retired_at_unix_ms ? 1 : 0);
    crypto::put_be64(out, g.retired_at_unix_ms.value_or(0));
    if (auto r = put_binary_bytes(out, g.fingerprint); !r) return std::unexpected(r.error());
  }
  return out;
}

Result<ProfileHistory> decode_profile_history(std::span<const uint8_t> bytes,
                                              std::string_view profile_name) {
  if (auto r = check_binary_record_head(bytes, kProfileHistoryKind, kCountOffset); !r) {
    return std::unexpected(r.error());
  }
  ProfileHistory history;
  history.profile_name = std::string(profile_name);
  history.current_generation = crypto::load_be16(bytes.data() + kCurrentOffset);
  BinaryReader reader(bytes, kCountOffset);
  auto count = reader.u16();
  if (!count) return std::unexpected(count.error());
  // Bounded by what the bytes can hold, so a forged count reserves nothing large.
  history.generations.reserve(std::min<size_t>(*count, reader.remaining() / kEntryFixedSize));
  for (uint16_t i = 0; i < *count; ++i) {
    ProfileGeneration g;
    auto generation = reader.u16();
    if (!generation) return std::unexpected(generation.error());
    auto code = reader.u16();
    if (!code) return std::unexpected(code.error());
    if (*code == 0 || *code > kMaxStatusCode) {
      return std::unexpected(Error::corrupt_vault_record("unknown profile generation status " +
                                                         std::to_string(*code)));
    }
    g.generation = *generation;
    g.status = static_cast<ProfileGenerationStatus>(*code - 1);
    auto created = reader.u64();
    if (!created) return std::unexpected(created.error());
    auto has_retired = reader.u8();
    if (!has_retired) return std::unexpected(has_retired.error());
    auto retired = reader.u64();
    if (!retired) return std::unexpected(retired.error());
    auto fingerprint = reader.byte_field();
    if (!fingerprint) return std::unexpected(fingerprint.error());
    g.created_at_unix_ms = *created;
    if (*has_retired != 0) g.retired_at_unix_ms = *retired;
    g.fingerprint = std::move(*fingerprint);
    history.generations.push_back(std::move(g));
  }
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return history;
}

}  // namespace tarnel::vault
