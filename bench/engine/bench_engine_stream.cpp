// Removing a directory of small files that share frames (the cost should grow linearly with the
// files removed), streaming every file's content in path and in storage order, and reading a
// 1 MiB range from the middle of a large file (only the chunks it overlaps are read).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tarnel_api/tarnel/streaming.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;

constexpr std::array<uint8_t, 32> kKey{6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                       6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
constexpr uint64_t kMiB = 1048576;

TarnelPath path_of(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// Bytes that compress about as well as ordinary documents: runs of text-like noise.
std::vector<uint8_t> content(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<uint8_t>('a' + (x % 26));
  }
  return v;
}

Tarnel open_image(const std::vector<uint8_t>& image) {
  return Tarnel::open_bytes_with_key_options(image, kKey, TarnelOptions{}).value();
}

// A committed image with /d holding n files of 1,000 bytes, four to a shared frame.
const std::vector<uint8_t>& directory_image(size_t n) {
  static std::map<size_t, std::vector<uint8_t>> images;
  auto& image = images[n];
  if (image.empty()) {
    Tarnel t = Tarnel::create_with_options(kKey, TarnelOptions{});
    (void)t.create_dir(path_of("/d"), false);
    char name[32];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(name, sizeof name, "/d/f%05zu", i);
      auto data = content(1000, i);
      if (!t.add_file_with_permissions(path_of(name), data, 0600, false)) std::abort();
    }
    if (!t.commit()) std::abort();
    image = t.try_to_bytes().value();
  }
  return image;
}

void BM_RemoveDirRecursiveSharedFrames(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto& image = directory_image(n);
  for (auto _ : state) {
    state.PauseTiming();
    Tarnel t = open_image(image);
    state.ResumeTiming();
    if (!t.remove_dir_recursive(path_of("/d"))) state.SkipWithError("removal failed");
    state.PauseTiming();
    benchmark::DoNotOptimize(t);
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(n);
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RemoveDirRecursiveSharedFrames)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// 2,000 small files of 4 KiB and four large files of 16 MiB: 72 MiB in all.
const std::vector<uint8_t>& stream_image() {
  static const std::vector<uint8_t> image = [] {
    Tarnel t = Tarnel::create_with_options(kKey, TarnelOptions{});
    char name[32];
    for (size_t i = 0; i < 2000; ++i) {
      std::snprintf(name, sizeof name, "/s/f%05zu", i);
      if (i == 0) (void)t.create_dir(path_of("/s"), false);
      if (!t.add_file_with_permissions(path_of(name), content(4096, i), 0600, false)) std::abort();
    }
    for (size_t i = 0; i < 4; ++i) {
      std::snprintf(name, sizeof name, "/big%zu", i);
      if (!t.add_file_with_permissions(path_of(name), content(16 * kMiB, 100 + i), 0600, false)) {
        std::abort();
      }
    }
    if (!t.commit()) std::abort();
    return t.try_to_bytes().value();
  }();
  return image;
}

void BM_StreamContent(benchmark::State& state) {
  const bool storage_order = state.range(0) != 0;
  Tarnel t = open_image(stream_image());
  std::array<uint8_t, 65536> buffer{};
  uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    auto r = t.stream_content(storage_order, [&](ContentStreamView& view) -> Status {
      for (;;) {
        auto n = files::read_next_chunk(view.reader, buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        bytes += *n;
      }
    });
    if (!r) state.SkipWithError("stream failed");
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetLabel(storage_order ? "storage order" : "path order");
}
BENCHMARK(BM_StreamContent)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The large file's size in MiB comes from TARNEL_BENCH_RANGE_MIB (default 1024).
uint64_t range_file_mib() {
  const char* v = std::getenv("TARNEL_BENCH_RANGE_MIB");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 1024;
}

void BM_ReadRangeInsideLargeFile(benchmark::State& state) {
  static const uint64_t size = range_file_mib() * kMiB;
  static Tarnel t = [] {
    Tarnel h = Tarnel::create_with_options(kKey, TarnelOptions{});
    if (!h.add_file_with_permissions(path_of("/large"), content(size, 7), 0600, false)) {
      std::abort();
    }
    if (!h.commit()) std::abort();
    return open_image(h.try_to_bytes().value());
  }();
  // An unaligned megabyte in the middle: it overlaps two 2 MiB chunks.
  const uint64_t offset = size / 2 - kMiB / 2 + 12345;
  for (auto _ : state) {
    auto r = t.read_file_range(path_of("/large"), offset, kMiB);
    if (!r || r->size() != kMiB) state.SkipWithError("range read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kMiB) * state.iterations());
  state.counters["file_mib"] = static_cast<double>(size / kMiB);
}
BENCHMARK(BM_ReadRangeInsideLargeFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
