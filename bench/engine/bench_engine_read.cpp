// Reading file content back from a committed tarnel image: one 64 MiB file, with and without
// the decoded-frame cache and the page cache, and 10,000 small files packed into shared frames.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tarnel_api/tarnel/tarnel.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;
using storage::WorkloadProfile;

constexpr std::array<uint8_t, 32> kKey{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                       4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
constexpr size_t kLargeFileSize = 64u << 20;
constexpr size_t kSmallFiles = 10000;
constexpr size_t kSmallFileSize = 1000;

TarnelPath path_of(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// Content that compresses about 2:1, as text and binaries often do: runs of a counter mixed
// with noise.
std::vector<uint8_t> content(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = (i & 64) != 0 ? static_cast<uint8_t>(x) : static_cast<uint8_t>(i / 16);
  }
  return v;
}

std::vector<uint8_t> committed_image(bool large) {
  Tarnel t = Tarnel::create_with_options(kKey, TarnelOptions{});
  if (large) {
    auto data = content(kLargeFileSize, 1);
    if (!t.add_file_with_permissions(path_of("/large"), data, 0600, false)) std::abort();
  } else {
    char name[32];
    for (size_t i = 0; i < kSmallFiles; ++i) {
      std::snprintf(name, sizeof name, "/f%05zu", i);
      auto data = content(kSmallFileSize, static_cast<uint32_t>(i));
      if (!t.add_file_with_permissions(path_of(name), data, 0600, false)) std::abort();
    }
  }
  if (!t.commit()) std::abort();
  return t.try_to_bytes().value();
}

const std::vector<uint8_t>& image(bool large) {
  static const std::vector<uint8_t> large_image = committed_image(true);
  static const std::vector<uint8_t> small_image = committed_image(false);
  return large ? large_image : small_image;
}

Tarnel open_with(bool large, WorkloadProfile profile, bool page_cache) {
  TarnelOptions options;
  options.workload = profile;
  if (!page_cache) options.cache_mode = storage::CacheMode::Kind::Disabled;
  return Tarnel::open_bytes_with_key_options(image(large), kKey, options).value();
}

// Arguments: frame cache (0 off: interactive, 1 on: read-mostly), page cache (0 off, 1 on).
void BM_ReadLargeFile(benchmark::State& state) {
  const bool frame_cache = state.range(0) != 0;
  Tarnel t =
      open_with(true, frame_cache ? WorkloadProfile::ReadMostly : WorkloadProfile::Interactive,
                state.range(1) != 0);
  const TarnelPath path = path_of("/large");
  for (auto _ : state) {
    auto bytes = t.get_file(path);
    if (!bytes || bytes->size() != kLargeFileSize) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLargeFileSize));
}
BENCHMARK(BM_ReadLargeFile)
    ->ArgNames({"frame_cache", "page_cache"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// Every small file once per iteration, in path order, so that the files of one shared frame
// are read one after the other.
void BM_ReadSmallFiles(benchmark::State& state) {
  const auto profile =
      state.range(0) != 0 ? WorkloadProfile::ReadMostly : WorkloadProfile::Interactive;
  Tarnel t = open_with(false, profile, true);
  std::vector<TarnelPath> paths;
  for (const auto& [path, entry] : t.entries())
    paths.push_back(path);
  for (auto _ : state) {
    for (const auto& path : paths) {
      auto bytes = t.get_file(path);
      if (!bytes) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(bytes->data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(paths.size() * kSmallFileSize));
}
BENCHMARK(BM_ReadSmallFiles)->ArgName("read_mostly")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
