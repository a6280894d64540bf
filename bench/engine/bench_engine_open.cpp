// Opening a password-protected tarnel file: one Argon2id run per password slot tried. The
// right password is the one of the last slot, so that with several slots every one is tried,
// as with a wrong password.
#include <benchmark/benchmark.h>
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

}  // namespace

BENCHMARK_MAIN();
