#pragma once

// Salvage: what can still be read of a damaged container, rebuilt into a new tarnel in memory
// that keeps the old tarnel id and content key, signed by the caller's owner key and committed
// once. The damaged image is never written.

#include <cstdint>
#include <span>

#include "tarnel_api/file_format/image_reader.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::recovery {

// Every directory, file and symlink the recovery analysis finds intact (under the paths and
// modes of the contents tree where it reads), the variables and the forms, written into a new
// tarnel without any key slot. What does not read is left out; a failure to write the new
// tarnel is returned. A content key under the minimum length is refused first.
[[nodiscard]] Result<engine::Tarnel> salvage(file_format::ImageReader& image,
                                             std::span<const uint8_t> content_key,
                                             const keys::OwnerSigningKeyPair& signing_key);
[[nodiscard]] Result<engine::Tarnel> salvage_bytes(std::span<const uint8_t> image,
                                                   std::span<const uint8_t> content_key,
                                                   const keys::OwnerSigningKeyPair& signing_key);

}  // namespace tarnel::recovery
