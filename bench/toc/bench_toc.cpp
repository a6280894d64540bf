/*
 * Times the encoding and decoding of table-of-contents leaf nodes over one shared list of 100,000
 * synthetic file entries. The list is split into leaf groups. One benchmark encodes each group,
 * one decodes nodes encoded beforehand, and one repeats both steps on a single altered group.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "tarnel_api/toc/toc_btree.h"

namespace {

using namespace tarnel;
using namespace tarnel::toc;

// Zero padding keeps the paths in byte order up to a million entries: i = 4321 gives
// /projects/p004/src/file004321.txt.
std::vector<TocEntry> make_entries(size_t n) {
  std::vector<TocEntry> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/projects/p%03zu/src/file%06zu.txt", i / 1000, i);
    auto p = model::TarnelPath::from_api(name, false).value();
    FileChunk c{p, 0, 1000 + i, 0, i / 4, 1, 4096, 2048, {}, {}};
    // Four neighbouring files share one location: i = 4 to 7 all give 4096 * (1 + 1) = 8192.
    c.segments.push_back(SegmentLocation{4096 * (i / 4 + 1), 4096, 1, 0, 2048});
    out.push_back(TocEntry{p, {c}, 1000 + i, 0, 0, 0, kDefaultFileMode, false, TocEntryKind::File});
  }
  return out;
}

const std::vector<TocEntry>& entries() {
  // Built on the first call, then reused by all the benchmarks.
  static const std::vector<TocEntry> e = make_entries(100000);
  return e;
}

void BM_EncodeTree(benchmark::State& state) {
  for (auto _ : state) {
    auto groups = toc_leaf_groups(entries()).value();
    uint64_t bytes = 0;
    for (auto g : groups)
      bytes += encode_toc_leaf(g).value().size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeTree)->Unit(benchmark::kMillisecond);

void BM_DecodeTree(benchmark::State& state) {
  std::vector<page_api::ZeroizingBuffer> nodes;
  auto groups = toc_leaf_groups(entries()).value();
  // Encoding happens before the timed loop, so only decoding is measured.
  for (auto g : groups)
    nodes.push_back(encode_toc_leaf(g).value());
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& node : nodes)
      n += decode_toc_node(node.span()).value().entries()->size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecodeTree)->Unit(benchmark::kMillisecond);

// One changed leaf: re-encode and decode only the run that holds the changed entry.
void BM_ChangedLeaf(benchmark::State& state) {
  auto groups = toc_leaf_groups(entries()).value();
  // A copy, because the shared entries are const and this run edits one.
  std::vector<TocEntry> leaf(groups[groups.size() / 2].begin(), groups[groups.size() / 2].end());
  for (auto _ : state) {
    // Changes the input on each pass, so no two encodings get the same entries.
    leaf[leaf.size() / 2].size += 1;
    auto node = encode_toc_leaf(leaf).value();
    benchmark::DoNotOptimize(decode_toc_node(node.span()).value());
  }
}
BENCHMARK(BM_ChangedLeaf)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
