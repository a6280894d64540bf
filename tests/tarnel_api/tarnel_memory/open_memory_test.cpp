// Opening a tarnel while memory runs out: every allocation of the open is made to fail in
// turn (a sample of them for a namespace of several contents leaves). The open then fails
// cleanly, leaking nothing, and never hands out a handle with part of the namespace; the
// file opens whole afterwards.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/failing_allocations.h"
#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

constexpr std::array<uint8_t, 32> kKey{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4,
                                       3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8};

TarnelPath P(const std::string& text) {
  return TarnelPath::from_api(text, false).value();
}

// Enough entries for several contents leaves, with long paths to fill them sooner.
std::vector<uint8_t> image_of(size_t files, std::vector<std::string>& paths) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  t.install_owner_signing_key(OwnerSigningKeyPair::generate().value());
  EXPECT_TRUE(t.create_dir(P("/d"), false));
  paths.push_back("/d");
  const uint8_t data[3] = {1, 2, 3};
  for (size_t i = 0; i < files; ++i) {
    char name[160];
    std::snprintf(name, sizeof name,
                  "/d/a-name-long-enough-that-a-few-thousand-fill-several-leaves-%06zu", i);
    EXPECT_TRUE(t.add_file_with_permissions(P(name), data, 0644, false));
    paths.emplace_back(name);
  }
  EXPECT_TRUE(t.commit());
  return t.try_to_bytes().value();
}

std::vector<std::string> listed(const Tarnel& t) {
  ListOptions options(TarnelPath::root());
  options.recursive = true;
  std::vector<std::string> out;
  const std::vector<TarnelEntry> entries = t.list(std::move(options)).value().collect();
  for (const TarnelEntry& e : entries)
    out.push_back(e.path.text());
  return out;
}

// Opens the image with the n-th allocation failing (none for 0); records whether it opened
// whole, failed with an error or threw, and how many allocations it made.
struct Attempt {
  bool opened = false;
  bool whole = false;
  int64_t allocations = 0;
};

Attempt open_failing_at(const std::vector<uint8_t>& image, int64_t n,
                        const std::vector<std::string>& want) {
  Attempt a;
  test_support::fail_allocation(n);
  try {
    auto t = Tarnel::open_bytes_with_key_options(image, kKey, {});
    a.allocations = test_support::disarm();
    if (t) {
      a.opened = true;
      a.whole = listed(*t) == want;
    }
  } catch (const std::bad_alloc&) {
    a.allocations = test_support::disarm();
  }
  return a;
}

TEST(OpenMemory, AnOpenThatRunsOutOfMemoryFailsWholeAndLeavesTheFileOpenable) {
  std::vector<std::string> want;
  const std::vector<uint8_t> image = image_of(4000, want);
  const Attempt clean = open_failing_at(image, 0, want);
  ASSERT_TRUE(clean.opened && clean.whole);
  ASSERT_GT(clean.allocations, 8000) << "the namespace fits one leaf; the test needs several";

  // Every allocation of the first few hundred, then a spread over the rest, with the last.
  std::vector<int64_t> points;
  for (int64_t n = 1; n <= 300; ++n)
    points.push_back(n);
  for (int64_t n = 301; n < clean.allocations; n += clean.allocations / 97)
    points.push_back(n);
  points.push_back(clean.allocations);
  for (int64_t n : points) {
    const Attempt a = open_failing_at(image, n, want);
    EXPECT_TRUE(!a.opened || a.whole) << "allocation " << n << " failed and a part opened";
  }
  const Attempt after = open_failing_at(image, 0, want);
  EXPECT_TRUE(after.opened && after.whole);
}

}  // namespace
}  // namespace tarnel::engine
