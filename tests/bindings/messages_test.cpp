/*
 * Checks the converters that turn engine values into message text: 128-bit counters into decimal
 * digits, import statistics into named text fields, and key slot codes into algorithm and kind
 * names. Each test is independent and compares with literal text, so a changed spelling or a
 * swapped field shows as a mismatch.
 */
#include "bindings/messages.h"

#include <gtest/gtest.h>

namespace tarnel::bindings {
namespace {

using engine::u128;

TEST(Messages, ImportCountersAreWrittenInFullDecimalUpTo128Bits) {
  const u128 max64 = ~uint64_t{0};
  struct Case {
    u128 value;
    const char* text;
  };
  // The rows step across the 64-bit limit, from 2^64-1 to 2^64, where a conversion through
  // uint64_t would print 0, and end at 2^128-1.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {max64, "18446744073709551615"},
      {max64 + 1, "18446744073709551616"},
      {~u128{0}, "340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decimal_text(c.value), c.text);
}

TEST(Messages, ImportStatsKeepTheCountersInTheirOrder) {
  // Widened before multiplying, or the product would wrap at 64 bits.
  const u128 large = u128{~uint64_t{0}} * 1000 + 5;
  const engine::ImportStats stats{0, 12, large, 4};
  const bindings_proto::ImportStats out = import_stats_proto(stats);
  EXPECT_EQ(out.total_nanos(), "0");
  EXPECT_EQ(out.source_read_nanos(), "12");
  EXPECT_EQ(out.compression_nanos(), "18446744073709551615005");
  EXPECT_EQ(out.page_flush_nanos(), "4");
}

TEST(Messages, KeySlotKindAndAlgorithmAreEachNamedFromTheirOwnField) {
  struct Case {
    uint8_t kind, algorithm;
    const char* kind_text;
    const char* algorithm_text;
  };
  // The last row pairs a contact with the password row's algorithm, so neither name can be derived
  // from the other.
  const Case cases[] = {
      {engine::kKeySlotKindPassword, engine::kKeySlotAlgorithmArgon2idChaCha20Poly1305, "password",
       "argon2id+chacha20-poly1305"},
      {engine::kKeySlotKindContact, engine::kKeySlotAlgorithmX25519MlKem768ChaCha20Poly1305,
       "contact", "x25519+ml-kem-768+chacha20-poly1305"},
      {engine::kKeySlotKindContact, engine::kKeySlotAlgorithmArgon2idChaCha20Poly1305, "contact",
       "argon2id+chacha20-poly1305"},
  };
  for (const Case& c : cases) {
    const bindings_proto::KeySlot slot = key_slot_proto({42, c.kind, c.algorithm});
    EXPECT_EQ(slot.id(), 42u);
    EXPECT_EQ(slot.kind(), c.kind_text);
    EXPECT_EQ(slot.algorithm(), c.algorithm_text);
  }
}

}  // namespace
}  // namespace tarnel::bindings
