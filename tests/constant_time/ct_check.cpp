// Runs key generation, encapsulation, decapsulation and signing with their secret inputs
// marked undefined for valgrind's memcheck: any branch or memory index that depends on a
// secret is then reported as a use of undefined data, and the run fails.

#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/ml_dsa.h"
#include "crypto/ml_kem.h"

namespace {

using namespace tarnel::crypto;

template <class T>
void secret(T& v) {
  VALGRIND_MAKE_MEM_UNDEFINED(v.data(), v.size());
}

template <class T>
void public_value(T& v) {
  VALGRIND_MAKE_MEM_DEFINED(v.data(), v.size());
}

int check_kem(uint8_t iteration) {
  std::array<uint8_t, 32> d{}, z{}, m{};
  d.fill(iteration);
  z.fill(static_cast<uint8_t>(iteration + 1));
  m.fill(static_cast<uint8_t>(iteration + 2));
  secret(d);
  secret(z);
  secret(m);
  std::vector<uint8_t> ek(ml_kem768::kEncapsulationKeySize), dk(ml_kem768::kDecapsulationKeySize);
  ml_kem768::keygen_internal(d, z, std::span<uint8_t, ml_kem768::kEncapsulationKeySize>(ek),
                             std::span<uint8_t, ml_kem768::kDecapsulationKeySize>(dk));
  std::array<uint8_t, ml_kem768::kCiphertextSize> ct{};
  std::array<uint8_t, 32> ss{}, ss2{}, ss3{};
  if (!ml_kem768::encaps_internal(ek, m, ct, ss)) return 1;
  public_value(ct);  // the ciphertext is sent in the clear
  if (!ml_kem768::decaps(dk, ct, ss2)) return 1;
  ct[5] ^= 1;  // a foreign ciphertext takes the implicit-rejection path
  if (!ml_kem768::decaps(dk, ct, ss3)) return 1;
  public_value(ss);
  public_value(ss2);
  public_value(ss3);
  return ss == ss2 && ss != ss3 ? 0 : 1;
}

int check_dsa(uint8_t iteration) {
  std::array<uint8_t, 32> xi{}, rnd{};
  xi.fill(static_cast<uint8_t>(iteration + 3));
  rnd.fill(static_cast<uint8_t>(iteration + 4));
  secret(xi);
  secret(rnd);
  std::vector<uint8_t> pk(ml_dsa65::kPublicKeySize), sk(ml_dsa65::kPrivateKeySize);
  ml_dsa65::keygen_internal(xi, std::span<uint8_t, ml_dsa65::kPublicKeySize>(pk),
                            std::span<uint8_t, ml_dsa65::kPrivateKeySize>(sk));
  const std::array<uint8_t, 6> msg{'c', 'o', 'm', 'm', 'i', 't'};
  std::array<uint8_t, ml_dsa65::kSignatureSize> sig{};
  if (!ml_dsa65::sign_deterministic(sk, msg, {}, sig)) return 1;
  public_value(sig);
  if (!ml_dsa65::verify(pk, msg, {}, sig)) return 1;
  if (!ml_dsa65::sign(sk, msg, {}, rnd, sig)) return 1;
  public_value(sig);
  return ml_dsa65::verify(pk, msg, {}, sig) ? 0 : 1;
}

}  // namespace

int main() {
  int failures = 0;
  for (uint8_t i = 0; i < 2; ++i) {
    failures += check_kem(i);
    failures += check_dsa(i);
  }
  std::printf("constant-time check: %s\n", failures == 0 ? "results correct" : "WRONG RESULTS");
  return failures == 0 ? 0 : 1;
}
