// Import throughput into an in-memory tarnel: one 64 MiB file written sequentially and with
// 2, 4 and 6 compression workers, 24 files of 3 MiB under bulk import (into a file), 10,000
// files of 4 KiB packed into shared frames, and the growth of a bulk import with the number of
// entries (1,000 to 1,000,000 small files in directories of 1,000), each run ending with its
// commit; that commit alone; and the adds alone of small files whose bytes the caller lends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/bench_files.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;

constexpr std::array<uint8_t, 32> kKey{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                       9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
constexpr size_t kLargeFile = 64u << 20;
constexpr size_t kSmallFiles = 10000;
constexpr size_t kSmallFile = 4096;

// Text-like content that compresses about as well as source code or logs do.
std::vector<uint8_t> sample_content(size_t n) {
  static const char* const kWords[] = {"tarnel ", "frame ",  "segment ",  "commit ",   "page ",
                                       "record ", "slice\n", "0x7EF000 ", "manifest ", "key "};
  std::mt19937 gen(42);
  std::vector<uint8_t> out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const char* w = kWords[gen() % 10];
    while (*w != 0)
      out.push_back(static_cast<uint8_t>(*w++));
    if (gen() % 7 == 0) out.push_back(static_cast<uint8_t>('0' + gen() % 10));
  }
  out.resize(n);
  return out;
}

TarnelOptions options_for(int64_t jobs, storage::WorkloadProfile profile) {
  TarnelOptions o;
  if (jobs <= 1) {
    o.worker_policy = storage::WorkerPolicy::Kind::Single;
  } else {
    o.worker_policy = storage::WorkerPolicy::Kind::Threads;
    o.worker_threads = static_cast<uint64_t>(jobs);
  }
  o.workload = profile;
  return o;
}

// A new tarnel file at file for a bulk import on six workers, with an owner key to sign it.
std::optional<Tarnel> new_bulk_import_file(const std::string& file) {
  auto created = Tarnel::create_path_with_secret_key_and_options(
      file, page_api::SecureVec::try_from_slice(kKey).value(), TarnelId::new_random().value(),
      options_for(6, storage::WorkloadProfile::BulkImport));
  if (!created) return std::nullopt;
  std::optional<Tarnel> t(std::move(*created));
  t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
  return t;
}

