// Compacting a tarnel file of about 1 GiB (large files plus 1,000 small ones): throughput over
// the live content, and the peak memory of the process that compacts. Each compaction runs in
// a child process of its own, so that its ru_maxrss is its own and not the set-up's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;
namespace fs = std::filesystem;

constexpr std::array<uint8_t, 32> kKey{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                       7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kLargeFileSize = 16 * kMiB;
constexpr uint64_t kSmallFiles = 1000;
constexpr uint64_t kSmallFileSize = 8 * 1024;

TarnelPath path_of(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

// Bytes that compress to about half: random words with runs between them.
void fill(std::vector<uint8_t>& out, uint64_t seed) {
  // Adding 1 keeps the state nonzero for seed 0. Each seed gives its own stream, so files filled
  // with different seeds differ.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < out.size(); ++i) {
    // The generator steps once per 16-byte block. Bytes 0 to 7 of the block spell out x from its
    // low byte up, and bytes 8 to 15 all repeat the low byte of the block number: offsets 24 to 31
    // all hold 1.
    if (i % 16 == 0) x = x * 6364136223846793005ull + 1442695040888963407ull;
    out[i] = (i % 16) < 8 ? static_cast<uint8_t>(x >> (8 * (i % 8))) : static_cast<uint8_t>(i >> 4);
  }
}

std::string bench_path(uint64_t total) {
  const char* dir = std::getenv("TMPDIR");
  // The process id is the parent's, since the path is built before any fork, so the building and
  // the compacting child get the same file. A total of 256 MiB ends the name in "-256.tnlx".
  return std::string(dir != nullptr ? dir : "/tmp") + "/tarnel-bench-compact-" +
         std::to_string(::getpid()) + "-" + std::to_string(total / kMiB) + ".tnlx";
}

// Runs work in a child process; returns its exit status and fills its resource use.
int in_child(void (*work)(const std::string&, uint64_t), const std::string& path, uint64_t total,
             struct rusage& usage) {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // Work reports failure by leaving with its own nonzero code, so returning from it means
    // success.
    work(path, total);
    ::_exit(0);
  }
  int status = 0;
  // Waiting on this one pid gives the usage of that child alone. The status is the raw wait
  // status, nonzero for a failing exit code as well as for a death by signal, so callers compare
  // it with 0 only.
  if (::wait4(pid, &status, 0, &usage) != pid) std::abort();
  return status;
}

void build_file(const std::string& path, uint64_t total) {
  auto owner = OwnerSigningKeyPair::generate().value();
  auto t = Tarnel::create_file(path, TarnelProtection::key(secret_key()), owner);
  if (!t) std::_Exit(2);
  if (!t->create_dir(path_of("/large"), false) || !t->create_dir(path_of("/small"), false)) {
    std::_Exit(3);
  }
  std::vector<uint8_t> data(kLargeFileSize);
  const uint64_t small_total = kSmallFiles * kSmallFileSize;
  // Large files are added while they and the small ones still fit in total: 256 MiB takes 15 of 16
  // MiB, as a sixteenth would leave no room for the 8,192,000 small bytes.
  for (uint64_t i = 0; (i + 1) * kLargeFileSize + small_total <= total; ++i) {
    fill(data, i);
    if (!t->add_file_with_permissions(path_of("/large/f" + std::to_string(i)), data, 0644, false))
      std::_Exit(4);
  }
  std::vector<uint8_t> small(kSmallFileSize);
  for (uint64_t i = 0; i < kSmallFiles; ++i) {
    // Seeds from 100000 up stay clear of the large files' seeds, which count from 0.
    fill(small, 100000 + i);
    if (!t->add_file_with_permissions(path_of("/small/s" + std::to_string(i)), small, 0600, false))
      std::_Exit(5);
  }
  if (!t->commit()) std::_Exit(6);
}

// The size goes unused; it is there to match the signature in_child calls.
void compact_file(const std::string& path, uint64_t) {
  auto owner = OwnerSigningKeyPair::generate().value();
  auto t = Tarnel::open_for_write(path, TarnelOpen::key(secret_key()), owner);
  if (!t) std::_Exit(7);
  if (auto r = t->compact(); !r) {
    std::fprintf(stderr, "compaction failed: %s\n", r.error().message().c_str());
    std::_Exit(8);
  }
}

void BM_CompactFile(benchmark::State& state) {
  const auto total = static_cast<uint64_t>(state.range(0)) * kMiB;
  const std::string path = bench_path(total);
  struct rusage usage {};
  // Building in a child keeps its memory out of this process, from which the compacting children
  // are forked.
  if (in_child(build_file, path, total, usage) != 0) {
    state.SkipWithError("building the tarnel failed");
    return;
  }
  const uint64_t file_bytes = fs::file_size(path);
  long peak_kib = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The time covers fork, open, compaction and exit. Each iteration takes the file as the
    // previous one left it, so the second compacts an already compacted file.
    const int status = in_child(compact_file, path, total, usage);
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) {
      state.SkipWithError("compaction failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    // Linux gives ru_maxrss in KiB, hence the division by 1024 below.
    peak_kib = std::max(peak_kib, usage.ru_maxrss);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(file_bytes) / static_cast<double>(kMiB);
  state.counters["compacted_file_MiB"] =
      static_cast<double>(fs::file_size(path)) / static_cast<double>(kMiB);
  fs::remove(path);
  // Appended, not "." + name: g++ 12 warns wrongly (-Wrestrict) about the operator+ form.
  std::string lock_name = ".";
  // The lock file sits beside the tarnel under its name with a leading dot; removing it is no
  // error when it is absent.
  lock_name += fs::path(path).filename().string();
  lock_name += ".lock";
  fs::remove(fs::path(path).parent_path() / lock_name);
}

BENCHMARK(BM_CompactFile)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
