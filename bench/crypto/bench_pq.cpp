// ML-KEM-768 and ML-DSA-65: key generation from a seed, encapsulation, decapsulation,
// signing and verification. bench/compare_pq runs this beside Python's cryptography.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "crypto/keccak.h"
#include "crypto/ml_dsa.h"
#include "crypto/ml_kem.h"

namespace {

using namespace tarnel::crypto;

// Times each step of the two post-quantum schemes apart from the others, and the Keccak
// permutation by itself. Key pairs come from fixed seeds in the constructors of two small structs,
// so a benchmark has its keys ready before its timed loop. Decapsulation and verification also
// prepare their ciphertext or signature beforehand, leaving only the named operation to be
// measured.
struct KemKeys {
  std::vector<uint8_t> ek = std::vector<uint8_t>(ml_kem768::kEncapsulationKeySize);
  std::vector<uint8_t> dk = std::vector<uint8_t>(ml_kem768::kDecapsulationKeySize);
  KemKeys() {
    const std::array<uint8_t, 32> d{1}, z{2};
    ml_kem768::keygen_internal(d, z, std::span<uint8_t, ml_kem768::kEncapsulationKeySize>(ek),
                               std::span<uint8_t, ml_kem768::kDecapsulationKeySize>(dk));
  }
};

// The vectors are sized by their initialisers before the constructor body runs. The fixed-extent
// spans rely on that: building one over a vector of another length is undefined behaviour.
struct DsaKeys {
  std::vector<uint8_t> pk = std::vector<uint8_t>(ml_dsa65::kPublicKeySize);
  std::vector<uint8_t> sk = std::vector<uint8_t>(ml_dsa65::kPrivateKeySize);
  DsaKeys() {
    const std::array<uint8_t, 32> xi{3};
    ml_dsa65::keygen_internal(xi, std::span<uint8_t, ml_dsa65::kPublicKeySize>(pk),
                              std::span<uint8_t, ml_dsa65::kPrivateKeySize>(sk));
  }
};

// Six letters followed by 58 zero bytes; all 64 are signed.
const std::array<uint8_t, 64> kMessage{'c', 'o', 'm', 'm', 'i', 't'};

void BM_MlKem768_KeyGen(benchmark::State& state) {
  std::array<uint8_t, 32> d{}, z{};
  KemKeys k;
  for (auto _ : state) {
    // Changes the seed so that consecutive rounds make different keys. The byte wraps, so the
    // seeds repeat after 256 rounds.
    ++d[0];
    ml_kem768::keygen_internal(d, z, std::span<uint8_t, ml_kem768::kEncapsulationKeySize>(k.ek),
                               std::span<uint8_t, ml_kem768::kDecapsulationKeySize>(k.dk));
    benchmark::DoNotOptimize(k.dk.data());
  }
}

void BM_MlKem768_Encaps(benchmark::State& state) {
  KemKeys k;
  std::array<uint8_t, ml_kem768::kCiphertextSize> ct{};
  std::array<uint8_t, 32> ss{};
  for (auto _ : state) {
    if (!ml_kem768::encaps(k.ek, ct, ss)) state.SkipWithError("encaps failed");
    benchmark::DoNotOptimize(ss.data());
  }
}

void BM_MlKem768_Decaps(benchmark::State& state) {
  KemKeys k;
  std::array<uint8_t, ml_kem768::kCiphertextSize> ct{};
  std::array<uint8_t, 32> ss{};
  // One ciphertext serves every round.
  if (!ml_kem768::encaps(k.ek, ct, ss)) state.SkipWithError("encaps failed");
  for (auto _ : state) {
    if (!ml_kem768::decaps(k.dk, ct, ss)) state.SkipWithError("decaps failed");
    benchmark::DoNotOptimize(ss.data());
  }
}

void BM_MlDsa65_KeyGen(benchmark::State& state) {
  std::array<uint8_t, 32> xi{};
  DsaKeys k;
  for (auto _ : state) {
    // Varies the seed as in the ML-KEM key generation, with the same cycle of 256.
    ++xi[0];
    ml_dsa65::keygen_internal(xi, std::span<uint8_t, ml_dsa65::kPublicKeySize>(k.pk),
                              std::span<uint8_t, ml_dsa65::kPrivateKeySize>(k.sk));
    benchmark::DoNotOptimize(k.sk.data());
  }
}

void BM_MlDsa65_Sign(benchmark::State& state) {
  DsaKeys k;
  std::array<uint8_t, ml_dsa65::kSignatureSize> sig{};
  for (auto _ : state) {
    // ML-DSA signing retries until a candidate passes its bounds, and hedging draws fresh
    // randomness, so single rounds differ in length and the mean is what counts. The empty
    // argument is the context.
    if (!ml_dsa65::sign_hedged(k.sk, kMessage, {}, sig)) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig.data());
  }
}

void BM_MlDsa65_Verify(benchmark::State& state) {
  DsaKeys k;
  std::array<uint8_t, ml_dsa65::kSignatureSize> sig{};
  // The deterministic variant gives the same signature in every run, so verification is timed on a
  // fixed input.
  if (!ml_dsa65::sign_deterministic(k.sk, kMessage, {}, sig)) state.SkipWithError("sign failed");
  for (auto _ : state) {
    if (!ml_dsa65::verify(k.pk, kMessage, {}, sig)) state.SkipWithError("verify failed");
  }
}

// The permutations under all of the above: one state, and four side by side.
void BM_Keccak_F1600(benchmark::State& state) {
  // Each round permutes the previous result, so no round can start before the last has finished.
  std::array<uint64_t, 25> s{1};
  for (auto _ : state) {
    keccak_f1600(s);
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_Keccak_F1600_X4(benchmark::State& state) {
  // One call advances four states, so divide its time by four to compare it with the single
  // permutation.
  KeccakStateX4 s{1};
  for (auto _ : state) {
    keccak_f1600_x4(s);
    benchmark::DoNotOptimize(s.data());
  }
}

BENCHMARK(BM_Keccak_F1600);
BENCHMARK(BM_Keccak_F1600_X4);
BENCHMARK(BM_MlKem768_KeyGen);
BENCHMARK(BM_MlKem768_Encaps);
BENCHMARK(BM_MlKem768_Decaps);
BENCHMARK(BM_MlDsa65_KeyGen);
BENCHMARK(BM_MlDsa65_Sign);
BENCHMARK(BM_MlDsa65_Verify);

}  // namespace

BENCHMARK_MAIN();
