/*
 * Pins down how a 96-byte file header is written, read back and refused. The tests build a known
 * header, damage it, and check which error read_header and probe_tarnel_format_version give for
 * short, corrupt or unsupported input. A test that wants an edited field to be judged must call
 * reseal first; with a stale checksum the answer is CorruptHeader whatever the field holds.
 */
#include "tarnel_api/file_format/header.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tarnel_api/file_format/page_seal.h"
#include "test_support.h"

namespace tarnel::file_format {
namespace {

using testing::test_id;

std::vector<uint8_t> sample_header() {
  std::vector<uint8_t> h;
  write_header(h, {test_id(), 4096, 77, 1120, 9216});
  return h;
}

// The checksum in bytes 64 to 95 covers bytes 0 to 63, so it has to be recomputed after the last
// edit to those.
void reseal(std::vector<uint8_t>& h) {
  auto sum = file_format::strong_checksum({h.data(), 64});
  std::memcpy(h.data() + 64, sum.data(), sum.size());
}

TEST(Header, RoundTripsAndIgnoresTrailingBytes) {
  auto h = sample_header();
  ASSERT_EQ(h.size(), kFileHeaderSize);
  auto decoded = read_header(h);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (Header{test_id(), 4096, 77, 1120, 9216}));

  // This buffer is already longer than a header: write_header must overwrite the first 96 bytes in
  // place and leave the length and the other 104 bytes alone.
  std::vector<uint8_t> longer(200, 0xAB);
  write_header(longer, {test_id(), 4096, 77, 1120, 9216});
  ASSERT_EQ(longer.size(), 200u);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), longer.begin()));
  EXPECT_TRUE(std::all_of(longer.begin() + 96, longer.end(), [](uint8_t b) { return b == 0xAB; }));
  EXPECT_EQ(read_header(longer), decoded);
  EXPECT_EQ(probe_tarnel_format_version(longer), 1);
}

TEST(Header, ShortAndZeroInput) {
  std::vector<uint8_t> h = sample_header();
  EXPECT_EQ(read_header({h.data(), 95}).error().kind(), ErrorKind::Truncated);
  EXPECT_EQ(probe_tarnel_format_version({h.data(), 95}).error().kind(), ErrorKind::Truncated);
  std::vector<uint8_t> zeros(96, 0);
  EXPECT_EQ(read_header(zeros).error().kind(), ErrorKind::CorruptHeader);
  EXPECT_EQ(probe_tarnel_format_version(zeros).error().kind(), ErrorKind::CorruptHeader);
}

TEST(Header, EveryFlippedBitIsCorruptHeader) {
  auto h = sample_header();
  for (size_t bit = 0; bit < 96 * 8; ++bit) {
    auto damaged = h;
    // Bit 77, for example, is bit 5 of byte 9. Flips in the version field are included: the stale
    // checksum is noticed first, so they give CorruptHeader and not UnsupportedFormatVersion.
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto r = read_header(damaged);
    ASSERT_FALSE(r) << bit;
    ASSERT_EQ(r.error().kind(), ErrorKind::CorruptHeader) << bit;
  }
}

TEST(Header, VersionIsJudgedOnlyAfterTheChecksum) {
  auto v2 = sample_header();
  v2[8] = 2;
  // Copied before the reseal, so it holds version 2 with the checksum of version 1.
  auto unsealed = v2;
  reseal(v2);
  auto r = read_header(v2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedFormatVersion);
  EXPECT_EQ(r.error().found(), 2u);
  EXPECT_EQ(r.error().supported(), 1u);
  EXPECT_EQ(probe_tarnel_format_version(v2), 2);
  EXPECT_EQ(read_header(unsealed).error().kind(), ErrorKind::CorruptHeader);
  EXPECT_EQ(probe_tarnel_format_version(unsealed).error().kind(), ErrorKind::CorruptHeader);

  // The reserved field and header length are not the probe's business.
  auto reserved = sample_header();
  reserved[10] = 1;
  reseal(reserved);
  EXPECT_EQ(read_header(reserved).error().kind(), ErrorKind::CorruptHeader);
  EXPECT_EQ(probe_tarnel_format_version(reserved), 1);
}

}  // namespace
}  // namespace tarnel::file_format
