// A realistic tarnel must work for an unprivileged user under the distribution's default
// locked-memory limit (8 MiB). The test build runs this as nobody under `ulimit -l 8192`; it is
// disabled in the ordinary run, where the limit does not bind and it would only repeat work.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "tarnel_api/tarnel/tarnel.h"

namespace tarnel::engine {
namespace {

constexpr std::array<uint8_t, 32> kKey{5,  5,  5,  5,  1,  2,  3,  4,  5,  6,  7,
                                       8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                       19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
constexpr int kFiles = 100'000;

std::string content_of(int i) {
  return "file number " + std::to_string(i) + " of the tree\n";
}

TEST(LockLimit, DISABLED_HundredThousandSmallFiles) {
  Tarnel t = Tarnel::create_with_options(kKey, {});
  ASSERT_TRUE(t.create_dir(TarnelPath::from_api("/d", false).value(), false));
  for (int i = 0; i < kFiles; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/d/f%06d", i);
    const std::string text = content_of(i);
    auto added = t.add_file_with_permissions(
        TarnelPath::from_api(name, false).value(),
        {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0640, false);
    ASSERT_TRUE(added) << added.error().message();
  }
  auto committed = t.commit();
  ASSERT_TRUE(committed) << committed.error().message();

  auto back = Tarnel::open_bytes_with_key_options(t.try_to_bytes().value(), kKey, {});
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->entries().size(), size_t{kFiles} + 1);
  for (int i = 0; i < kFiles; i += 1) {
    char name[48];
    std::snprintf(name, sizeof name, "/d/f%06d", i);
    auto data = back->get_file(TarnelPath::from_api(name, false).value());
    ASSERT_TRUE(data) << name << ": " << data.error().message();
    const std::string text = content_of(i);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(data->data()), data->size()), text);
  }
}

}  // namespace
}  // namespace tarnel::engine
