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

#include "tarnel_api/file_format/page.h"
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

// A memory store that counts the pages and bytes written to it.
class CountingStore final : public storage::Storage {
 public:
  explicit CountingStore(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
  Status read_at_into(uint64_t offset, std::span<uint8_t> buffer) override {
    return inner_.read_at_into(offset, buffer);
  }
  Result<std::vector<uint8_t>> read_at(uint64_t offset, uint64_t len) override {
    return inner_.read_at(offset, len);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    count(bytes);
    return inner_.write_at(offset, bytes);
  }
  Result<uint64_t> append(std::span<const uint8_t> bytes) override {
    count(bytes);
    return inner_.append(bytes);
  }
  Result<uint64_t> len() override { return inner_.len(); }
  Status set_len(uint64_t len) override { return inner_.set_len(len); }
  Status sync() override { return {}; }

  uint64_t pages = 0;
  uint64_t bytes_written = 0;

 private:
  // A write may carry several pages; the header write and wiping zeros carry none.
  void count(std::span<const uint8_t> bytes) {
    bytes_written += bytes.size();
    size_t at = 0;
    while (at + file_format::kPageHeaderSize <= bytes.size()) {
      auto size = file_format::physical_page_size_from_page_slice(bytes.subspan(at));
      if (!size || *size == 0) return;
      ++pages;
      at += static_cast<size_t>(*size);
    }
  }
  storage::MemoryStore inner_;
};

// Commits made in turn over one handle, each changing one item in the middle of the tarnel.
template <class Change>
void commit_rounds(benchmark::State& state, size_t count, bool files, Change change) {
  auto store = std::make_shared<CountingStore>(image_of(count, files));
  auto t = Tarnel::open_storage_with_secret_key(StorageBackend(store), secret_key(), {});
  if (!t) std::abort();
  t->install_owner_signing_key(OwnerSigningKeyPair::generate().value());
  // The first commit loads what later ones keep in memory.
  change(*t, 1);
  if (!t->commit()) std::abort();
  const uint64_t len_before = t->storage_len().value();
  const uint64_t pages_before = store->pages;
  const uint64_t written_before = store->bytes_written;
  uint32_t round = 1;
  for (auto _ : state) {
    change(*t, ++round);
    if (!t->commit()) std::abort();
  }
  const auto commits = static_cast<double>(state.iterations());
  state.counters["appended_bytes"] =
      static_cast<double>(t->storage_len().value() - len_before) / commits;
  state.counters["written_bytes"] =
      static_cast<double>(store->bytes_written - written_before) / commits;
  state.counters["pages_written"] = static_cast<double>(store->pages - pages_before) / commits;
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
