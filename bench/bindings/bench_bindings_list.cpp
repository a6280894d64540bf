// The listing export over a namespace of 1,000 to 1,000,000 files: the time to build the
// whole recursive TarnelEntryList, and the most heap the call holds beyond the message it
// returns (operator new is counted here for that).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>

namespace {
// Measures the heap a listing needs by replacing the global operator new and delete, which keep a
// live byte total and its highest value. A namespace is built once per size and kept for later
// runs. Before each tarnel_list call the peak is set back to the live total, so the rise seen
// after the call belongs to it. The counters are shared by all threads.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
}  // namespace

void* operator new(size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so a zero size
  // asks for one byte.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // The usable size, not n, is added because delete can read the same figure back from the pointer
  // alone; the two then cancel exactly.
  const int64_t live = g_live += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has recorded one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, after which the block may no longer be examined.
  g_live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}

#include "bindings/tarnel_handle.h"
#include "tarnel/tarnel.h"

namespace {

using tarnel::model::TarnelPath;
using tarnel::toc::TocEntry;
using tarnel::toc::TocEntryKind;

constexpr std::array<uint8_t, 32> kKey{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                       3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

TarnelPath path_of(const char* text) {
  return TarnelPath::from_api(text, false).value();
}

// files files, 500 to a directory, as entries of the namespace (nothing stored).
TarnelHandle& handle(int64_t files) {
  static std::map<int64_t, std::unique_ptr<TarnelHandle>> made;
  // A map reference stays valid when other sizes are added later, so handles already given out
  // keep working.
  auto& slot = made[files];
  if (slot) return *slot;
  slot = std::make_unique<TarnelHandle>(
      TarnelHandle{tarnel::engine::Tarnel::create_with_options(kKey, {})});
  char name[64];
  for (int64_t i = 0; i < files; ++i) {
    // The directory goes in ahead of its files: at i = 500 this makes /dir-0001, and i = 501 then
    // becomes /dir-0001/file-0000501.txt.
    if (i % 500 == 0) {
      std::snprintf(name, sizeof name, "/dir-%04lld", static_cast<long long>(i / 500));
      slot->value.put_entry(
          TocEntry{path_of(name), {}, 0, 0, 0, 0, 0700, false, TocEntryKind::Directory});
    }
    std::snprintf(name, sizeof name, "/dir-%04lld/file-%07lld.txt", static_cast<long long>(i / 500),
                  static_cast<long long>(i));
    slot->value.put_entry(
        TocEntry{path_of(name), {}, 100, 0, 0, 0, 0644, false, TocEntryKind::File});
  }
  return *slot;
}

void BM_ListWholeNamespace(benchmark::State& state) {
  TarnelHandle& h = handle(state.range(0));
  const uint8_t root[] = {'/'};
  int64_t extra = 0;
  for (auto _ : state) {
    const int64_t before = g_live.load();
    g_peak = before;
    TarnelBuffer b = tarnel_list(&h, root, sizeof root, true);
    if (b.ptr == nullptr) state.SkipWithError(buffer_last_error());
    // The returned block comes from malloc, outside the count.
    extra = std::max(extra, g_peak.load() - before);
    state.counters["message_bytes_per_entry"] =
        static_cast<double>(b.len) / static_cast<double>(state.range(0));
    buffer_free(b.ptr, b.len);
  }
  // The divisor counts files only, so the cost of the directory entries (2 for 1,000 files) is
  // spread over them.
  state.counters["peak_heap_bytes_per_entry"] =
      static_cast<double>(extra) / static_cast<double>(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListWholeNamespace)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
