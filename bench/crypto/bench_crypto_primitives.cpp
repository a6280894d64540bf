// Throughput of the hot primitives beside memcpy of the same size, the physical limit every
// later figure is held against, and beside libsodium's versions of the same algorithms, so
// that the choice of libcrypto stays measured.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "crypto/aead.h"
#include "crypto/argon2.h"
#include "crypto/sha256.h"
#include "crypto/zstd_codec.h"

namespace tarnel::crypto {
namespace {

// Times hashing, authenticated encryption, compression and password derivation over buffers held
// in memory, with a plain copy as the yardstick. Inputs come from two deterministic generators,
// one noisy and one compressible, and are made before the timed loop. Most benchmarks take the
// buffer size as their first argument and report bytes per second from it; the password derivation
// uses that argument as the salt length and reports time alone. Failures are reported through the
// benchmark state.
constexpr int64_t k64KiB = 64 << 10, k2MiB = 2 << 20;

// A xorshift generator with a fixed start, so every run sees the same bytes. The start must not be
// zero, since shifts and xors would then yield zeros for ever.
std::vector<uint8_t> random_like(size_t n) {
  std::vector<uint8_t> v(n);
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// Compresses about 3:1 at level 1, like structured page contents.
std::vector<uint8_t> text_like(size_t n) {
  // About one byte in eight is noise and the others repeat the phrase by position. The -1 leaves
  // the terminating NUL out of the cycle.
  static constexpr char kWords[] = "path/to/file name size 4096 mode 0644 owner tarnel ";
  auto noise = random_like(n);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = noise[i] % 8 == 0 ? noise[i] : static_cast<uint8_t>(kWords[i % (sizeof kWords - 1)]);
  return v;
}

size_t size_of(const benchmark::State& state) {
  return static_cast<size_t>(state.range(0));
}

// Call it after the loop, when the iteration count is final: 1,000 rounds of 64 KiB give
// 65,536,000 bytes.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  auto src = random_like(size_of(state));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // Nothing reads dst, so without these two barriers the compiler could drop the copy and time
    // an empty loop.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

void BM_Sha256_Libcrypto(benchmark::State& state) {
  auto data = random_like(size_of(state));
  for (auto _ : state)
    benchmark::DoNotOptimize(sha256(data));
  set_bytes(state);
}

void BM_Sha256_Libsodium(benchmark::State& state) {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  auto data = random_like(size_of(state));
  std::array<uint8_t, crypto_hash_sha256_BYTES> out{};
  for (auto _ : state) {
    crypto_hash_sha256(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}

// Both libraries get the same key, nonce and associated data, which keeps their figures
// comparable. Bytes not listed are zero.
const std::array<uint8_t, kAeadKeySize> kKey = {1, 2, 3};
const std::array<uint8_t, kAeadNonceSize> kNonce = {4, 5, 6};
const std::array<uint8_t, 48> kAad = {7};

void BM_AeadSeal_Libcrypto(benchmark::State& state) {
  auto data = random_like(size_of(state));
  std::array<uint8_t, kAeadTagSize> tag{};
  for (auto _ : state) {
    // The buffer is sealed in place and never refilled, so each round encrypts the output of the
    // one before; the length stays the same.
    if (!aead_seal_in_place(kKey, kNonce, kAad, data, tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state);
}

void BM_AeadOpen_Libcrypto(benchmark::State& state) {
  auto data = random_like(size_of(state));
  std::array<uint8_t, kAeadTagSize> tag{};
  for (auto _ : state) {
    // Each open needs a fresh valid tag; the seal is timed apart and excluded here.
    state.PauseTiming();
    (void)aead_seal_in_place(kKey, kNonce, kAad, data, tag);
    state.ResumeTiming();
    // A successful open puts the plaintext back into data, so the next round's seal starts from
    // the same bytes.
    if (!aead_open_in_place(kKey, kNonce, kAad, data, tag)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(data.data());
  }
  set_bytes(state);
}

void BM_AeadSeal_Libsodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  auto data = random_like(size_of(state));
  std::array<uint8_t, kAeadTagSize> tag{};
  unsigned long long tag_len = 0;
  for (auto _ : state) {
    // Input and output are the same buffer, as in the libcrypto benchmark, so no copy is timed.
    // With key and nonce unchanged the keystream repeats, and data alternates between plaintext
    // and ciphertext.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        data.data(), tag.data(), &tag_len, data.data(), data.size(), kAad.data(), kAad.size(),
        nullptr, kNonce.data(), kKey.data());
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state);
}

void BM_AeadOpen_Libsodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  auto data = random_like(size_of(state));
  std::array<uint8_t, kAeadTagSize> tag{};
  unsigned long long tag_len = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Opening in place consumes the ciphertext, so it is made again each round while the clock is
    // stopped.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        data.data(), tag.data(), &tag_len, data.data(), data.size(), kAad.data(), kAad.size(),
        nullptr, kNonce.data(), kKey.data());
    state.ResumeTiming();
    // Returns 0 only if the tag matches. The null argument is a secret nonce that this
    // construction does not use.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            data.data(), nullptr, data.data(), data.size(), tag.data(), kAad.data(), kAad.size(),
            kNonce.data(), kKey.data()) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(data.data());
  }
  set_bytes(state);
}

// Argument pairs: (size, libzstd level).
void BM_ZstdCompress(benchmark::State& state) {
  auto data = text_like(size_of(state));
  const int level = static_cast<int>(state.range(1));
  // Sized for the worst case and allocated once, so neither a lack of room nor the allocation
  // enters the timing.
  std::vector<uint8_t> out(zstd_compress_bound(data.size()));
  size_t stored = 0;
  for (auto _ : state) {
    auto n = zstd_compress_into(data, level, out);
    if (!n) state.SkipWithError("compression failed");
    // A failed round leaves 0 here, which the ratio below turns into 0 instead of dividing by it.
    // For 65,536 bytes stored in 16,384 the ratio is 4.
    stored = n.value_or(0);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ratio"] =
      stored ? static_cast<double>(data.size()) / static_cast<double>(stored) : 0;
  set_bytes(state);
}

void BM_ZstdDecompress(benchmark::State& state) {
  auto data = text_like(size_of(state));
  std::vector<uint8_t> frame;
  // The level only shapes the frame, which is made once before the loop; the timed work is
  // decompression alone.
  if (!zstd_compress(data, static_cast<int>(state.range(1)), frame))
    state.SkipWithError("compression failed");
  // Has the original length, since the exact decompression is given this buffer as its whole
  // output.
  std::vector<uint8_t> out(data.size());
  for (auto _ : state) {
    if (!zstd_decompress_exact(frame, out)) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

// One password derivation at the system's parameters (64 MiB, 3 passes, 1 lane): the filling
// the system uses, then libsodium's (16-byte salt) and libargon2's (17-byte salt, which
// libsodium refuses) through the library route.
template <bool kOurs>
void BM_Argon2id(benchmark::State& state) {
  const std::vector<uint8_t> password = {'p', 'w'};
  // The benchmark argument is the salt length, which decides whether libsodium can serve the
  // library route.
  const std::vector<uint8_t> salt(static_cast<size_t>(state.range(0)), 0x5a);
  std::array<uint8_t, kArgon2OutputSize> out{};
  for (auto _ : state) {
    // Both calls are compiled in either instantiation, so they must return compatible types; the
    // constant picks the one that runs.
    auto r = kOurs ? argon2id(password, salt, out)
                   : argon2_detail::argon2id_library(password, salt, out);
    if (!r) state.SkipWithError("argon2id failed");
    benchmark::DoNotOptimize(out.data());
  }
}

// Wall-clock time is used, so work done on other threads would still show in the figure.
BENCHMARK(BM_Argon2id<true>)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Argon2id<false>)->Arg(16)->Arg(17)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(k64KiB)->Arg(k2MiB);
BENCHMARK(BM_Sha256_Libcrypto)->Arg(k64KiB)->Arg(k2MiB);
BENCHMARK(BM_Sha256_Libsodium)->Arg(k64KiB)->Arg(k2MiB);
BENCHMARK(BM_AeadSeal_Libcrypto)->Arg(k64KiB)->Arg(k2MiB);
BENCHMARK(BM_AeadSeal_Libsodium)->Arg(k64KiB)->Arg(k2MiB);
BENCHMARK(BM_AeadOpen_Libcrypto)->Arg(k64KiB)->Arg(k2MiB);
BENCHMARK(BM_AeadOpen_Libsodium)->Arg(k64KiB)->Arg(k2MiB);
// The product gives four runs: each of the two sizes at level 1 and at level 3.
BENCHMARK(BM_ZstdCompress)->ArgsProduct({{k64KiB, k2MiB}, {1, 3}});
BENCHMARK(BM_ZstdDecompress)->ArgsProduct({{k64KiB, k2MiB}, {1, 3}});

}  // namespace
}  // namespace tarnel::crypto

BENCHMARK_MAIN();
