#include "crypto/argon2.h"

#include <gtest/gtest.h>

#include "crypto/argon2_avx2.h"
#include "primitives_vectors.h"

namespace tarnel::crypto {
namespace {

using primitives_test::hex;

// The same derivation in two steps, the password taken in by the first alone.
CryptoResult<void> two_steps(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                             std::span<uint8_t> out, const Argon2Params& params,
                             std::span<const uint8_t> secret,
                             std::span<const uint8_t> associated_data) noexcept {
  auto pending = argon2id_begin(password, salt, out.size(), params, secret, associated_data);
  if (!pending) return std::unexpected(pending.error());
  Argon2idPending moved = std::move(*pending);
  return argon2id_finish(moved, out);
}

// The AVX2 filling alone, also where the CPU has AVX-512F; where it has neither, the
// libraries.
CryptoResult<void> avx2_only(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                             std::span<uint8_t> out, const Argon2Params& params,
                             std::span<const uint8_t> secret,
                             std::span<const uint8_t> associated_data) noexcept {
  if (!argon2_detail::argon2id_avx2_available() || out.size() < 16 || salt.size() < 8 ||
      params.passes == 0 || params.lanes == 0 || params.memory_kib < 8 * params.lanes) {
    return argon2id(password, salt, out, params, secret, associated_data);
  }
  return argon2_detail::argon2id_avx2(password, salt, out, params.memory_kib, params.passes,
                                      params.lanes, secret, associated_data, false);
}

// Every way of deriving: the one argon2id picks (the AVX-512 or AVX2 filling where the CPU has
// it), the AVX2 filling alone, the same in two steps, and the libraries alone (libsodium for
// 16-byte salts and one lane, libargon2 otherwise).
using Derive = CryptoResult<void> (*)(std::span<const uint8_t>, std::span<const uint8_t>,
                                      std::span<uint8_t>, const Argon2Params&,
                                      std::span<const uint8_t>, std::span<const uint8_t>) noexcept;
const std::pair<const char*, Derive> kDerivers[] = {
    {"argon2id", &argon2id},
    {"AVX2 filling", &avx2_only},
    {"two steps", &two_steps},
    {"libraries", &argon2_detail::argon2id_library}};

// RFC 9106 section 5.3 (Argon2id, four lanes, with a secret and associated data).
TEST(Argon2id, Rfc9106Vector) {
  std::vector<uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  for (auto [name, derive] : kDerivers) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> tag(32);
    ASSERT_TRUE(derive(password, salt, tag, Argon2Params{32, 3, 4}, secret, ad).has_value());
    EXPECT_EQ(tag, hex("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"));
  }
}

// The system's fixed parameters (the defaults), against an independent implementation.
TEST(Argon2id, FixedParametersMatchIndependentImplementation) {
  auto doc = primitives_test::load_vectors("argon2id_vectors.json");
  ASSERT_EQ(doc["memory_kib"], Argon2Params{}.memory_kib);
  ASSERT_EQ(doc["passes"], Argon2Params{}.passes);
  ASSERT_EQ(doc["lanes"], Argon2Params{}.lanes);
  ASSERT_EQ(doc["length"], kArgon2OutputSize);
  size_t checked = 0;
  for (auto [name, derive] : kDerivers) {
    for (const auto& t : doc["tests"]) {
      SCOPED_TRACE(std::string(name) + ": " + t["comment"].get<std::string>());
      std::vector<uint8_t> out(kArgon2OutputSize);
      ASSERT_TRUE(derive(hex(t["password"].get<std::string>()), hex(t["salt"].get<std::string>()),
                         out, Argon2Params{}, {}, {})
                      .has_value());
      EXPECT_EQ(out, hex(t["tag"].get<std::string>()));
      ++checked;
    }
  }
  EXPECT_EQ(checked, 16u);
}

// Small parameter sets that reach every branch of the filling: several lanes, one to four
// passes, memory that is no multiple of the segments, long and odd output lengths.
TEST(Argon2id, VariedParametersMatchIndependentImplementation) {
  auto doc = primitives_test::load_vectors("argon2id_vectors.json");
  size_t checked = 0;
  for (auto [name, derive] : kDerivers) {
    for (const auto& t : doc["varied"]) {
      const Argon2Params params{t["memory_kib"].get<uint32_t>(), t["passes"].get<uint32_t>(),
                                t["lanes"].get<uint32_t>()};
      SCOPED_TRACE(std::string(name) + ": " + std::to_string(params.memory_kib) + " KiB, " +
                   std::to_string(params.passes) + " passes, " + std::to_string(params.lanes) +
                   " lanes");
      const auto tag = hex(t["tag"].get<std::string>());
      std::vector<uint8_t> out(tag.size());
      ASSERT_TRUE(derive(hex(t["password"].get<std::string>()), hex(t["salt"].get<std::string>()),
                         out, params, hex(t["secret"].get<std::string>()),
                         hex(t["ad"].get<std::string>()))
                      .has_value());
      EXPECT_EQ(out, tag);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 28u);
}

TEST(Argon2id, ParametersOutsideTheLibraryRangesAreRefused) {
  std::vector<uint8_t> password = {'p', 'w'}, salt(16, 7), out(32);
  const Argon2Params small{64, 1, 1};
  struct Case {
    size_t salt_size, out_size;
    Argon2Params params;
  } cases[] = {
      {7, 32, small},        // salt under the library's 8-byte minimum
      {16, 3, small},        // output under 4 bytes
      {16, 32, {64, 0, 1}},  // no pass
      {16, 32, {64, 1, 0}},  // no lane
      {16, 32, {7, 1, 1}},   // less than 8 KiB per lane
  };
  for (auto [name, derive] : kDerivers) {
    SCOPED_TRACE(name);
    for (const auto& c : cases) {
      std::vector<uint8_t> s(c.salt_size, 7), o(c.out_size);
      auto r = derive(password, s, o, c.params, {}, {});
      ASSERT_FALSE(r.has_value()) << c.salt_size << " " << c.out_size;
      EXPECT_EQ(r.error(), CryptoError::InvalidLength);
    }
    ASSERT_TRUE(derive(password, salt, out, small, {}, {}).has_value());
  }
}

// The pending state is spent by finish, and finish writes only an output of the size the
// prehash was made for.
TEST(Argon2id, TwoStepsFinishOnceAndOnlyForTheSizeBegun) {
  std::vector<uint8_t> password = {'p', 'w'}, salt(16, 7), expected(32);
  const Argon2Params small{64, 1, 1};
  ASSERT_TRUE(argon2id(password, salt, expected, small).has_value());
  auto pending = argon2id_begin(password, salt, 32, small);
  ASSERT_TRUE(pending.has_value());
  std::vector<uint8_t> wrong(31), out(32);
  EXPECT_EQ(argon2id_finish(*pending, wrong).error(), CryptoError::InvalidLength);
  ASSERT_TRUE(argon2id_finish(*pending, out).has_value());
  EXPECT_EQ(out, expected);
  EXPECT_EQ(argon2id_finish(*pending, out).error(), CryptoError::InvalidLength);
  Argon2idPending never_begun;
  EXPECT_EQ(argon2id_finish(never_begun, out).error(), CryptoError::InvalidLength);
}

}  // namespace
}  // namespace tarnel::crypto
