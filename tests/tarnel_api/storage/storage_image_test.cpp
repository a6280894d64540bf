/*
 * Checks that StorageImage returns the right bytes of a store for reads in any order, and that bad
 * ranges and store failures come back as errors. Each view is compared with the source bytes at
 * the same offset, over its full length, which may exceed what was asked.
 */
#include "tarnel_api/storage/storage_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/fault_store.h"

namespace tarnel::storage {
namespace {

// The product repeats every 256 bytes; adding i >> 12 shifts each 4096-byte block by one, so a
// view misplaced by one block does not match.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  return v;
}

// Whatever the order of reads, each gives at least what it asked for, and the right bytes.
TEST(StorageImage, ReadsGiveTheStoredBytesFromWhereverTheyAreAsked) {
  // Just over 40 MiB, so the 8 MiB read at 31 MiB fits and the end is not on a round offset.
  const std::vector<uint8_t> bytes = pattern((40 << 20) + 123);
  MemoryStore store(bytes);
  auto image = StorageImage::open(store).value();
  EXPECT_EQ(image.size(), bytes.size());
  using Pattern = file_format::ImageReader::Pattern;
  struct Read {
    uint64_t offset, len;
    Pattern pattern = Pattern::Walk;
  };
  // A walk from the start, point reads far ahead and back, reads across the window's end.
  const Read reads[] = {{96, 96},
                        {90000, 96},
                        {31 << 20, 8 << 20, Pattern::Point},
                        {1000, 8 << 20, Pattern::Point},
                        {(32 << 20) - 10, 20},
                        {(32 << 20) + 10, 96, Pattern::Point},
                        {bytes.size() - 5, 5},
                        {bytes.size(), 0}};
  for (const Read& r : reads) {
    auto view = image.read(r.offset, r.len, r.pattern);
    ASSERT_TRUE(view) << r.offset;
    ASSERT_GE(view->size(), r.len) << r.offset;
    ASSERT_LE(r.offset + view->size(), bytes.size()) << r.offset;
    EXPECT_TRUE(
        std::equal(view->begin(), view->end(), bytes.begin() + static_cast<ptrdiff_t>(r.offset)))
        << r.offset;
  }
  // Only five bytes are left there; a view is never cut short to fit.
  EXPECT_EQ(image.read(bytes.size() - 5, 6).error().kind(), ErrorKind::Truncated);
  EXPECT_EQ(image.read(0, file_format::kMaxImageRead + 1).error().kind(), ErrorKind::Truncated);
}

TEST(StorageImage, AFailedReadIsTheStoresError) {
  auto failing =
      test_support::FailingStore::over_bytes(pattern(5000), test_support::FaultOp::Read, 1);
  // Opening succeeds although the first read of the store is set to fail, so that failure falls to
  // the image.read below.
  auto image = StorageImage::open(*failing).value();
  auto view = image.read(0, 100);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind(), ErrorKind::Io);
  // The next read tries again.
  auto again = image.read(0, 100);
  ASSERT_TRUE(again);
  // Byte 99 is the last one asked for: 99 * 31 = 3069, which is 253 modulo 256.
  EXPECT_EQ((*again)[99], pattern(5000)[99]);
}

}  // namespace
}  // namespace tarnel::storage
