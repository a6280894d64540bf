// Extraction throughput to the host file system: 100,000 small files (sequential pass and
// parallel pass), the growth from 1,000 to 100,000 small files (1,000,000 on request) and one
// large file, from a committed file-backed tarnel reopened read-only.
// The large file is 1 GiB unless TARNEL_BENCH_EXTRACT_LARGE_MIB says otherwise.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/bench_files.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/tarnel/extraction_options.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;
namespace fs = std::filesystem;

constexpr size_t kSmallFiles = 100000;
constexpr size_t kDirectories = 100;
constexpr uint64_t kMax = ~uint64_t{0};
constexpr ExtractOptions kOptions{kMax, kMax, kMax, true, true, false};
constexpr std::array<uint8_t, 32> kKey{5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5,
                                       4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4};

TarnelPath path_of(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

page_api::SecureVec key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

const fs::path& work_dir() {
  static const bench::ScratchDir dir("tarnel-bench-extract");
  return dir.path();
}

// Creates, fills and commits a tarnel file, then reopens it read-only.
template <class Fill>
std::unique_ptr<Tarnel> make_tarnel(const std::string& name, Fill fill) {
  const std::string path = (work_dir() / name).string();
  {
    auto t = Tarnel::create_path_with_secret_key_and_options(path, key(),
                                                             TarnelId::new_random().value(), {});
    if (!t) std::abort();
    t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
    fill(*t);
    if (!t->commit()) std::abort();
  }
  auto opened = Tarnel::open_path_with_secret_key_options(path, key(), {});
  if (!opened) std::abort();
  return std::make_unique<Tarnel>(std::move(*opened));
}

// files small files in kDirectories directories; made once per count.
Tarnel& small_files(size_t files = kSmallFiles) {
  static std::map<size_t, std::unique_ptr<Tarnel>> made;
  auto& t = made[files];
  if (!t) {
    t = make_tarnel("small-" + std::to_string(files) + ".tnlx", [files](Tarnel& h) {
      for (size_t d = 0; d < kDirectories; ++d) {
        if (!h.create_dir(path_of("/d" + std::to_string(d)), false)) std::abort();
      }
      for (size_t i = 0; i < files; ++i) {
        const std::string p = "/d" + std::to_string(i % kDirectories) + "/f" + std::to_string(i);
        if (!h.add_file_with_permissions(
                path_of(p), bench::text_like_content(200 + (i * 37) % 1800, i), 0644, false)) {
          std::abort();
        }
      }
    });
  }
  return *t;
}

uint64_t large_file_bytes() {
  const char* mib = std::getenv("TARNEL_BENCH_EXTRACT_LARGE_MIB");
  return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

Tarnel& large_file() {
  static std::unique_ptr<Tarnel> t = make_tarnel("large.tnlx", [](Tarnel& h) {
    if (!h.add_file_with_permissions(
            path_of("/large"), bench::text_like_content(large_file_bytes(), 1), 0644, false)) {
      std::abort();
    }
  });
  return *t;
}

uint64_t total_size(const Tarnel& t) {
  uint64_t total = 0;
  for (const auto& [path, entry] : t.entries())
    total += entry.size;
  return total;
}

void run(benchmark::State& state, Tarnel& t, storage::WorkerPolicy policy, size_t files) {
  t.set_worker_policy(policy);
  const fs::path dest = work_dir() / "out";
  const uint64_t bytes = total_size(t);
  for (auto _ : state) {
    if (auto r = t.extract_to_directory(dest.string(), kOptions); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(files) * state.iterations());
}

void BM_ExtractSmallFilesSequential(benchmark::State& state) {
  run(state, small_files(), storage::WorkerPolicy::single(), kSmallFiles);
}
void BM_ExtractSmallFilesParallel(benchmark::State& state) {
  run(state, small_files(), storage::WorkerPolicy::with_threads(4), kSmallFiles);
}
void BM_ExtractLargeFile(benchmark::State& state) {
  run(state, large_file(), storage::WorkerPolicy::automatic(), 1);
}

// How extraction grows with the number of files: the whole path a user takes (a new
// destination, every file synced), on the workers the machine allows.
void BM_ExtractSmallFilesGrowth(benchmark::State& state) {
  const auto files = static_cast<size_t>(state.range(0));
  run(state, small_files(files), storage::WorkerPolicy::automatic(), files);
}

// Workers do the work: rates are per wall-clock second, not per second of the calling thread.
BENCHMARK(BM_ExtractSmallFilesSequential)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_ExtractSmallFilesParallel)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
// A million files when TARNEL_BENCH_EXTRACT_MILLION is set: minutes to build, and 4 GiB of disk.
BENCHMARK(BM_ExtractSmallFilesGrowth)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (std::getenv("TARNEL_BENCH_EXTRACT_MILLION") != nullptr) b->Arg(1000000);
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
// One file: the parallel pass needs 256 files, so both policies run the same pass.
BENCHMARK(BM_ExtractLargeFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
