// Costs of the storage layer: page-cache hits and misses, free-space allocation among many
// fragments, and taking and releasing the file lock.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tarnel_api/storage/file_lock.h"
#include "tarnel_api/storage/free_slot.h"
#include "tarnel_api/storage/page_cache.h"

namespace {

using namespace tarnel;
using namespace tarnel::storage;

const std::vector<uint8_t> kKey(32, 7);
const model::TarnelId kId(model::TarnelId::Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6});

DecodedPage sample_page(uint64_t offset, size_t payload) {
  DecodedPage p;
  p.page_offset = offset;
  p.write_sequence = 1;
  std::vector<uint8_t> bytes(payload);
  // The product is cut to its low eight bits, so the bytes run 7, 138, 13 and so on, the same in
  // every run. 131 is odd, so the pattern repeats only after 256 bytes.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  p.objects.push_back({file_format::PagePayload::plain(bytes), 1, 2});
  return p;
}

// A store of `pages` sealed 4 KiB pages.
MemoryStore sealed_store(uint64_t pages) {
  MemoryStore store;
  PageCache writer;
  for (uint64_t i = 0; i < pages; ++i) {
    // Page i starts at i * 4096, so readers must ask for multiples of 4096 below pages * 4096,
    // with the same kId and kKey.
    writer.stage_decoded_page_with_policy(i * 4096, 4096, sample_page(i * 4096, 3000), false);
  }
  (void)writer.flush_dirty_pages(store, kId, kKey);
  return store;
}

void BM_CacheHit(benchmark::State& state) {
  MemoryStore store = sealed_store(64);
  PageCache cache;
  // Reads each page once before the timed loop, which then cycles over the same 64 offsets.
  for (uint64_t i = 0; i < 64; ++i) {
    (void)cache.read_page(store, i * 4096, kId, false, PageReadKey::content_key(kKey));
  }
  uint64_t i = 0;
  for (auto _ : state) {
    auto p = cache.read_page(store, (i++ % 64) * 4096, kId, false, PageReadKey::content_key(kKey));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CacheHit);

void BM_CacheMiss(benchmark::State& state) {
  MemoryStore store = sealed_store(64);
  // With caching disabled, coming back to an offset after 64 reads should not turn into a hit.
  PageCache cache(CacheMode::disabled());
  uint64_t i = 0;
  for (auto _ : state) {
    auto p = cache.read_page(store, (i++ % 64) * 4096, kId, false, PageReadKey::content_key(kKey));
    benchmark::DoNotOptimize(p);
  }
  // Counts whole 4096-byte pages, not the 3000-byte payload.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_CacheMiss);

// 10,000 fragments of varied sizes; each iteration takes one slot and gives it back.
void BM_FreeSpaceAllocateAdd(benchmark::State& state) {
  FreeSpace free;
  // Starts lie 1,000,000 apart and the longest fragment is 65,536 bytes, so no two touch.
  for (uint64_t i = 0; i < 10'000; ++i)
    free.add(i * 1'000'000, 1024 * (1 + i % 64));
  uint64_t i = 0;
  for (auto _ : state) {
    // 37 shares no factor with 64, so 64 passes request each size once, in scattered order: 1, 38,
    // 11 KiB and so on.
    uint64_t size = 1024 * (1 + (i++ * 37) % 64);
    auto slot = free.allocate(size);
    benchmark::DoNotOptimize(slot);
    // Returning the slot keeps the free space from draining over the passes.
    if (slot) free.add(slot->start, slot->length);
  }
}
BENCHMARK(BM_FreeSpaceAllocateAdd);

void BM_FileLockAcquireRelease(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "tarnel-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside dir itself, so path must be built afterwards.
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string path = dir + "/bench.tnlx";
  for (auto _ : state) {
    // g is destroyed at the end of each pass, which puts the release inside the measured time.
    auto g = ScopedFileLock::acquire_with_timeout(path, LockScope::Tarnel, 0);
    benchmark::DoNotOptimize(g);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileLockAcquireRelease);

}  // namespace

BENCHMARK_MAIN();
