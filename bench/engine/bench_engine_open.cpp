// Opening a password-protected tarnel file: one Argon2id run per password slot tried. The
// right password is the one of the last slot, so that with several slots every one is tried,
// as with a wrong password. And loading the contents of a file of many small files by its
// content key, read-only and for writing, from 1,000 to 1,000,000 entries, with the heap bytes
// the open handle holds per entry; and a one-file change (open, replace, commit) at those sizes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "many_files.h"
#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;
namespace fs = std::filesystem;

page_api::SecureString secret(const std::string& text) {
  return page_api::SecureString::try_from_slice(text).value();
}

std::string slot_password(int64_t i) {
  char text[48];
  std::snprintf(text, sizeof text, "password-%lld", static_cast<long long>(i));
  return text;
}

// One file per slot count, made once and removed at exit.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("tarnel-bench-open-" + std::to_string(getpid()));
  std::map<int64_t, std::string> paths;
  Fixture() { fs::create_directories(dir); }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const std::string& path(int64_t slots) {
    auto it = paths.find(slots);
    if (it != paths.end()) return it->second;
    char name[48];
    std::snprintf(name, sizeof name, "t%lld.tarnel", static_cast<long long>(slots));
    std::string p = (dir / name).string();
    auto owner = OwnerSigningKeyPair::generate().value();
    auto first = secret(slot_password(1));
    auto t = Tarnel::create_file(p, TarnelProtection::password(first), owner).value();
    for (int64_t i = 2; i <= slots; ++i)
      (void)t.add_password(secret(slot_password(i))).value();
    (void)t.commit().value();
    return paths.emplace(slots, p).first->second;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OpenWithRightPassword(benchmark::State& state) {
  const std::string& p = fixture().path(state.range(0));
  auto pw = secret(slot_password(state.range(0)));
  for (auto _ : state) {
    auto t = Tarnel::open_file_opened(p, TarnelOpen::password(pw));
    if (!t) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_OpenWithRightPassword)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_OpenWithWrongPassword(benchmark::State& state) {
  const std::string& p = fixture().path(state.range(0));
  auto pw = secret("not the password");
  for (auto _ : state) {
    auto t = Tarnel::open_file_opened(p, TarnelOpen::password(pw));
    if (t) state.SkipWithError("a wrong password opened the tarnel");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_OpenWithWrongPassword)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

using bench::heap_in_use;
using bench::open_many;

void BM_OpenManyFiles(benchmark::State& state) {
  const std::string p = bench::ManyFiles::get().path(state.range(0));
  const bool for_write = state.range(1) != 0;
  for (auto _ : state) {
    auto t = open_many(p, for_write);
    if (!t) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
  // What an open handle keeps, once more outside the timing.
  const double before = heap_in_use();
  {
    auto t = open_many(p, for_write);
    state.counters["heap_bytes_per_entry"] =
        (heap_in_use() - before) / static_cast<double>(state.range(0));
  }
  state.SetLabel(for_write ? "for writing" : "read-only");
}
BENCHMARK(BM_OpenManyFiles)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

// A one-file change as a command makes it: open for writing, replace one small file, commit,
// close. The heap the handle holds after its commit is counted per entry, outside the timing.
void BM_OneFileChange(benchmark::State& state) {
  const std::string p = bench::ManyFiles::get().path(state.range(0));
  const model::TarnelPath changed = bench::many_files_file(state.range(0) / 2);
  const OwnerSigningKeyPair owner = OwnerSigningKeyPair::generate().value();
  uint8_t data[100] = {};
  auto change = [&](Tarnel& t) {
    ++data[0];
    t.install_owner_signing_key(owner.try_clone().value());
    bench::or_die(t.add_file_with_permissions(changed, data, 0644, true), "add");
    bench::or_die(t.commit(), "commit");
  };
  for (auto _ : state) {
    Tarnel t = bench::or_die(open_many(p, true), "open");
    change(t);
  }
  const double before = heap_in_use();
  {
    Tarnel t = bench::or_die(open_many(p, true), "open");
    change(t);
    state.counters["heap_bytes_per_entry"] =
        (heap_in_use() - before) / static_cast<double>(state.range(0));
  }
}
BENCHMARK(BM_OneFileChange)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
