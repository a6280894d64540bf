// Opening a 100,000-entry image, and committing a change to one entry in namespaces of
// 1,000 to 100,000 entries: a one-entry commit should write bytes that grow with the tree's
// depth, not with the number of entries.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commit_rounds.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;

constexpr std::array<uint8_t, 32> kKey{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                       9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
constexpr size_t kEntriesPerGroup = 100;

TarnelPath path_of(const char* text) {
  return TarnelPath::from_api(text, false).value();
}

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

// The committed image of a tarnel of `entries` directories: groups of 100 below top-level ones.
const std::vector<uint8_t>& image_of(size_t entries) {
  static std::map<size_t, std::vector<uint8_t>> images;
  auto found = images.find(entries);
  if (found != images.end()) return found->second;
  Tarnel t = Tarnel::create_with_options(kKey, TarnelOptions{});
  char name[64];
  size_t made = 0;
  for (size_t g = 0; made < entries; ++g) {
    std::snprintf(name, sizeof name, "/group-%05zu", g);
    (void)t.create_dir(path_of(name), false);
    ++made;
    for (size_t i = 0; i + 1 < kEntriesPerGroup && made < entries; ++i, ++made) {
      std::snprintf(name, sizeof name, "/group-%05zu/directory-%05zu", g, i);
      (void)t.create_dir(path_of(name), false);
    }
  }
  if (!t.commit()) std::abort();
  return images.emplace(entries, t.try_to_bytes().value()).first->second;
}

// Resident set size from /proc/self/statm, 0 when it cannot be read.
uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return uint64_t{resident} * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void BM_OpenImage(benchmark::State& state) {
  const auto& image = image_of(static_cast<size_t>(state.range(0)));
  uint64_t rss_growth = 0;
  size_t opened_entries = 0;
  {
    std::vector<uint8_t> copy = image;
    uint64_t before = resident_bytes();
    auto t = Tarnel::open_storage_with_secret_key(
        StorageBackend(storage::MemoryStore(std::move(copy))), secret_key(), {});
    if (!t) std::abort();
    uint64_t after = resident_bytes();
    opened_entries = t->entries().size();
    rss_growth = after > before ? after - before : 0;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> copy = image;
    state.ResumeTiming();
    auto t = Tarnel::open_storage_with_secret_key(
        StorageBackend(storage::MemoryStore(std::move(copy))), secret_key(), {});
    if (!t) std::abort();
    benchmark::DoNotOptimize(t->entries().size());
  }
  state.counters["entries"] = static_cast<double>(opened_entries);
  state.counters["image_bytes"] = static_cast<double>(image.size());
  // The growth of the first open includes the image copy it opens.
  state.counters["rss_growth_bytes"] = static_cast<double>(rss_growth);
}
BENCHMARK(BM_OpenImage)->Arg(100000)->Unit(benchmark::kMillisecond);

using tarnel::bench::CountingStore;

void BM_CommitOneEntry(benchmark::State& state) {
  const auto entries = static_cast<size_t>(state.range(0));
  auto store = std::make_shared<CountingStore>(image_of(entries));
  auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
  if (!t) std::abort();
  t->install_owner_signing_key(OwnerSigningKeyPair::generate().value());
  // An entry in the middle of the namespace, so the change lands in an inner leaf.
  char name[64];
  std::snprintf(name, sizeof name, "/group-%05zu/directory-%05zu", entries / kEntriesPerGroup / 2,
                size_t{42});
  const TarnelPath target = path_of(name);
  const uint64_t len_before = t->storage_len().value();
  const uint64_t pages_before = store->pages;
  uint32_t mode = 0700;
  for (auto _ : state) {
    mode = mode == 0700 ? 0750 : 0700;
    if (!t->set_permissions(target, mode)) std::abort();
    if (!t->commit()) std::abort();
  }
  const auto commits = static_cast<double>(state.iterations());
  state.counters["appended_bytes"] =
      static_cast<double>(t->storage_len().value() - len_before) / commits;
  state.counters["pages_written"] = static_cast<double>(store->pages - pages_before) / commits;
}
BENCHMARK(BM_CommitOneEntry)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
