// Listing one directory of 100 entries, and a single stat, inside a namespace of 100,000
// entries: the cost should follow the directory, not the tarnel. And the whole recursive
// listing of an opened file of 1,000 to 1,000,000 entries.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "many_files.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;
using toc::TocEntryKind;

// 990 directories of 100 entries each and 10 top-level files: 100,000 entries.
constexpr size_t kDirectories = 990;
// The directories count as entries too: 990 directories, 990 * 100 = 99,000 entries inside them
// and 10 top-level files make 100,000.
constexpr size_t kEntriesPerDirectory = 100;
constexpr size_t kTopLevelFiles = 10;
constexpr std::array<uint8_t, 32> kKey{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                       7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

TarnelPath path_of(const char* text) {
  return TarnelPath::from_api(text, false).value();
}

// Each /dNNNN holds 90 files and 10 empty subdirectories, so a recursive listing of one yields
// the same 100 entries through the subtree walk.
Tarnel& handle() {
  // Built at the first call and then shared by the three benchmarks that call this before their
  // timed loops, so the setup stays out of the timing. They only read it; a benchmark that changed
  // it would alter the counts the others see.
  static Tarnel t = [] {
    Tarnel h = Tarnel::create_with_options(kKey, TarnelOptions{});
    char name[64];
    for (size_t d = 0; d < kDirectories; ++d) {
      std::snprintf(name, sizeof name, "/d%04zu", d);
      // Entries are put straight into the namespace, with no file content and no commit, since
      // listing and stat are all that is measured on this handle.
      h.put_entry(TocEntry{path_of(name),
                           {},
                           0,
                           0,
                           0,
                           0,
                           toc::kDefaultDirectoryMode,
                           false,
                           TocEntryKind::Directory});
      for (size_t i = 0; i < kEntriesPerDirectory; ++i) {
        // True for i = 9, 19, ..., 99: ten subdirectories s009 to s099, the other 90 being files
        // such as f042.
        const bool dir = i % 10 == 9;
        std::snprintf(name, sizeof name, "/d%04zu/%s%03zu", d, dir ? "s" : "f", i);
        h.put_entry(TocEntry{path_of(name),
                             {},
                             dir ? 0 : 1000 + i,
                             0,
                             0,
                             0,
                             dir ? toc::kDefaultDirectoryMode : toc::kDefaultFileMode,
                             false,
                             dir ? TocEntryKind::Directory : TocEntryKind::File});
      }
    }
    for (size_t i = 0; i < kTopLevelFiles; ++i) {
      std::snprintf(name, sizeof name, "/top%02zu", i);
      h.put_entry(TocEntry{
          path_of(name), {}, 10, 0, 0, 0, toc::kDefaultFileMode, false, TocEntryKind::File});
    }
    return h;
  }();
  return t;
}

void BM_ListDirectory(benchmark::State& state) {
  Tarnel& t = handle();
  ListOptions options(path_of("/d0500"));
  // Both modes must give the same 100 entries, so the two timings differ by the walk alone.
  options.recursive = state.range(0) != 0;
  for (auto _ : state) {
    auto entries = t.list(options).value().collect();
    benchmark::DoNotOptimize(entries.data());
    if (entries.size() != kEntriesPerDirectory) state.SkipWithError("wrong entry count");
  }
  // The rate is in entries listed, not in listings.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kEntriesPerDirectory));
}
BENCHMARK(BM_ListDirectory)->ArgName("recursive")->Arg(0)->Arg(1);

void BM_ListDirectoryWithGlob(benchmark::State& state) {
  Tarnel& t = handle();
  ListOptions options(path_of("/d0500"));
  // In /d0500 the names of the 90 files start with f and those of the 10 subdirectories with s.
  options.glob = "f*";
  for (auto _ : state) {
    auto entries = t.list(options).value().collect();
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(BM_ListDirectoryWithGlob);

void BM_Stat(benchmark::State& state) {
  Tarnel& t = handle();
  // The number must not end in 9: 42 % 10 is 2, so f042 exists as a file, while 49 would be s049.
  const TarnelPath path = path_of("/d0500/f042");
  for (auto _ : state) {
    auto entry = t.stat(path);
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_Stat);

void BM_ListManyFiles(benchmark::State& state) {
  const std::string& p = bench::ManyFiles::get().path(state.range(0));
  // Opened once before the loop, so that only the listing is timed.
  Tarnel t = bench::or_die(bench::open_many(p, false), "open");
  // The files plus one directory for each started group of 500: 1,000 files give 1000 + 1499 / 500
  // = 1,002 entries, 1,000,000 give 1,002,000.
  const size_t expected = static_cast<size_t>(state.range(0) + (state.range(0) + 499) / 500);
  for (auto _ : state) {
    // Made anew in each iteration because the call below moves from it.
    ListOptions options(TarnelPath::root());
    options.recursive = true;
    auto entries = t.list(std::move(options)).value().collect();
    benchmark::DoNotOptimize(entries.data());
    if (entries.size() != expected) state.SkipWithError("wrong entry count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(expected));
}
BENCHMARK(BM_ListManyFiles)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
