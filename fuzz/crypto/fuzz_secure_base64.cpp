// The in-place base64 codec against libsodium's: the first byte picks the variant, the rest is
// both a text to decode and bytes to encode. What the strict decoder takes, the in-place one
// takes with the same bytes; what the in-place one takes encodes back to a text the strict
// one reads as the same bytes; and both encoders write the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "crypto/base64.h"
#include "crypto/secure_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::crypto;
  if (size == 0) return 0;
  const Base64Variant variants[] = {Base64Variant::Standard, Base64Variant::StandardNoPadding,
                                    Base64Variant::UrlSafe, Base64Variant::UrlSafeNoPadding};
  const Base64Variant v = variants[data[0] % 4];
  const std::vector<uint8_t> input(data + 1, data + size);
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());

  std::vector<uint8_t> buffer = input;
  auto decoded = base64_decode_in_place(buffer, v);
  if (auto strict = base64_decode(text, v)) {
    if (!decoded || *decoded != strict->size() ||
        !std::equal(strict->begin(), strict->end(), buffer.begin()))
      abort();
  }
  if (decoded) {
    buffer.resize(*decoded);
    std::vector<uint8_t> again(base64_encoded_length(buffer.size(), v));
    if (!base64_encode_into(buffer, again, v)) abort();
    auto back = base64_decode(
        std::string_view(reinterpret_cast<const char*>(again.data()), again.size()), v);
    if (!back || *back != buffer) abort();
  }

  std::vector<uint8_t> encoded(base64_encoded_length(input.size(), v));
  if (!base64_encode_into(input, encoded, v)) abort();
  const std::string reference = base64_encode(input, v);
  if (std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()) != reference)
    abort();
  return 0;
}
