// Opening a password-protected tarnel file: one Argon2id run per password slot tried. The
// right password is the one of the last slot, so that with several slots every one is tried,
// as with a wrong password. And loading the contents of a file of many small files by its
// content key, read-only and for writing, from 1,000 to 1,000,000 entries, with the heap bytes
// the open handle holds per entry.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tarnel_api/tarnel/tarnel.h"
#include "tarnel_api/tarnel/unlock.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;
namespace fs = std::filesystem;

constexpr uint8_t kKey[32] = {0x6b, 0x65, 0x79};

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

template <typename T>
T or_die(tarnel::model::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}
void or_die(tarnel::model::Status r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
}

// files small files, 500 to a directory, imported in bulk and committed once.
std::string many_files_path(int64_t files) {
  static std::map<int64_t, std::string> made;
  auto it = made.find(files);
  if (it != made.end()) return it->second;
  const std::string p = (fixture().dir / ("files" + std::to_string(files) + ".tarnel")).string();
  Tarnel t = or_die(
      Tarnel::create_path_with_secret_key_and_options(
          p, page_api::SecureVec::try_from_slice(kKey).value(), TarnelId::new_random().value(), {}),
      "create");
  t.install_owner_signing_key(OwnerSigningKeyPair::generate().value());
  t.set_workload_profile(storage::WorkloadProfile::BulkImport);
  const uint8_t data[100] = {};
  for (int64_t i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/dir-%03lld", static_cast<long long>(i / 500));
    if (i % 500 == 0) {
      or_die(t.create_dir(model::TarnelPath::from_api(name, false).value(), false), "mkdir");
    }
    std::snprintf(name, sizeof name, "/dir-%03lld/file-%06lld.txt", static_cast<long long>(i / 500),
                  static_cast<long long>(i));
    or_die(t.add_file_with_permissions(model::TarnelPath::from_api(name, false).value(), data, 0644,
                                       false),
           "add");
  }
  or_die(t.commit(), "commit");
  return made.emplace(files, p).first->second;
}

// Heap bytes in use, as the allocator counts them.
double heap_in_use() {
  return static_cast<double>(mallinfo2().uordblks);
}

model::Result<Tarnel> open_many(const std::string& p, bool for_write) {
  auto key = page_api::SecureVec::try_from_slice(kKey).value();
  return for_write ? Tarnel::open_path_with_secret_key_options_for_write(p, std::move(key), {})
                   : Tarnel::open_path_with_secret_key_options(p, std::move(key), {});
}

void BM_OpenManyFiles(benchmark::State& state) {
  const std::string p = many_files_path(state.range(0));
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

}  // namespace

BENCHMARK_MAIN();
