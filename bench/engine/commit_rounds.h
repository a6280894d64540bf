#pragma once

// What the commit benchmarks share: a memory store that counts what commits write, and rounds
// of commits made over one handle, each changing one item.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "tarnel_api/file_format/page.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::bench {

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

// Commits made in turn over one handle on a copy of image, each after change(handle, round),
// with what each wrote as counters. The first commit, which loads what later ones keep in
// memory, is not counted.
template <class Change>
void commit_rounds(benchmark::State& state, const std::vector<uint8_t>& image,
                   std::span<const uint8_t> key, Change change) {
  auto store = std::make_shared<CountingStore>(image);
  auto secret = page_api::SecureVec::try_from_slice(key);
  if (!secret) std::abort();
  auto t = engine::Tarnel::open_storage_with_secret_key(engine::StorageBackend(store),
                                                        std::move(*secret), {});
  if (!t) std::abort();
  t->install_owner_signing_key(engine::OwnerSigningKeyPair::generate().value());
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

}  // namespace tarnel::bench
