// Recovery and salvage over hostile images. An input starting with 0xff is the image itself,
// which must only be analysed and salvaged without a crash or a hang. Any other input damages
// the two-commit fixture as fuzz_tarnel_image does (edits of three bytes each: a little-endian
// u16 position, scaled to the image, and a value XORed there; a trailing byte cuts the image at
// that fraction of its length), and what recovery reports and salvage brings back must be
// what the fixture held.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "support/damaged_image.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/recovery/recovery_analysis.h"
#include "tarnel_api/recovery/salvage.h"

using tarnel::test_support::check_recovered_image;
using tarnel::test_support::damage_fixture;
using tarnel::test_support::damage_fixture_key;

namespace {

const tarnel::keys::OwnerSigningKeyPair& signer() {
  static const tarnel::keys::OwnerSigningKeyPair key =
      tarnel::keys::OwnerSigningKeyPair::generate().value();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  damage_fixture();
  signer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 0xff) {
    const std::span<const uint8_t> image(data + 1, size - 1);
    (void)tarnel::recovery::recover_bytes(image, damage_fixture_key());
    (void)tarnel::recovery::salvage_bytes(image, damage_fixture_key(), signer());
    return 0;
  }
  std::vector<uint8_t> image = damage_fixture().image;
  const size_t n = image.size();
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const size_t at = (size_t{data[i]} | size_t{data[i + 1]} << 8) * n >> 16;
    image[at] ^= data[i + 2];
  }
  if (i < size) image.resize(n * data[i] / 256);
  const std::string broken = check_recovered_image(image);
  if (!broken.empty()) {
    std::fprintf(stderr, "recovered image: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
