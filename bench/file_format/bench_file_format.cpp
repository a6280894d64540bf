// Page and frame throughput on 2 MiB of file data, beside the primitives they are built on
// (SHA-256, ChaCha20-Poly1305, zstd level 1) measured in the same run.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/zstd_codec.h"
#include "tarnel_api/file_format/compression_frame.h"
#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "tarnel_api/file_format/segment_payload.h"

namespace {

using namespace tarnel::file_format;
constexpr size_t kDataSize = 2 << 20;

// Text-like data that compresses to about a third, like source files or logs.
const std::vector<uint8_t>& file_data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v;
    v.reserve(kDataSize);
    uint64_t x = 88172645463325252ull;
    while (v.size() < kDataSize) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::string line = "line " + std::to_string(x % 100000) +
                         " value=" + std::to_string(x >> 40) +
                         (x & 1 ? " status ok\n" : " status pending retry\n");
      v.insert(v.end(), line.begin(), line.end());
    }
    v.resize(kDataSize);
    return v;
  }();
  return data;
}

const std::vector<uint8_t> kContentKey(32, 0x42);

// A buffer starting at a cache-line boundary, so that the primitives run at their best.
struct AlignedBytes {
  explicit AlignedBytes(std::span<const uint8_t> data) : raw(data.size() + 63) {
    auto at = static_cast<size_t>(-reinterpret_cast<uintptr_t>(raw.data()) & 63);
    bytes = std::span<uint8_t>(raw.data() + at, data.size());
    std::memcpy(bytes.data(), data.data(), data.size());
  }
  std::vector<uint8_t> raw;
  std::span<uint8_t> bytes;
};

void BM_PageSealOpen(benchmark::State& state) {
  std::vector<PageObject> objects;
  objects.push_back(PageObject{PagePayload::plain(file_data()), 1, 4});
  uint64_t size = page_size_for_objects(objects);
  TarnelId id;
  std::vector<uint8_t> page;
  for (auto _ : state) {
    if (!encode_page_into(page, size, id, 4096, 1, kContentKey, objects))
      state.SkipWithError("seal");
    auto decoded = decode_page(page, id, kContentKey);
    if (!decoded) state.SkipWithError("open");
    benchmark::DoNotOptimize(decoded->objects.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataSize));
}
BENCHMARK(BM_PageSealOpen)->Unit(benchmark::kMicrosecond);

// The primitive work a page seal and open cannot do without: a fresh nonce, the seal, the
// header checksum written and checked, and the open, which decrypts into a buffer of its own
// because the page it reads is not its to change.
void BM_PrimitivesAead(benchmark::State& state) {
  AlignedBytes sealed(file_data());
  AlignedBytes opened(file_data());
  std::span<uint8_t> buf = sealed.bytes;
  std::span<uint8_t> plain = opened.bytes;
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 16> tag{};
  std::array<uint8_t, 64> header{};
  for (auto _ : state) {
    (void)tarnel::crypto::fill_random(nonce);
    // Sealing the last round's ciphertext costs what sealing plaintext does.
    (void)tarnel::crypto::aead_seal_in_place(key, nonce, {}, buf, tag);
    auto written = tarnel::crypto::sha256(header);
    auto checked = tarnel::crypto::sha256(header);
    (void)tarnel::crypto::aead_open(key, nonce, {}, buf, tag, plain);
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(checked);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataSize));
}
BENCHMARK(BM_PrimitivesAead)->Unit(benchmark::kMicrosecond);

void BM_FramePrepareDecode(benchmark::State& state) {
  const auto& data = file_data();
  for (auto _ : state) {
    auto frame = encode_compression_frame_with_level(data, 1);
    CompressionFrameManifest m;
    m.frame_id = 1;
    m.codec = frame.codec;
    m.plain_length = data.size();
    m.stored_length = frame.stored.size();
    m.checksum = tarnel::file_format::strong_checksum(frame.stored.span());
    m.slices.push_back(CompressionFrameSlice{*tarnel::model::TarnelPath::from_api("/f", false),
                                             0644, data.size(), 0, 0, data.size()});
    auto payload = encode_compression_frame_segment_payload(m, 0, frame.stored.span());
    auto view = decode_compression_frame_segment_payload_view(payload->span());
    if (!view || tarnel::file_format::strong_checksum(view->data) != view->checksum) {
      state.SkipWithError("checksum");
    }
    auto plain = decode_compression_frame(view->codec, view->data, view->plain_length);
    if (!plain) state.SkipWithError("decode");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataSize));
}
BENCHMARK(BM_FramePrepareDecode)->Unit(benchmark::kMicrosecond);

void BM_PrimitivesZstdSha(benchmark::State& state) {
  const auto& data = file_data();
  std::vector<uint8_t> stored(tarnel::crypto::zstd_compress_bound(data.size()));
  std::vector<uint8_t> plain(data.size());
  for (auto _ : state) {
    auto n = tarnel::crypto::zstd_compress_into(data, 1, stored);
    std::span<const uint8_t> s(stored.data(), *n);
    auto a = tarnel::crypto::sha256(s);
    auto b = tarnel::crypto::sha256(s);
    (void)tarnel::crypto::zstd_decompress_exact(s, plain);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataSize));
}
BENCHMARK(BM_PrimitivesZstdSha)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
