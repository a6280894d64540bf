// Creating a tarnel file, from the call to the durable first commit under its final name: by
// raw key (the file work alone: temporary file, first commit, syncs, rename, directory sync)
// and by password (the same plus one Argon2id, which everything else should hide behind).
// Then a password creation with content, made and committed after it or staged (the content
// and the slot's derivation side by side, one commit).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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

// 32 files of 1 MiB, half of each random, half a repeated pattern: compression has work to do.
std::vector<std::vector<uint8_t>> content_files() {
  std::vector<std::vector<uint8_t>> files(32, std::vector<uint8_t>(1 << 20));
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (auto& f : files) {
    for (size_t i = 0; i < f.size(); ++i) {
      if (i < f.size() / 2) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        f[i] = static_cast<uint8_t>(x);
      } else {
        f[i] = static_cast<uint8_t>("tarnel content "[i % 15]);
      }
    }
  }
  return files;
}

template <bool kStaged>
void BM_CreateWithContent(benchmark::State& state) {
  auto signing = keys::OwnerSigningKeyPair::generate();
  auto password = page_api::SecureString::try_from_slice("correct horse battery staple");
  if (!signing || !password) std::abort();
  const auto files = content_files();
  ScratchDir dir;
  const std::string file = dir.path() + "/created.tnlx";
  for (auto _ : state) {
    auto created =
        kStaged ? Tarnel::create_file_staged(file, TarnelProtection::password(*password), *signing)
                : Tarnel::create_file(file, TarnelProtection::password(*password), *signing);
    if (!created) {
      state.SkipWithError(created.error().message().c_str());
      break;
    }
    std::optional<Tarnel> t(std::move(*created));
    t->set_workload_profile(storage::WorkloadProfile::BulkImport);
    t->set_worker_policy(storage::WorkerPolicy::automatic());
    for (size_t i = 0; i < files.size(); ++i) {
      auto path = TarnelPath::from_api("/f" + std::to_string(i), false);
      if (!path || !t->add_file_with_permissions(*path, files[i], 0600, false)) std::abort();
    }
    if (!t->commit() || !t->publish_created_file()) {
      state.SkipWithError("commit");
      break;
    }
    state.PauseTiming();
    t.reset();
    (void)::unlink(file.c_str());
    (void)::unlink((dir.path() + "/.created.tnlx.lock").c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(files.size()) << 20);
}

BENCHMARK(BM_CreateWithContent<false>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateWithContent<true>)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
