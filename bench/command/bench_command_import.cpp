// The tarnel command's import of a host tree, as bench/compare's tarnel-cmd row times it:
// `tarnel add FILE TREE/.` into a tarnel just made (the create is left out of the time), for
// three smaller trees of the same kinds as bench/compare's: many small code-like files, files
// of 64 KiB to 1 MiB (two in three compressible) and one large file. The command is
// $TARNEL_BENCH_COMMAND, else the one built beside this program; two builds are compared by
// alternating runs of this program with each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "command_runner.h"

namespace {

using tarnel_bench::CommandSetup;

// Code-like text: lines of identifiers, numbers and punctuation, compressible as source is.
std::string code_text(std::mt19937_64& rng, size_t size) {
  static constexpr const char* kWords[] = {
      "int",    "return", "value", "const", "auto",  "if",    "for",   "std::string", "size_t",
      "buffer", "count",  "index", "node",  "parse", "write", "while", "result",      "struct"};
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) {
    const size_t indent = rng() % 4;
    text.append(indent * 2, ' ');
    const size_t words = 2 + rng() % 7;
    for (size_t i = 0; i < words; ++i) {
      text += kWords[rng() % std::size(kWords)];
      if (rng() % 3 == 0) text += std::to_string(rng() % 1000);
      text += i + 1 == words ? ";\n" : " ";
    }
  }
  text.resize(size);
  return text;
}

std::string random_bytes(std::mt19937_64& rng, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = rng();
    std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

struct Trees {
  CommandSetup setup;
  std::filesystem::path small, medium, large;
  uint64_t small_bytes = 0, medium_bytes = 0, large_bytes = 0;
};

// Never destroyed: the exit handler that stops its agent runs after static destructors would.
const Trees& trees() {
  static const Trees& t = *[] {
    auto* made_trees = new Trees;
    Trees& made = *made_trees;
    made.setup =
        tarnel_bench::make_command_setup(TARNEL_BENCH_DEFAULT_COMMAND, "tarnel-bench-import");
    std::mt19937_64 rng(1);
    // 2,000 files of about 10 KiB in 100 directories of two levels.
    made.small = made.setup.dir / "small";
    for (int i = 0; i < 2000; ++i) {
      const auto dir =
          made.small / ("d" + std::to_string(i % 10)) / ("e" + std::to_string(i % 100));
      std::filesystem::create_directories(dir);
      const std::string text = code_text(rng, 2048 + rng() % 16384);
      write_file(dir / ("f" + std::to_string(i) + ".cpp"), text);
      made.small_bytes += text.size();
    }
    // 24 MiB or so of files from 64 KiB to 1 MiB, every third one random.
    made.medium = made.setup.dir / "medium";
    for (int i = 0; made.medium_bytes < (uint64_t{24} << 20); ++i) {
      const auto dir = made.medium / ("d" + std::to_string(i % 4));
      std::filesystem::create_directories(dir);
      const size_t size = (size_t{64} << 10) + rng() % (size_t{960} << 10);
      const std::string bytes = i % 3 == 2 ? random_bytes(rng, size) : code_text(rng, size);
      write_file(dir / ("m" + std::to_string(i) + ".bin"), bytes);
      made.medium_bytes += size;
    }
    // One 32 MiB file, compressible text and random data in turns of 1 MiB.
    made.large = made.setup.dir / "large";
    std::filesystem::create_directories(made.large);
    std::string big;
    for (int i = 0; i < 32; ++i)
      big += i % 2 == 0 ? code_text(rng, size_t{1} << 20) : random_bytes(rng, size_t{1} << 20);
    write_file(made.large / "big.bin", big);
    made.large_bytes = big.size();
    std::atexit([] { tarnel_bench::remove_command_setup(trees().setup); });
    return made_trees;
  }();
  return t;
}

void import_tree(benchmark::State& state, const std::filesystem::path& tree, uint64_t bytes) {
  const CommandSetup& s = trees().setup;
  const std::string file = (s.dir / "import.tnlx").string();
  const std::string source = (tree / ".").string();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    if (tarnel_bench::run_command(s, {"create", file, "--quiet", "--password-fd", "3"}) != 0) {
      state.SkipWithError("tarnel create failed");
    }
    state.ResumeTiming();
    if (tarnel_bench::run_command(s, {"add", file, source, "--quiet"}) != 0) {
      state.SkipWithError("tarnel add failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_CommandImportSmallFiles(benchmark::State& state) {
  import_tree(state, trees().small, trees().small_bytes);
}
BENCHMARK(BM_CommandImportSmallFiles)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CommandImportMediumFiles(benchmark::State& state) {
  import_tree(state, trees().medium, trees().medium_bytes);
}
BENCHMARK(BM_CommandImportMediumFiles)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CommandImportLargeFile(benchmark::State& state) {
  import_tree(state, trees().large, trees().large_bytes);
}
BENCHMARK(BM_CommandImportLargeFile)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
