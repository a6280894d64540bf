/*
 * Checks the scan that finds pages in a raw image by their magic, and the helpers that give a
 * page's extent and the stride over it. Synthetic images hold just magics and length fields;
 * scan_pages offers a candidate to the visitor, and the step the visitor returns decides where the
 * search resumes. The scan helper records what was offered, so a case can compare offsets, extents
 * and whether the page lay wholly inside the image.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/page.h"

namespace tarnel::file_format {
namespace {

// An image of len bytes of 0x5a with a page header start (magic and length fields only: the
// scan reads nothing else) at each given offset.
struct Start {
  uint64_t at;
  uint32_t header_length;
  uint32_t body_length;
};
// A start needs room for its magic and both length fields, but not for its body. The lengths are
// mere claims, which lets a case point far past the end.
std::vector<uint8_t> image_with(size_t len, std::initializer_list<Start> starts) {
  std::vector<uint8_t> image(len, 0x5a);
  for (const Start& s : starts) {
    std::memcpy(image.data() + s.at, kPageMagic.data(), kPageMagic.size());
    crypto::store_u32(image.data() + s.at + kPageHeaderLengthField, s.header_length);
    crypto::store_u32(image.data() + s.at + kPageBodyLengthField, s.body_length);
  }
  return image;
}

struct Seen {
  uint64_t offset;
  uint64_t extent;
  bool whole;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::vector<Seen> scan(const std::vector<uint8_t>& image, PageScanStep on_whole,
                       PageScanStep on_past_end) {
  std::vector<Seen> seen;
  scan_pages(image, kFileHeaderSize, [&](const PageCandidate& c) {
    const bool whole = c.fit == PageCandidate::Fit::Whole;
    // A candidate past the end carries no bytes, while a whole one is a view into the image itself
    // and not a copy.
    EXPECT_EQ(c.bytes.size(), whole ? c.extent : 0);
    if (whole) {
      EXPECT_EQ(c.bytes.data(), image.data() + c.offset);
    }
    seen.push_back({c.offset, c.extent, whole});
    return whole ? on_whole : on_past_end;
  });
  return seen;
}

TEST(PageScan, OffersEachCandidateAndMovesOnAsTheVisitorSays) {
  using Step = PageScanStep;
  struct Case {
    std::string name;
    std::vector<uint8_t> image;
    Step on_whole;
    Step on_past_end;
    std::vector<Seen> expected;
  };
  // An extent is header length plus body length, so {96, 96, 100} gives 196. Its slot is 1024
  // bytes: PastPage resumes at 96 + 1024 = 1120 and misses a magic at 596, while NextByte resumes
  // at 97 and finds it. Two fields of 0xffffffff add up to 0x1fffffffe, which needs 64-bit
  // arithmetic. In the 191-byte image the scan would start at 96, where 95 bytes are left, one
  // fewer than a header.
  const Case cases[] = {
      {"a page ending exactly at the end of the image is whole",
       image_with(96 + 1024, {{96, 96, 928}}),
       Step::PastPage,
       Step::Stop,
       {{96, 1024, true}}},
      {"a page whose body reaches past the end is offered as past the end",
       image_with(96 + 1024, {{96, 96, 929}}),
       Step::PastPage,
       Step::NextByte,
       {{96, 1025, false}}},
      {"garbage between pages is skipped up to the next magic",
       image_with(4096, {{96, 96, 100}, {96 + 1024 + 37, 96, 0}}),
       Step::PastPage,
       Step::Stop,
       {{96, 196, true}, {1157, 96, true}}},
      {"stepping over a page skips a magic inside its slot",
       image_with(4096, {{96, 96, 100}, {596, 96, 0}, {1120, 96, 0}}),
       Step::PastPage,
       Step::Stop,
       {{96, 196, true}, {1120, 96, true}}},
      {"stepping one byte on finds a magic inside the slot",
       image_with(4096, {{96, 96, 100}, {596, 96, 0}}),
       Step::NextByte,
       Step::Stop,
       {{96, 196, true}, {596, 96, true}}},
      {"stopping at a truncated page hides the pages after it",
       image_with(4096, {{96, 96, 100000}, {2048, 96, 0}}),
       Step::PastPage,
       Step::Stop,
       {{96, 100096, false}}},
      {"going on past a truncated page finds the pages after it",
       image_with(4096, {{96, 96, 100000}, {2048, 96, 0}}),
       Step::PastPage,
       Step::NextByte,
       {{96, 100096, false}, {2048, 96, true}}},
      {"a length field far past the end is past the end, not an overflow",
       image_with(4096, {{96, 0xffffffff, 0xffffffff}}),
       Step::PastPage,
       Step::NextByte,
       {{96, 0x1fffffffe, false}}},
      {"a magic without room for a whole header is not offered",
       image_with(96 + 1024, {{96 + 1024 - 95, 96, 0}}),
       Step::PastPage,
       Step::NextByte,
       {}},
      {"the file header's place is not scanned",
       image_with(1024, {{0, 96, 0}}),
       Step::PastPage,
       Step::NextByte,
       {}},
      {"an image shorter than two headers has no candidates",
       image_with(191, {{95, 96, 0}}),
       Step::PastPage,
       Step::NextByte,
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan(c.image, c.on_whole, c.on_past_end), c.expected) << c.name;
  }
}

TEST(PageScan, StrideIsTheSlotAPageFills) {
  struct Case {
    uint64_t extent;
    uint64_t stride;
  };
  // An extent is rounded up to the slot that holds it, so 1025 takes 2048. The stride must not be
  // zero even for an extent of 0, or a scan stepping by it would stand still.
  const Case cases[] = {
      {0, 1024},  // never a page, but the scan still moves on
      {96, 1024},
      {1024, 1024},
      {1025, 2048},
      {kMaxPageSize, kMaxPageSize},
      {kMaxLargePageSize, kMaxLargePageSize},
      {kMaxLargePageSize + 1, kMaxPageSize},  // no page is that large: one small slot on
      {0x1fffffffe, kMaxPageSize},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_scan_stride(c.extent), c.stride) << c.extent;
  }
}

TEST(PageExtent, IsTheHeaderAndBodyLengthFieldsOfAPageStart) {
  // The claimed 1096 bytes are reported although the image has 200. page_extent needs the magic
  // and the 96 header bytes, and does not ask whether the body is there.
  auto image = image_with(200, {{0, 96, 1000}});
  EXPECT_EQ(page_extent(image), 1096u);
  EXPECT_EQ(page_extent(std::span(image).first(96)), 1096u);
  EXPECT_EQ(page_extent(std::span(image).first(95)), std::nullopt);
  // Byte 3 belongs to the magic, and without a matching magic there is no extent.
  image[3] ^= 1;
  EXPECT_EQ(page_extent(image), std::nullopt);
}

}  // namespace
}  // namespace tarnel::file_format
