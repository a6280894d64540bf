// Committing a change to one field of one form record among 1,000 and 10,000, and reopening
// an image for its first record read. A one-field commit should write bytes that grow with the
// form tree's depth, not with the number of records; bench_engine_variables has the one-file
// commit in a namespace of as many files to compare with.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "commit_rounds.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace {

using namespace tarnel;
using namespace tarnel::engine;
using model::FormFieldKind;

constexpr std::array<uint8_t, 32> kKey{6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                       6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};

TarnelPath path_of(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

page_api::SecureVec secret_key() {
  return page_api::SecureVec::try_from_slice(kKey).value();
}

// Records in directories of 100, as a vault keeps its logins.
std::string record_path(size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "/group_%03zu/login_%05zu", i / 100, i);
  return name;
}

std::string value_of(size_t i, uint32_t round) {
  char text[80];
  std::snprintf(text, sizeof text, "value %05zu of round %u: 0123456789abcdef", i, round);
  return text;
}

void set_plain(Tarnel& t, const TarnelPath& path, const char* field, std::string text) {
  if (!t.set_form_field(path, field, model::FormValue::plain(std::move(text)))) std::abort();
}

void set_secret(Tarnel& t, const TarnelPath& path, const char* field, const std::string& text) {
  auto secret = page_api::SecureString::try_from_slice(text);
  if (!secret || !t.set_form_field_secret(path, field, *secret)) std::abort();
}

// The committed image of a tarnel holding one login form and `count` records of it, each with
// a user, a password, a site and a short note.
const std::vector<uint8_t>& image_of(size_t count) {
  static std::map<size_t, std::vector<uint8_t>> images;
  auto found = images.find(count);
  if (found != images.end()) return found->second;
  Tarnel t = Tarnel::create_with_options(kKey, TarnelOptions{});
  if (!t.define_form_with_description("login", "Login", "a site's login",
                                      {{"user", "User", FormFieldKind::Text, true},
                                       {"pass", "Password", FormFieldKind::Secret, true},
                                       {"site", "Site", FormFieldKind::Url, false},
                                       {"note", "Note", FormFieldKind::Notes, false}}))
    std::abort();
  for (size_t i = 0; i < count; ++i) {
    const TarnelPath path = path_of(record_path(i));
    if (!t.create_parent_dirs_for(path)) std::abort();
    if (!t.create_form_record(path, "login", "Login " + std::to_string(i))) std::abort();
    set_plain(t, path, "user", "user" + std::to_string(i));
    set_secret(t, path, "pass", value_of(i, 0));
    set_plain(t, path, "site", "https://site-" + std::to_string(i) + ".example");
    set_plain(t, path, "note", value_of(i, 0));
  }
  if (!t.commit()) std::abort();
  return images.emplace(count, t.try_to_bytes().value()).first->second;
}

// Arguments: records in the tarnel, and whether the changed field is secret (1) or plain (0).
void BM_CommitOneFormField(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const TarnelPath path = path_of(record_path(count / 2));
  const bool secret = state.range(1) != 0;
  tarnel::bench::commit_rounds(state, image_of(count), kKey, [&](Tarnel& t, uint32_t round) {
    if (secret) {
      set_secret(t, path, "pass", value_of(count / 2, round));
    } else {
      set_plain(t, path, "note", value_of(count / 2, round));
    }
  });
}
BENCHMARK(BM_CommitOneFormField)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

// Argument: records in the tarnel. Opening the image and reading one field, which loads the
// whole form tree.
void BM_ReopenAndFirstFormRead(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const auto& image = image_of(count);
  const TarnelPath path = path_of(record_path(count / 2));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> copy = image;
    state.ResumeTiming();
    auto t = Tarnel::open_storage_with_secret_key(
        StorageBackend(storage::MemoryStore(std::move(copy))), secret_key(), {});
    if (!t) std::abort();
    auto value = t->get_form_field(path, "user");
    if (!value || !*value) std::abort();
    benchmark::DoNotOptimize(value->has_value());
  }
  state.counters["image_bytes"] = static_cast<double>(image.size());
}
BENCHMARK(BM_ReopenAndFirstFormRead)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
