// ML-DSA-65 verification of arbitrary signatures (and, with the first byte odd, arbitrary
// public keys, contexts and messages). Any input must give a result, never a crash or an
// over-read; a forged signature must not verify.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "crypto/ml_dsa.h"

namespace dsa = tarnel::crypto::ml_dsa65;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<uint8_t> fixed_pk = [] {
    std::vector<uint8_t> pk(dsa::kPublicKeySize), sk(dsa::kPrivateKeySize);
    const std::array<uint8_t, 32> xi{11};
    dsa::keygen_internal(xi, std::span<uint8_t, dsa::kPublicKeySize>(pk),
                         std::span<uint8_t, dsa::kPrivateKeySize>(sk));
    return pk;
  }();
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    // Layout: public key, signature, context length byte, context, message.
    const size_t pk_len = std::min(rest.size(), dsa::kPublicKeySize);
    const auto after_pk = rest.subspan(pk_len);
    const size_t sig_len = std::min(after_pk.size(), dsa::kSignatureSize);
    const auto tail = after_pk.subspan(sig_len);
    std::span<const uint8_t> ctx, msg;
    if (!tail.empty()) {
      const size_t ctx_len = std::min<size_t>(tail[0], tail.size() - 1);
      ctx = tail.subspan(1, ctx_len);
      msg = tail.subspan(1 + ctx_len);
    }
    (void)dsa::verify(rest.first(pk_len), msg, ctx, after_pk.first(sig_len));
  } else {
    // Nobody holds the fixed key's signatures for these messages: nothing may verify.
    const std::array<uint8_t, 3> msg{'m', 's', 'g'};
    if (dsa::verify(fixed_pk, msg, {}, rest)) std::abort();
  }
  return 0;
}
