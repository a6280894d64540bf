// A small two-commit container damaged as the input says, then opened with its content key:
// the open must refuse, or show one of its commits with only that commit's bytes, and a commit
// made on top must keep what read. The input is a list of edits of three bytes each (a
// little-endian u16 position, scaled to the image, and a value XORed there); a trailing byte
// cuts the image at that fraction of its length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/damaged_image.h"

using tarnel::test_support::check_damaged_image;
using tarnel::test_support::damage_fixture;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  damage_fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image = damage_fixture().image;
  const size_t n = image.size();
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const size_t at = (size_t{data[i]} | size_t{data[i + 1]} << 8) * n >> 16;
    image[at] ^= data[i + 2];
  }
  if (i < size) image.resize(n * data[i] / 256);
  const std::string broken = check_damaged_image(std::move(image));
  if (!broken.empty()) {
    std::fprintf(stderr, "damaged image: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
