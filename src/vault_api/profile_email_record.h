#pragma once

// A profile's e-mail address, "TNPE" (10 + n bytes, big-endian):
//
//   offset  size  field
//   0       4     magic "TNPE"
//   4       2     version, 1
//   6       4     email_length = n
//   10      n     email, UTF-8 (not otherwise checked)

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_api/model/error.h"

namespace tarnel::vault {

[[nodiscard]] Result<std::vector<uint8_t>> encode_profile_email(std::string_view email);
// CorruptVaultRecord for anything but one whole record.
[[nodiscard]] Result<std::string> decode_profile_email(std::span<const uint8_t> bytes);

}  // namespace tarnel::vault
