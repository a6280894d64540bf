#pragma once

// A profile's key generations, "TNPH" (big-endian): a 10-byte head, then `count` entries back
// to back in list order.
//
//   offset  size  field
//   0       4     magic "TNPH"
//   4       2     version, 1
//   6       2     current_generation
//   8       2     count
//   10      ...   entries
//
// Each entry (25 + m bytes; 41 with a 16-byte fingerprint):
//
//   offset  size  field
//   0       2     generation
//   2       2     status_code = status + 1 (1 Active, 2 Retired, 3 Compromised)
//   4       8     created_at_unix_ms
//   12      1     has_retired_at: written 1 when there is a retirement time, else 0; read as
//                 present when non-zero
//   13      8     retired_at_unix_ms, written 0 when absent
//   21      4     fingerprint_length = m
//   25      m     fingerprint, taken as stored

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_api/model/error.h"

namespace tarnel::vault {

// A history holds at most this many generations, and numbers end here too.
inline constexpr size_t kMaxProfileGenerations = 0xFFFF;

enum class ProfileGenerationStatus : uint8_t { Active = 0, Retired = 1, Compromised = 2 };

// "Active", "Retired" or "Compromised".
std::string_view status_name(ProfileGenerationStatus status) noexcept;

struct ProfileGeneration {
  uint16_t generation = 0;
  ProfileGenerationStatus status = ProfileGenerationStatus::Active;
  uint64_t created_at_unix_ms = 0;
  std::optional<uint64_t> retired_at_unix_ms;
  // The contact fingerprint of the generation's public key (16 bytes when the vault wrote it).
  std::vector<uint8_t> fingerprint;

  friend bool operator==(const ProfileGeneration&, const ProfileGeneration&) = default;
};

struct ProfileHistory {
  // Not stored: the decoder takes the name the record was read for.
  std::string profile_name;
  std::vector<ProfileGeneration> generations;
  uint16_t current_generation = 0;

  friend bool operator==(const ProfileHistory&, const ProfileHistory&) = default;
};

// SecurityLimitExceeded for more generations than `count` can say.
[[nodiscard]] Result<std::vector<uint8_t>> encode_profile_history(const ProfileHistory& history);
// CorruptVaultRecord for anything but one whole record; an unknown status code is refused
// before the rest of its entry is read.
[[nodiscard]] Result<ProfileHistory> decode_profile_history(std::span<const uint8_t> bytes,
                                                            std::string_view profile_name);

}  // namespace tarnel::vault
