/*
 * Exercises the zstd wrappers in both directions: compression that appends to a vector or fills a
 * fixed span, and decompression into a buffer of exact size or into a vector grown up to a limit.
 * Helpers supply repeatable sample data and three kinds of frame: with a declared content size,
 * without one, and assembled by hand with a chosen window. Several tests send one frame through
 * both decoders, which must agree on content but judge sizes differently: a mismatch is
 * InvalidEncoding for the exact one, too much output is LimitExceeded for the growing one.
 */
#include "crypto/zstd_codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

namespace tarnel::crypto {
namespace {

// Text-like data that compresses at every level, with some variety so levels differ.
std::vector<uint8_t> sample(size_t size, uint8_t seed = 0) {
  std::vector<uint8_t> v(size);
  static constexpr char kText[] = "tarnel page body ";
  // State of a xorshift generator, so a given seed yields the same bytes on every run. It must not
  // be zero, because zero would stay zero through all the shifts; no 8-bit seed can bring the sum
  // there.
  uint32_t x = 2463534242u + seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // About one character in four is raised by 0, 1 or 2, which breaks up the plain repetition.
    // The text has 17 characters before its terminator, so i % 17 never picks the NUL.
    v[i] = static_cast<uint8_t>(static_cast<uint32_t>(kText[i % 17]) +
                                (x % 4 == 0 ? (x >> 8) % 3 : 0));
  }
  return v;
}

// A frame without the content-size field, as a streaming writer leaves it.
std::vector<uint8_t> frame_without_size(std::span<const uint8_t> data) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // ZSTD_compress2 knows the whole input length and would write it into the header unless told not
  // to.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  // The bound covers the worst case, so the call cannot run out of room; the vector is cut to the
  // real length below.
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  // Proves the frame is of the kind the callers count on, whatever the library's defaults.
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

std::vector<uint8_t> compress(std::span<const uint8_t> in, int level) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(zstd_compress(in, level, out).has_value());
  return out;
}

TEST(Zstd, LevelMapping) {
  // Requests snap to 0, 1, 3, 7 or 11: 2 goes up to 3, 4 and 6 go up to 7, and anything large,
  // such as 1000, stays at 11.
  const std::pair<int, int> cases[] = {{-5, 0}, {0, 0}, {1, 1},  {2, 3},   {3, 3},
                                       {4, 7},  {6, 7}, {7, 11}, {22, 11}, {1000, 11}};
  for (auto [requested, level] : cases)
    EXPECT_EQ(zstd_level_for(requested), level) << requested;
}

TEST(Zstd, RoundTripAtEveryLevel) {
  const auto data = sample(100000);
  for (int level = 1; level <= ZSTD_maxCLevel(); ++level) {
    auto frame = compress(data, level);
    // Less than half the input size shows that the level really compressed and did not just store
    // the data.
    ASSERT_LT(frame.size(), data.size() / 2) << level;
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(zstd_decompress_exact(frame, back).has_value()) << level;
    EXPECT_EQ(back, data) << level;
    // The limit is inclusive: a frame that decodes to exactly that many bytes is accepted.
    auto grown = zstd_decompress(frame, data.size());
    ASSERT_TRUE(grown.has_value()) << level;
    EXPECT_EQ(*grown, data);
  }
  // Empty input still makes a frame, which decodes to nothing.
  auto empty = compress({}, 1);
  // An empty output span is a legal target, and a limit of 0 is no error as long as nothing comes
  // out.
  EXPECT_TRUE(zstd_decompress_exact(empty, {}).has_value());
  EXPECT_TRUE(zstd_decompress(empty, 0).value().empty());
}

