// A realistic tarnel must work for an unprivileged user under the distribution's default
// locked-memory limit (8 MiB). The test build runs this as nobody under `ulimit -l 8192`; it is
// disabled in the ordinary run, where the limit does not bind and it would only repeat work.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "page_api/secure_string.h"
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

constexpr int kVariables = 1000;
constexpr size_t kVariableBytes = 4096;

std::string variable_name(int i) {
  char name[48];
  std::snprintf(name, sizeof name, "/keys/key_%04d", i);
  return name;
}

// 4 KiB of text that differs from every other variable's in its first bytes.
std::string secret_text(int i) {
  std::string text = "secret " + std::to_string(i) + ":";
  for (size_t k = 0; text.size() < kVariableBytes; ++k)
    text.push_back(static_cast<char>('a' + (k * 7 + static_cast<size_t>(i)) % 26));
  return text;
}

// A vault of 1,000 keys: their secrets and the variable tree's pages share the limit while it
// is committed, reopened, read and committed again.
TEST(LockLimit, DISABLED_ThousandVariables) {
  std::vector<uint8_t> image;
  {
    Tarnel t = Tarnel::create_with_options(kKey, {});
    for (int i = 0; i < kVariables; ++i) {
      auto secret = page_api::SecureString::try_from_slice(secret_text(i));
      ASSERT_TRUE(secret) << i;
      auto set =
          t.set_secret_variable(model::VariableName::create(variable_name(i)).value(), *secret);
      ASSERT_TRUE(set) << i << ": " << set.error().message();
    }
    auto committed = t.commit();
    ASSERT_TRUE(committed) << committed.error().message();
    image = t.try_to_bytes().value();
  }

  auto back = Tarnel::open_bytes_with_key_options(std::move(image), kKey, {});
  ASSERT_TRUE(back) << back.error().message();
  auto listed = back->list_variables();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), size_t{kVariables});
  for (int i = 0; i < kVariables; ++i) {
    const std::string want = secret_text(i);
    auto same = back->with_secret_variable(
        model::VariableName::create(variable_name(i)).value(),
        [&](const page_api::SecureString& s) {
          return s.with_text([&](std::string_view text) { return text == want; }).value_or(false);
        });
    ASSERT_TRUE(same) << i << ": " << same.error().message();
    ASSERT_TRUE(*same && **same) << variable_name(i) << " reads back other bytes";
  }
  // A vault then adds a key: the loaded tree is written again under the same limit.
  auto secret = page_api::SecureString::try_from_slice(secret_text(kVariables));
  ASSERT_TRUE(secret);
  auto set = back->set_secret_variable(
      model::VariableName::create(variable_name(kVariables)).value(), *secret);
  ASSERT_TRUE(set) << set.error().message();
  auto committed = back->commit();
  ASSERT_TRUE(committed) << committed.error().message();
}

}  // namespace
}  // namespace tarnel::engine
