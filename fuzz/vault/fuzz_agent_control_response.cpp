// Agent control responses on arbitrary bytes: what decodes encodes back to exactly the same
// frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vault_api/agent_protocol.h"

using namespace tarnel::vault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto decoded = parse_control_response(input);
  if (!decoded) {
    if (decoded.error().kind != IoErrorKind::InvalidData) std::abort();
    return 0;
  }
  auto encoded = encode_control_response(*decoded);
  if (!encoded || !std::equal(encoded->begin(), encoded->end(), input.begin(), input.end())) {
    std::abort();
  }
  return 0;
}