void BM_ImportLargeFile(benchmark::State& state) {
  static const std::vector<uint8_t> data = sample_content(kLargeFile);
  const TarnelPath path = TarnelPath::from_api("/large.bin", false).value();
  for (auto _ : state) {
    state.PauseTiming();
    Tarnel t =
        Tarnel::create_with_options(kKey, options_for(state.range(0), TarnelOptions{}.workload));
    state.ResumeTiming();
    if (!t.add_file_with_permissions(path, data, 0600, false) || !t.commit()) {
      state.SkipWithError("import failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLargeFile));
}
BENCHMARK(BM_ImportLargeFile)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Files of a few MiB under bulk import into a tarnel file, each framed at once by 6 workers:
// what an add costs besides the compression itself (the workers and their contexts, the
// frames' buffers, the pages sealed and written) shows here more than in one large file.
void BM_ImportFewMebibyteFiles(benchmark::State& state) {
  constexpr size_t kFiles = 24;
  constexpr size_t kFileBytes = size_t{3} << 20;
  static const std::vector<uint8_t> data = sample_content(kFileBytes + kFiles * 4096);
  static const bench::ScratchDir dir("tarnel-bench-import-few");
  const std::string file = (dir.path() / "few.tnlx").string();
  std::vector<TarnelPath> paths;
  char name[32];
  for (size_t i = 0; i < kFiles; ++i) {
    std::snprintf(name, sizeof name, "/m%02zu.bin", i);
    paths.push_back(TarnelPath::from_api(name, false).value());
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    std::optional<Tarnel> t = new_bulk_import_file(file);
    if (!t) {
      state.SkipWithError("create failed");
      return;
    }
    state.ResumeTiming();
    for (size_t i = 0; i < kFiles; ++i) {
      std::span<const uint8_t> content(data.data() + i * 4096, kFileBytes);
      if (!t->add_file_with_permissions(paths[i], content, 0600, false)) {
        state.SkipWithError("add failed");
        return;
      }
    }
    if (!t->commit()) {
      state.SkipWithError("commit failed");
      return;
    }
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileBytes));
}
BENCHMARK(BM_ImportFewMebibyteFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportSmallFiles(benchmark::State& state) {
  static const std::vector<uint8_t> data = sample_content(kSmallFiles * kSmallFile);
  const auto profile = state.range(0) != 0 ? storage::WorkloadProfile::BulkImport
                                           : storage::WorkloadProfile::Interactive;
  std::vector<TarnelPath> paths;
  char name[32];
  for (size_t i = 0; i < kSmallFiles; ++i) {
    std::snprintf(name, sizeof name, "/f%05zu.txt", i);
    paths.push_back(TarnelPath::from_api(name, false).value());
  }
  for (auto _ : state) {
    state.PauseTiming();
    Tarnel t = Tarnel::create_with_options(kKey, options_for(6, profile));
    state.ResumeTiming();
    for (size_t i = 0; i < kSmallFiles; ++i) {
      std::span<const uint8_t> content(data.data() + i * kSmallFile, kSmallFile);
      if (!t.add_file_with_permissions(paths[i], content, 0600, false)) {
        state.SkipWithError("add failed");
        return;
      }
    }
    if (!t.commit()) {
      state.SkipWithError("commit failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSmallFiles * kSmallFile));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSmallFiles));
}
// 0: the interactive profile (4 KiB batches), 1: bulk import (2 MiB batches).
BENCHMARK(BM_ImportSmallFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The paths of count files, per_directory to a directory, and of their directories.
struct ManyPaths {
  std::vector<TarnelPath> dirs;
  std::vector<TarnelPath> files;
};
ManyPaths many_paths(size_t count, size_t per_directory) {
  ManyPaths out;
  out.files.reserve(count);
  char name[64];
  for (size_t i = 0; i < count; ++i) {
    if (i % per_directory == 0) {
      std::snprintf(name, sizeof name, "/d%04zu", i / per_directory);
      out.dirs.push_back(TarnelPath::from_api(name, false).value());
    }
    std::snprintf(name, sizeof name, "/d%04zu/file-%06zu.txt", i / per_directory, i);
    out.files.push_back(TarnelPath::from_api(name, false).value());
  }
  return out;
}

// Files of a few hundred bytes, as a source tree's many small files are; the serial per-file
// work (namespace, pending files, the contents tree at the commit) is what grows here.
void BM_ImportEntries(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  constexpr size_t kPerDirectory = 1000;
  constexpr size_t kEntryBytes = 300;
  static const std::vector<uint8_t> data = sample_content(64 * 1024);
  const auto [dirs, paths] = many_paths(count, kPerDirectory);
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Tarnel> t(
        Tarnel::create_with_options(kKey, options_for(6, storage::WorkloadProfile::BulkImport)));
    state.ResumeTiming();
    for (size_t i = 0; i < count; ++i) {
      if (i % kPerDirectory == 0 && !t->create_dir(dirs[i / kPerDirectory], false)) {
        state.SkipWithError("mkdir failed");
        return;
      }
      const size_t at = (i * 977) % (data.size() - kEntryBytes);
      std::span<const uint8_t> content(data.data() + at, kEntryBytes);
      if (!t->add_file_with_permissions(paths[i], content, 0600, false)) {
        state.SkipWithError("add failed");
        return;
      }
    }
    if (!t->commit()) {
      state.SkipWithError("commit failed");
      return;
    }
    t.reset();  // the handle's teardown is part of an import's cost
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_ImportEntries)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The commit that ends a bulk import of small files, alone: the last frames compressed and
// written, the contents tree of every entry, the commit records and the handle's teardown.
void BM_CommitBulkImport(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  constexpr size_t kPerDirectory = 1000;
  constexpr size_t kEntryBytes = 9000;  // about the source tree's mean file size
  static const std::vector<uint8_t> data = sample_content(256 * 1024);
  const auto [dirs, paths] = many_paths(count, kPerDirectory);
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Tarnel> t(
        Tarnel::create_with_options(kKey, options_for(6, storage::WorkloadProfile::BulkImport)));
    for (size_t i = 0; i < count; ++i) {
      if (i % kPerDirectory == 0 && !t->create_dir(dirs[i / kPerDirectory], false)) {
        state.SkipWithError("mkdir failed");
        return;
      }
      const size_t at = (i * 977) % (data.size() - kEntryBytes);
      std::span<const uint8_t> content(data.data() + at, kEntryBytes);
      if (!t->add_file_with_permissions(paths[i], content, 0600, false)) {
        state.SkipWithError("add failed");
        return;
      }
    }
    state.ResumeTiming();
    if (!t->commit()) {
      state.SkipWithError("commit failed");
      return;
    }
    t.reset();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_CommitBulkImport)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The importing thread's own work for small files whose bytes it lends, as a host that reads
// each file into one reused buffer does: the adds alone (their copies, the namespace, the
// flushes started and the frames written to a tarnel file), the commit outside the timing.
// Arg 0: sizes like a source tree's (about 10 KiB on average, 10,000 files); arg 1: 64 KiB to
// 1 MiB (200 files). CPU is the importing thread's time.
void BM_AddLentSmallFiles(benchmark::State& state) {
  const bool medium = state.range(0) != 0;
  const size_t count = medium ? 200 : 10000;
  std::mt19937 gen(7);
  std::vector<size_t> sizes(count);
  for (auto& n : sizes) {
    if (medium) {
      n = std::uniform_int_distribution<size_t>(64 << 10, 1 << 20)(gen);
    } else {
      const double drawn = std::lognormal_distribution<double>(8.7, 1.0)(gen);
      n = std::clamp<size_t>(static_cast<size_t>(drawn), 64, 256 << 10);
    }
  }
  static const std::vector<uint8_t> data = sample_content(2u << 20);
  static const bench::ScratchDir dir("tarnel-bench-import");
  const std::string file = (dir.path() / "lent.tnlx").string();
  const auto [dirs, paths] = many_paths(count, 100);
  std::vector<uint8_t> buffer(1 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    std::optional<Tarnel> t = new_bulk_import_file(file);
    if (!t) {
      state.SkipWithError("create failed");
      return;
    }
    state.ResumeTiming();
    for (size_t i = 0; i < count; ++i) {
      if (i % 100 == 0 && !t->create_dir(dirs[i / 100], false)) {
        state.SkipWithError("mkdir failed");
        return;
      }
      const size_t at = (i * 7919) % (data.size() - sizes[i]);
      std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), sizes[i], buffer.begin());
      if (!t->add_file_with_permissions(paths[i], std::span(buffer).first(sizes[i]), 0600, false)) {
        state.SkipWithError("add failed");
        return;
      }
      bytes += static_cast<int64_t>(sizes[i]);
    }
    state.PauseTiming();
    if (!t->commit()) {
      state.SkipWithError("commit failed");
      return;
    }
    t.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_AddLentSmallFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
