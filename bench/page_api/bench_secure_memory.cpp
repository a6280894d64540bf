#include <benchmark/benchmark.h>

#include <vector>

#include "page_api/secure_vec.h"

namespace tarnel::page_api {
namespace {

// Allocation and free churn of one size class: each iteration creates and destroys one vector.
void BM_AllocFreeChurn(benchmark::State& state) {
  const std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    auto v = SecureVec::try_from_slice(bytes);
    if (!v) {
      state.SkipWithError("secure allocation failed");
      break;
    }
    benchmark::DoNotOptimize(v->len());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AllocFreeChurn)->Arg(32)->Arg(64)->Arg(128)->Arg(512)->Arg(4096)->Arg(16384);
BENCHMARK(BM_AllocFreeChurn)->Arg(32)->Arg(4096)->Threads(4);

// Entering and leaving a read access with one slice of a small secret.
void BM_ReadAccess(benchmark::State& state) {
  auto v = SecureVec::try_from_slice(std::vector<uint8_t>(32, 1));
  if (!v) {
    state.SkipWithError("secure allocation failed");
    return;
  }
  for (auto _ : state) {
    auto first = v->with_bytes([](std::span<const uint8_t> s) { return s[0]; });
    benchmark::DoNotOptimize(first);
  }
}
BENCHMARK(BM_ReadAccess);
BENCHMARK(BM_ReadAccess)->Threads(4);

// Entering and leaving a read access that reads nothing (the lock and bookkeeping alone).
void BM_EmptyReadAccess(benchmark::State& state) {
  for (auto _ : state) {
    int r = read_access([](SecureReadAccess&) { return 1; });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EmptyReadAccess);
BENCHMARK(BM_EmptyReadAccess)->Threads(4);

// Building a buffer field by field, as key records and leaves are built.
void BM_AppendGrowth(benchmark::State& state) {
  const std::vector<uint8_t> field(48, 7);
  for (auto _ : state) {
    SecureVec v;
    for (int i = 0; i < state.range(0); ++i) {
      if (!v.try_extend_from_slice(field)) {
        state.SkipWithError("secure append failed");
        return;
      }
    }
    benchmark::DoNotOptimize(v.len());
  }
}
BENCHMARK(BM_AppendGrowth)->Arg(8)->Arg(128);

}  // namespace
}  // namespace tarnel::page_api

BENCHMARK_MAIN();
