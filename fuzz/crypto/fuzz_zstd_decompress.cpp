// Feeds arbitrary bytes to both Zstandard decoding entry points. The first four bytes choose
// the expected size; the rest is the compressed input. Both decoders must agree.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/zstd_codec.h"

namespace {
constexpr size_t kMaxOutput = 1 << 20;  // keeps each run small
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t chosen = 0;
  std::memcpy(&chosen, data, 4);
  const size_t expected = chosen % (kMaxOutput + 1);
  std::span<const uint8_t> in(data + 4, size - 4);

  std::vector<uint8_t> exact(expected);
  auto r = tarnel::crypto::zstd_decompress_exact(in, exact);
  auto grown = tarnel::crypto::zstd_decompress(in, kMaxOutput);
  if (r) {
    // Whatever decodes into an exactly sized buffer decodes the same way when grown.
    if (!grown || *grown != exact) std::abort();
  } else if (grown && grown->size() == expected) {
    std::abort();
  }
  if (grown) {
    std::vector<uint8_t> again(grown->size());
    if (!tarnel::crypto::zstd_decompress_exact(in, again) || again != *grown) std::abort();
  }
  return 0;
}
