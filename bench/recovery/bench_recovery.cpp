// Recovery of a large damaged image: the analysis of the file on disk (read in windows), of
// the image in memory, salvage into a new tarnel from memory, and salvage from the file on
// disk into a new file as the command does it (the damaged file read a window at a time, the
// new image written out a piece at a time, never held twice), beside a
// full extraction of the intact image for scale. Each reports its throughput and the peak memory it
// added (the growth of the process's peak resident set while it ran, the image in memory not
// counted). The image holds TARNEL_BENCH_RECOVERY_MIB MiB of content (default 256; 1024 for the
// full size): large files, and small files sharing frames, with a damaged byte every 16 MiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/bench_files.h"
#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/recovery/recovery_analysis.h"
#include "tarnel_api/recovery/salvage.h"
#include "tarnel_api/storage/storage.h"
#include "tarnel_api/storage/storage_image.h"
#include "tarnel_api/tarnel/extraction_options.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;
namespace fs = std::filesystem;

constexpr uint64_t kMax = ~uint64_t{0};
constexpr ExtractOptions kOptions{kMax, kMax, kMax, true, true, false};
constexpr std::array<uint8_t, 32> kKey{9, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5,
                                       4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 7};
constexpr uint64_t kDamageEvery = uint64_t{16} << 20;

uint64_t content_bytes() {
  const char* mib = std::getenv("TARNEL_BENCH_RECOVERY_MIB");
  return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 256) << 20;
}

TarnelPath path_of(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

const fs::path& work_dir() {
  static const bench::ScratchDir dir("tarnel-bench-recovery");
  return dir.path();
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// Half the content in large files, half in small ones; written once per run of the program.
struct Images {
  fs::path intact = work_dir() / "intact.tnlx";
  fs::path damaged = work_dir() / "damaged.tnlx";
  std::vector<uint8_t> damaged_bytes;
  uint64_t content = 0;
};

const Images& images() {
  static const Images made = [] {
    Images out;
    const uint64_t total = content_bytes();
    {
      auto t = Tarnel::create_path_with_secret_key_and_options(
          out.intact.string(), page_api::SecureVec::try_from_slice(kKey).value(),
          TarnelId::new_random().value(), {});
      if (!t) std::abort();
      t->install_owner_signing_key(keys::OwnerSigningKeyPair::generate().value());
      const uint64_t large = total / 16;
      if (!t->create_dir(path_of("/large"), false)) std::abort();
      for (int i = 0; i < 8; ++i) {
        if (!t->add_file_with_permissions(path_of("/large/f" + std::to_string(i)),
                                          bench::text_like_content(large, static_cast<uint64_t>(i)),
                                          0644, false) ||
            !t->commit()) {
          std::abort();
        }
        out.content += large;
      }
      for (uint64_t i = 0; out.content < total; ++i) {
        const size_t n = 1000 + (i * 7919) % 7000;
        if (i % 100 == 0 && !t->create_dir(path_of("/small/d" + std::to_string(i / 100)), true)) {
          std::abort();
        }
        const std::string p = "/small/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
        if (!t->add_file_with_permissions(path_of(p), bench::text_like_content(n, i + 100), 0600,
                                          false)) {
          std::abort();
        }
        out.content += n;
        if (i % 20000 == 19999 && !t->commit()) std::abort();
      }
      if (!t->commit()) std::abort();
    }
    out.damaged_bytes = read_file(out.intact);
    for (uint64_t at = kDamageEvery / 2; at < out.damaged_bytes.size(); at += kDamageEvery)
      out.damaged_bytes[at] ^= 0x40;
    write_file(out.damaged, out.damaged_bytes);
    return out;
  }();
  return made;
}

// The process's resident set now and its peak since the last reset, in bytes.
uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10) << 10;
  }
  return 0;
}

// Runs op with the peak resident set reset first, and reports what op added to it.
template <class Op>
void measure(benchmark::State& state, uint64_t bytes, Op op) {
  uint64_t peak_added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const uint64_t before = status_bytes("VmRSS:");
    state.ResumeTiming();
    if (!op()) {
      state.SkipWithError("the operation failed");
      break;
    }
    state.PauseTiming();
    const uint64_t peak = status_bytes("VmHWM:");
    peak_added = std::max(peak_added, peak > before ? peak - before : 0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["image_MiB"] = static_cast<double>(images().damaged_bytes.size()) / (1 << 20);
  state.counters["peak_added_MiB"] = static_cast<double>(peak_added) / (1 << 20);
}

void BM_ScanFile(benchmark::State& state) {
  const Images& im = images();
  measure(state, im.damaged_bytes.size(), [&] {
    auto store = storage::StorageBackend::file(im.damaged.string());
    if (!store) return false;
    auto reader = storage::StorageImage::open(*store);
    if (!reader) return false;
    auto report = recovery::recover(*reader, kKey);
    if (report) benchmark::DoNotOptimize(report->intact_count);
    return report.has_value() && report->partial_count > 0;
  });
}

void BM_ScanMemory(benchmark::State& state) {
  const Images& im = images();
  measure(state, im.damaged_bytes.size(), [&] {
    auto report = recovery::recover_bytes(im.damaged_bytes, kKey);
    benchmark::DoNotOptimize(report.intact_count);
    return report.intact_count > 0;
  });
}

void BM_Salvage(benchmark::State& state) {
  const Images& im = images();
  static const auto signer = keys::OwnerSigningKeyPair::generate().value();
  measure(state, im.damaged_bytes.size(), [&] {
    auto salvaged = recovery::salvage_bytes(im.damaged_bytes, kKey, signer);
    return salvaged.has_value() && !salvaged->entries().empty();
  });
}

void BM_SalvageFileToFile(benchmark::State& state) {
  const Images& im = images();
  static const auto signer = keys::OwnerSigningKeyPair::generate().value();
  const fs::path out = work_dir() / "salvaged.tnlx";
  uint64_t salvaged = 0;
  measure(state, im.damaged_bytes.size(), [&] {
    auto store = storage::StorageBackend::file(im.damaged.string());
    if (!store) return false;
    auto reader = storage::StorageImage::open(*store);
    if (!reader) return false;
    auto made = recovery::salvage(*reader, kKey, signer);
    if (!made) return false;
    auto len = made->stored_length();
    if (!len) return false;
    if (!made->write_stored_image_to_new_file(out.string())) return false;
    salvaged = *len;
    std::error_code ec;
    fs::remove(out, ec);
    return true;
  });
  state.counters["salvaged_MiB"] = static_cast<double>(salvaged) / (1 << 20);
}

void BM_ExtractIntact(benchmark::State& state) {
  const Images& im = images();
  const fs::path dest = work_dir() / "out";
  measure(state, im.damaged_bytes.size(), [&] {
    auto t = Tarnel::open_path_with_secret_key_options(
        im.intact.string(), page_api::SecureVec::try_from_slice(kKey).value(), {});
    if (!t) return false;
    const bool done = t->extract_to_directory(dest.string(), kOptions).has_value();
    std::error_code ec;
    fs::remove_all(dest, ec);
    return done;
  });
}

BENCHMARK(BM_ScanFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ScanMemory)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Salvage)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SalvageFileToFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ExtractIntact)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
