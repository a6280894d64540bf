#pragma once

// The payload of a symlink object and its codec.

#include <cstdint>
#include <span>

#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"
#include "tarnel_api/model/tarnel_path.h"

namespace tarnel::file_format {

struct SymlinkPayload {
  model::TarnelPath link;
  model::TarnelPath target;
};

// u16 link length, link, u16 target length, target. Stored paths are at most 4096 bytes, so
// the lengths always fit.
page_api::ZeroizingBuffer encode_symlink_payload(const model::TarnelPath& link,
                                                 const model::TarnelPath& target);
[[nodiscard]] Result<SymlinkPayload> decode_symlink_payload(std::span<const uint8_t> payload);

}  // namespace tarnel::file_format
