// What a change costs: the bytes a commit writes and how far the file grows, for a one-file
// change in tarnels of 100 to 100,000 small files, for replacing a 2.5 MB file beside 10,000
// small files, and for re-adding every file of a tree in one commit (twice: the second round
// reuses what the first freed). A change should cost what it changes, not what the tarnel
// holds.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../support/bench_files.h"
#include "commit_rounds.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;
using storage::WorkloadProfile;

constexpr std::array<uint8_t, 32> kKey{7, 7, 1, 7, 7, 1, 7, 7, 1, 7, 7, 1, 7, 7, 1, 7,
                                       7, 1, 7, 7, 1, 7, 7, 1, 7, 7, 1, 7, 7, 1, 7, 7};
constexpr size_t kLargeFile = 2500000;

TarnelPath path_of(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

std::string name_of(size_t i) {
  char name[48];
  std::snprintf(name, sizeof name, "/tree/d%03zu/f%06zu", i / 1000, i);
  return name;
}

// A committed image of `files` text-like files of `size` bytes, added as the command adds a
// tree (bulk import), with a 2.5 MB file beside them when `large` is set.
const std::vector<uint8_t>& image_of(size_t files, size_t size, bool large) {
  static std::map<std::tuple<size_t, size_t, bool>, std::vector<uint8_t>> images;
  const auto key = std::make_tuple(files, size, large);
  if (auto found = images.find(key); found != images.end()) return found->second;
  TarnelOptions options;
  options.workload = WorkloadProfile::BulkImport;
  Tarnel t = Tarnel::create_with_options(kKey, options);
  for (size_t i = 0; i < files; ++i) {
    const TarnelPath path = path_of(name_of(i));
    if (!t.create_parent_dirs_for(path)) std::abort();
    if (!t.add_file_with_permissions(path, bench::text_like_content(size, i), 0600, false)) {
      std::abort();
    }
  }
  if (large && !t.add_file_with_permissions(path_of("/large"),
                                            bench::text_like_content(kLargeFile, 1), 0600, false)) {
    std::abort();
  }
  if (!t.commit()) std::abort();
  return images.emplace(key, t.try_to_bytes().value()).first->second;
}

struct Opened {
  std::shared_ptr<bench::CountingStore> store;
  Tarnel t;
};

Opened open_counted(const std::vector<uint8_t>& image, WorkloadProfile profile) {
  auto store = std::make_shared<bench::CountingStore>(image);
  auto key = page_api::SecureVec::try_from_slice(kKey);
  if (!key) std::abort();
  auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), std::move(*key), {});
  if (!t) std::abort();
  t->install_owner_signing_key(OwnerSigningKeyPair::generate().value());
  t->set_workload_profile(profile);
  return Opened{store, std::move(*t)};
}

// One small file replaced per commit, in tarnels of 100 to 100,000 files of 1 KB.
void BM_OneSmallFileChange(benchmark::State& state) {
  const auto files = static_cast<size_t>(state.range(0));
  const auto& image = image_of(files, 1024, false);
  bench::commit_rounds(state, image, kKey, [files](Tarnel& t, uint32_t round) {
    const size_t i = (static_cast<size_t>(round) * 7919) % files;
    if (!t.add_file_with_permissions(path_of(name_of(i)),
                                     bench::text_like_content(1024, 1000000 + round), 0600, true)) {
      std::abort();
    }
  });
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_OneSmallFileChange)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// The 2.5 MB file beside 10,000 small files replaced (range(1) bytes each); the commit after it
// repacks small files only as far as that gains and its bound allow.
void BM_ReplaceLargeFile(benchmark::State& state) {
  const auto files = static_cast<size_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  const auto& image = image_of(files, size, true);
  bench::commit_rounds(state, image, kKey, [](Tarnel& t, uint32_t round) {
    if (!t.add_file_with_permissions(path_of("/large"),
                                     bench::text_like_content(kLargeFile, 2 + round), 0600, true)) {
      std::abort();
    }
  });
  state.counters["file_bytes"] = static_cast<double>(kLargeFile);
}
BENCHMARK(BM_ReplaceLargeFile)
    ->Args({10000, 1000})
    ->Args({10000, 10000})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Every file of a tree added again in one commit, under bulk import as the command does; each
// iteration is one more round over the same handle, so the later ones show the reuse of what
// the earlier ones freed. The content replaced is the tree's content.
void BM_ReaddEveryFile(benchmark::State& state) {
  const auto files = static_cast<size_t>(state.range(0));
  const size_t size = 4096;
  Opened o = open_counted(image_of(files, size, false), WorkloadProfile::BulkImport);
  uint64_t round = 0;
  uint64_t first_growth = 0;
  uint64_t last_growth = 0;
  uint64_t written = 0;
  for (auto _ : state) {
    const uint64_t len = o.t.storage_len().value();
    const uint64_t before = o.store->bytes_written;
    ++round;
    for (size_t i = 0; i < files; ++i) {
      if (!o.t.add_file_with_permissions(path_of(name_of(i)), bench::text_like_content(size, i),
                                         0600, true)) {
        std::abort();
      }
    }
    if (!o.t.commit()) std::abort();
    const uint64_t grown = o.t.storage_len().value() - len;
    if (round == 1) first_growth = grown;
    last_growth = grown;
    written += o.store->bytes_written - before;
  }
  state.counters["content_bytes"] = static_cast<double>(files * size);
  state.counters["first_growth"] = static_cast<double>(first_growth);
  state.counters["last_growth"] = static_cast<double>(last_growth);
  state.counters["written_bytes"] =
      static_cast<double>(written) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReaddEveryFile)->Arg(500)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
