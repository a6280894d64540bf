// The Crockford code decoder and the spoken reading over arbitrary text: an error or 12
// bytes, never a crash. What decodes writes back as the canonical 24-character code, which
// decodes to the same bytes and reads as 20 words in five groups.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vault_api/key_fingerprint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::vault;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)format_fingerprint_crockford_96_reading(text);
  auto bits = decode_fingerprint_crockford_96(text);
  if (!bits) return 0;
  auto code = format_fingerprint_crockford_96(*bits);
  if (!code || code->size() != 24) abort();
  auto again = decode_fingerprint_crockford_96(*code);
  if (!again || *again != *bits) abort();
  const std::string reading = format_fingerprint_crockford_96_reading(*code);
  if (std::count(reading.begin(), reading.end(), '-') != 4) abort();
  return 0;
}
