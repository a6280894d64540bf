// ML-KEM-768 decapsulation of arbitrary bytes: the first byte picks whether the rest is a
// ciphertext for a fixed key or a decapsulation key followed by a ciphertext. Any input must
// give the implicit-rejection secret or an error, never a crash or an over-read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/ml_kem.h"

namespace kem = tarnel::crypto::ml_kem768;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<uint8_t> fixed_dk = [] {
    std::vector<uint8_t> ek(kem::kEncapsulationKeySize), dk(kem::kDecapsulationKeySize);
    const std::array<uint8_t, 32> d{9}, z{10};
    kem::keygen_internal(d, z, std::span<uint8_t, kem::kEncapsulationKeySize>(ek),
                         std::span<uint8_t, kem::kDecapsulationKeySize>(dk));
    return dk;
  }();
  const std::span<const uint8_t> rest(data + 1, size - 1);
  std::array<uint8_t, kem::kSharedSecretSize> ss{};
  if (data[0] & 1) {
    const size_t dk_len = std::min(rest.size(), kem::kDecapsulationKeySize);
    (void)kem::decaps(rest.first(dk_len), rest.subspan(dk_len), ss);
    (void)kem::check_encapsulation_key(
        rest.first(std::min(rest.size(), kem::kEncapsulationKeySize)));
  } else {
    (void)kem::decaps(fixed_dk, rest, ss);
  }
  return 0;
}
