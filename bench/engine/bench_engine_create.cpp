// Creating a tarnel file, from the call to the durable first commit under its final name: by
// raw key (the file work alone: temporary file, first commit, syncs, rename, directory sync)
// and by password (the same plus one Argon2id, which everything else should hide behind).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tarnel_api/keys/owner_signing_key.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;

constexpr std::array<uint8_t, 32> kKey{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                       7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// A fresh directory for the created files, beside the working directory's file system
// (TMPDIR when set), removed with its files at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/bench-create-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() { (void)::rmdir(path_.c_str()); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

template <bool kPassword>
void BM_CreateFile(benchmark::State& state) {
  auto signing = keys::OwnerSigningKeyPair::generate();
  auto password = page_api::SecureString::try_from_slice("correct horse battery staple");
  if (!signing || !password) std::abort();
  ScratchDir dir;
  const std::string file = dir.path() + "/created.tnlx";
  for (auto _ : state) {
    auto protection =
        kPassword ? TarnelProtection::password(*password)
                  : TarnelProtection::key(page_api::SecureVec::try_from_slice(kKey).value());
    std::optional<Tarnel> t;
    auto created = Tarnel::create_file(file, std::move(protection), *signing);
    if (!created) {
      state.SkipWithError(created.error().message().c_str());
      break;
    }
    t.emplace(std::move(*created));
    state.PauseTiming();
    t.reset();
    (void)::unlink(file.c_str());
    (void)::unlink((dir.path() + "/.created.tnlx.lock").c_str());
    state.ResumeTiming();
  }
}

BENCHMARK(BM_CreateFile<false>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateFile<true>)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
