// The tarnel command's fixed cost per process, as bench/compare's tarnel-cmd import pays it:
// a start that does nothing (--version), tarnel create and tarnel add of one small file, and
// tarnel extract of a tarnel holding it, with a vault and a session agent of their own and the
// password on a descriptor. What the content costs is left out on purpose: this is the part every
// command pays. The command is $TARNEL_BENCH_COMMAND, else the one built beside this program; two
// builds are compared by alternating runs of this program with each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "command_runner.h"

namespace {

using tarnel_bench::CommandSetup;

int run(const CommandSetup& s, std::vector<std::string> args) {
  return tarnel_bench::run_command(s, std::move(args));
}

// Never destroyed: the exit handler that stops its agent runs after static destructors would.
const CommandSetup& setup() {
  static const CommandSetup& s = *[] {
    auto* made = new CommandSetup(
        tarnel_bench::make_command_setup(TARNEL_BENCH_DEFAULT_COMMAND, "tarnel-bench-command"));
    std::filesystem::create_directories(made->dir / "tree");
    if (FILE* f = std::fopen((made->dir / "tree" / "notes.txt").c_str(), "wb")) {
      std::fputs("a small file of the tree\n", f);
      std::fclose(f);
    }
    std::atexit([] { tarnel_bench::remove_command_setup(setup()); });
    return made;
  }();
  return s;
}

void BM_CommandStart(benchmark::State& state) {
  const CommandSetup& s = setup();
  for (auto _ : state) {
    if (run(s, {"--version"}) != 0) state.SkipWithError("tarnel --version failed");
  }
}
BENCHMARK(BM_CommandStart)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CommandCreate(benchmark::State& state) {
  const CommandSetup& s = setup();
  const std::string file = (s.dir / "created.tnlx").string();
  for (auto _ : state) {
    if (run(s, {"create", file, "--quiet", "--password-fd", "3"}) != 0) {
      state.SkipWithError("tarnel create failed");
    }
    state.PauseTiming();
    std::filesystem::remove(file);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CommandCreate)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CommandAddSmallTree(benchmark::State& state) {
  const CommandSetup& s = setup();
  const std::string file = (s.dir / "added.tnlx").string();
  const std::string tree = (s.dir / "tree" / ".").string();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    if (run(s, {"create", file, "--quiet", "--password-fd", "3"}) != 0) {
      state.SkipWithError("tarnel create failed");
    }
    state.ResumeTiming();
    if (run(s, {"add", file, tree, "--quiet"}) != 0) state.SkipWithError("tarnel add failed");
  }
}
BENCHMARK(BM_CommandAddSmallTree)->UseRealTime()->Unit(benchmark::kMillisecond);

// tarnel extract of a tarnel holding one small file into a new directory, as bench/compare's
// tarnel-cmd extraction runs it.
void BM_CommandExtractSmallTree(benchmark::State& state) {
  const CommandSetup& s = setup();
  const std::string file = (s.dir / "extracted.tnlx").string();
  const std::filesystem::path dest = s.dir / "out";
  std::filesystem::remove(file);
  if (run(s, {"create", file, "--quiet", "--password-fd", "3"}) != 0 ||
      run(s, {"add", file, (s.dir / "tree" / ".").string(), "--quiet"}) != 0) {
    state.SkipWithError("could not make the tarnel to extract");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dest);
    state.ResumeTiming();
    if (run(s, {"extract", file, dest.string(), "--permissions", "--quiet"}) != 0) {
      state.SkipWithError("tarnel extract failed");
    }
  }
}
BENCHMARK(BM_CommandExtractSmallTree)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