TEST(Zstd, CompressAppendsAndIntoChecksRoom) {
  const auto data = sample(5000);
  // Bytes already in the vector must survive, so the frame starts at index 3 and only the part
  // after it is decoded.
  std::vector<uint8_t> out = {9, 9, 9};
  ASSERT_TRUE(zstd_compress(data, 3, out).has_value());
  ASSERT_EQ(out[0], 9);
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(zstd_decompress_exact(std::span(out).subspan(3), back).has_value());
  EXPECT_EQ(back, data);

  std::vector<uint8_t> room(zstd_compress_bound(data.size()));
  auto n = zstd_compress_into(data, 1, room);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(zstd_compress_into(data, 1, std::span(room).first(10)).error(),
            CryptoError::InvalidLength);
  // Accepted levels run from 1 to ZSTD_maxCLevel(). Zero and negative numbers mean something to
  // zstd itself but are refused here, and a refused call must leave the output vector empty.
  for (int bad : {0, -1, ZSTD_maxCLevel() + 1}) {
    EXPECT_EQ(zstd_compress_into(data, bad, room).error(), CryptoError::InvalidLength) << bad;
    std::vector<uint8_t> untouched;
    EXPECT_FALSE(zstd_compress(data, bad, untouched).has_value());
    EXPECT_TRUE(untouched.empty());
  }
}

TEST(Zstd, ConcatenatedFramesDecodeTogether) {
  const auto a = sample(3000, 1), b = sample(7000, 2);
  auto stream = compress(a, 1);
  // The middle frame hides its size, so the total cannot be had by adding up the headers.
  auto second = frame_without_size(b);
  stream.insert(stream.end(), second.begin(), second.end());
  auto third = compress(a, 11);
  stream.insert(stream.end(), third.begin(), third.end());
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), a.begin(), a.end());

  std::vector<uint8_t> exact(expected.size());
  ASSERT_TRUE(zstd_decompress_exact(stream, exact).has_value());
  EXPECT_EQ(exact, expected);
  auto grown = zstd_decompress(stream, expected.size());
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(*grown, expected);
  // The limit counts across frames: 3000 + 7000 + 3000 is 13000 bytes against 12999, though no
  // single frame comes near it.
  EXPECT_EQ(zstd_decompress(stream, expected.size() - 1).error(), CryptoError::LimitExceeded);
}

TEST(Zstd, MalformedInputIsRefused) {
  const auto data = sample(20000);
  const auto frame = compress(data, 3);
  const auto unsized = frame_without_size(data);
  // Takes the vector by value, so each case damages its own copy and the shared frame stays
  // intact.
  auto with = [](std::vector<uint8_t> v, auto change) {
    change(v);
    return v;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    size_t out_size;
  } cases[] = {
      {"declares fewer bytes than expected", frame, data.size() + 1},
      {"declares more bytes than expected", frame, data.size() - 1},
      {"unsized frame larger than the output", unsized, data.size() - 1},
      {"unsized frame smaller than the output", unsized, data.size() + 1},
      {"truncated", std::vector<uint8_t>(frame.begin(), frame.end() - 5), data.size()},
      {"only the header", std::vector<uint8_t>(frame.begin(), frame.begin() + 6), data.size()},
      {"trailing garbage", with(frame, [](auto& v) { v.push_back(0x42); }), data.size()},
      {"bad magic", with(frame, [](auto& v) { v[0] ^= 1; }), data.size()},
      {"damaged block", with(frame, [](auto& v) { v[v.size() / 2] ^= 0xff; }), data.size()},
      {"empty input", {}, 0},
      // Two frames of the pre-1.0 v0.7 format (magic 0xFD2FB527), as fuzzing found them: the
      // one-shot decoder took them into an empty buffer as empty content.
      {"frames of an old format",
       {0x27, 0xb5, 0x2f, 0xfd, 0x04, 0x58, 0xc5, 0x00, 0x41, 0x27, 0xb5, 0x2f, 0xfd, 0x04, 0x58,
        0xc5, 0x3f, 0x67},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(c.out_size, 0);
    auto r = zstd_decompress_exact(c.input, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CryptoError::InvalidEncoding);
  }
  for (const auto& c : cases) {
    // Names act as the filter: the four size-mismatch cases contain "than", and a new case runs in
    // this loop only if its name does not.
    if (c.name.find("than") != std::string::npos) continue;  // sizes are fine for these
    SCOPED_TRACE(c.name);
    // Far above the 20000 bytes of the sample, so the limit cannot be the reason for a failure.
    auto r = zstd_decompress(c.input, 1 << 20);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CryptoError::InvalidEncoding);
  }
}

