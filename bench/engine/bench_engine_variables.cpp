// Committing a change to one variable among 1,000 and 10,000, beside a change to one file in a
// namespace of as many files, and reopening an image for its first variable read. A
// one-variable commit should write bytes that grow with the variable tree's depth, not with the
// number of variables, and take less than twice the time of the one-file commit.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commit_rounds.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;

constexpr std::array<uint8_t, 32> kKey{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                       7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
// One variable in this many is secret, as in a vault beside its plain settings.
constexpr size_t kSecretEvery = 4;

TarnelPath path_of(const char* text) {
  return TarnelPath::from_api(text, false).value();
}

model::VariableName variable_of(const char* text) {
  return model::VariableName::create(text).value();
}

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

std::string variable_name(size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "/group_%03zu/variable_%05zu", i / 100, i);
  return name;
}

bool is_secret(size_t i) {
  return i % kSecretEvery == kSecretEvery - 1;
}

// A value of about the size of a token or a setting.
std::string value_of(size_t i, uint32_t round) {
  char text[80];
  std::snprintf(text, sizeof text, "value %05zu of round %u: 0123456789abcdef", i, round);
  return text;
}

void set_value(Tarnel& t, size_t i, uint32_t round) {
  const auto name = variable_of(variable_name(i).c_str());
  const std::string text = value_of(i, round);
  if (is_secret(i)) {
    auto secret = page_api::SecureString::try_from_slice(text);
    if (!secret || !t.set_secret_variable(name, *secret)) std::abort();
  } else if (!t.set_variable(name, text)) {
    std::abort();
  }
}

std::string file_name(size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "/group_%03zu/file_%05zu", i / 100, i);
  return name;
}

std::vector<uint8_t> file_content(size_t i, uint32_t round) {
  const std::string text = value_of(i, round);
  return {text.begin(), text.end()};
}

// The committed image of a tarnel holding `count` variables, or `count` small files in
// directories of 100 (the directories counted among the entries).
const std::vector<uint8_t>& image_of(size_t count, bool files) {
  static std::map<std::pair<size_t, bool>, std::vector<uint8_t>> images;
  auto found = images.find({count, files});
  if (found != images.end()) return found->second;
  Tarnel t = Tarnel::create_with_options(kKey, TarnelOptions{});
  for (size_t i = 0; i < count; ++i) {
    if (!files) {
      set_value(t, i, 0);
      continue;
    }
    const std::string name = file_name(i);
    if (!t.create_parent_dirs_for(path_of(name.c_str()))) std::abort();
    if (!t.add_file_with_permissions(path_of(name.c_str()), file_content(i, 0), 0600, false))
      std::abort();
  }
  if (!t.commit()) std::abort();
  return images.emplace(std::pair(count, files), t.try_to_bytes().value()).first->second;
}

// Commits made in turn over one handle, each changing one item in the middle of the tarnel.
template <class Change>
void commit_rounds(benchmark::State& state, size_t count, bool files, Change change) {
  tarnel::bench::commit_rounds(state, image_of(count, files), kKey, std::move(change));
}

// Arguments: variables in the tarnel, and whether the changed one is secret (1) or plain (0).
void BM_CommitOneVariable(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  // The middle variable of the class asked for, so that the change lands in an inner leaf.
  size_t target = count / 2;
  while (is_secret(target) != (state.range(1) != 0))
    ++target;
  commit_rounds(state, count, false,
                [target](Tarnel& t, uint32_t round) { set_value(t, target, round); });
}
BENCHMARK(BM_CommitOneVariable)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

// Argument: files in the tarnel. The replaced file is as small as a variable's value.
void BM_CommitOneFile(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const size_t target = count / 2;
  const std::string name = file_name(target);
  commit_rounds(state, count, true, [&](Tarnel& t, uint32_t round) {
    if (!t.add_file_with_permissions(path_of(name.c_str()), file_content(target, round), 0600,
                                     true))
      std::abort();
  });
}
BENCHMARK(BM_CommitOneFile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Argument: variables in the tarnel. Opening the image and reading one plain variable, which
// loads the whole variable tree.
void BM_ReopenAndFirstRead(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const auto& image = image_of(count, false);
  const auto name = variable_of(variable_name(count / 2).c_str());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> copy = image;
    state.ResumeTiming();
    auto t = Tarnel::open_storage_with_secret_key(
        StorageBackend(storage::MemoryStore(std::move(copy))), secret_key(), {});
    if (!t) std::abort();
    auto value = t->get_variable(name);
    if (!value || !*value) std::abort();
    benchmark::DoNotOptimize(value->value().size());
  }
  state.counters["image_bytes"] = static_cast<double>(image.size());
}
BENCHMARK(BM_ReopenAndFirstRead)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
