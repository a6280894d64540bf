// Agent cache replies on arbitrary bytes: what decodes encodes back to exactly the same frame,
// except that a timed listing's entries may carry fields a later agent added, which a reader
// skips: that one encodes back to a frame no longer than it, which decodes to the same entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "vault_api/agent_protocol.h"

using namespace tarnel::vault;
using tarnel::page_api::SecureVec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto frame = SecureVec::try_from_slice(input);
  if (!frame) return 0;
  auto response = parse_response(std::move(*frame));
  if (!response) {
    if (response.error().kind != IoErrorKind::InvalidData) std::abort();
    return 0;
  }
  auto encoded = encode_response(*response);
  if (!encoded) std::abort();
  if (const auto* timed = std::get_if<TimedListResponse>(&*response)) {
    if (encoded->len() > size) std::abort();
    auto again = parse_response(std::move(*encoded));
    if (!again || std::get<TimedListResponse>(*again).entries != timed->entries) std::abort();
    return 0;
  }
  auto same = encoded->with_bytes([&](std::span<const uint8_t> b) {
    return std::equal(b.begin(), b.end(), input.begin(), input.end());
  });
  if (!same || !*same) std::abort();
  return 0;
}