// A frame built by hand after the format's description: no content size, not single-segment,
// the given window descriptor byte, and one raw last block holding data.
std::vector<uint8_t> raw_frame_with_window(uint8_t window_descriptor,
                                           std::span<const uint8_t> data) {
  std::vector<uint8_t> f = {0x28, 0xB5, 0x2F, 0xFD, 0x00, window_descriptor};
  // Bit 0 marks the last block, bits 1 and 2 give the type and the size sits above them, in three
  // little-endian bytes: 300 bytes of data give 300 * 8 + 1 = 2401, stored as 61 09 00.
  const uint32_t block_header = (static_cast<uint32_t>(data.size()) << 3) | 1;  // raw, last
  for (int i = 0; i < 3; ++i)
    f.push_back(static_cast<uint8_t>(block_header >> (8 * i)));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Both decoders take a window up to 128 MiB and refuse one beyond it: the streaming decoder
// must hold it, and the exactly sized one must not accept what the other refuses.
TEST(Zstd, WindowsBeyondTheLimitAreRefusedByBothDecoders) {
  const auto data = sample(300);
  // The upper five bits of the descriptor are an exponent e and the lower three a mantissa m, for
  // a window of 2^(10 + e) * (1 + m / 8) bytes. 0x88 has e = 17 and m = 0, which is 2^27 or 128
  // MiB; 0x89 adds one eighth and gives 144 MiB.
  const struct {
    uint8_t descriptor;
    bool accepted;
  } cases[] = {
      {0x00, true},   // 1 KiB
      {0x88, true},   // exactly 128 MiB
      {0x89, false},  // 144 MiB
      {0x90, false},  // 256 MiB
      {0xAD, false},  // about 3.25 GiB
      {0xFF, false},  // the largest the byte can say
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.descriptor));
    // The content is the same 300 bytes each time, so the window byte alone decides the outcome.
    const auto frame = raw_frame_with_window(c.descriptor, data);
    std::vector<uint8_t> exact(data.size());
    auto r = zstd_decompress_exact(frame, exact);
    auto grown = zstd_decompress(frame, 1 << 20);
    EXPECT_EQ(r.has_value(), c.accepted);
    ASSERT_EQ(grown.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(exact, data);
      EXPECT_EQ(*grown, data);
    } else {
      EXPECT_EQ(r.error(), CryptoError::InvalidEncoding);
      EXPECT_EQ(grown.error(), CryptoError::InvalidEncoding);
    }
  }
}

TEST(Zstd, LimitIsEnforcedWithAndWithoutDeclaredSizes) {
  const auto data = sample(300000);
  // One frame declares its size and the other does not; the limit must hold either way.
  for (const auto& frame : {compress(data, 1), frame_without_size(data)}) {
    EXPECT_EQ(zstd_decompress(frame, data.size() - 1).error(), CryptoError::LimitExceeded);
    EXPECT_EQ(zstd_decompress(frame, 0).error(), CryptoError::LimitExceeded);
    auto ok = zstd_decompress(frame, data.size());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, data);
  }
  // Highly compressible: a small frame that would expand far past the limit.
  std::vector<uint8_t> zeros(8 << 20, 0);
  auto bomb = frame_without_size(zeros);
  // 8 MiB in under 4096 bytes is an expansion of more than 2048 times, with no size in the header
  // to announce it.
  ASSERT_LT(bomb.size(), 4096u);
  EXPECT_EQ(zstd_decompress(bomb, 1 << 20).error(), CryptoError::LimitExceeded);
}

}  // namespace
}  // namespace tarnel::crypto
