// The hex decoders over arbitrary bytes: what decodes re-encodes to the same text in lower
// case, and the allocating and in-place decoders agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::crypto::hex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_hex(text);
  std::vector<uint8_t> in_place(data, data + size);
  auto n = decode_hex_in_place(in_place);
  if (decoded.has_value() != n.has_value()) abort();
  if (!decoded) return 0;
  if (*n != decoded->size() || !std::equal(decoded->begin(), decoded->end(), in_place.begin()))
    abort();
  const std::string again = encode_hex(*decoded);
  if (again.size() != size) abort();
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (again[i] != (c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c)) abort();
  }
  return 0;
}
