// The fingerprint hex decoder over arbitrary text: an error or 16 bytes, never a crash. What
// decodes writes back as the canonical hex pairs, which decode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vault_api/key_fingerprint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::vault;
  auto fp = decode_fingerprint_hex({reinterpret_cast<const char*>(data), size});
  if (!fp) return 0;
  const std::string pairs = format_fingerprint_hex_pairs(*fp);
  if (pairs.size() != 47) abort();
  auto again = decode_fingerprint_hex(pairs);
  if (!again || *again != *fp) abort();
  return 0;
}
