/*
 * Tests the encodings behind compression frames, from varints and the choice of codec up to frame
 * manifests, segment payloads and symlink payloads. Values go through an encoder and back, and
 * faults are then made by editing the bytes or by encoding a value that the decoder must refuse.
 * The helper manifest supplies a valid frame whose numbers later offsets rely on, so changing its
 * id or lengths moves the bytes that the segment test edits.
 */
#include "tarnel_api/file_format/compression_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/zstd_codec.h"
#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/file_format/segment_payload.h"
#include "tarnel_api/file_format/symlink_payload.h"
#include "tarnel_api/file_format/varint.h"
#include "test_support.h"

namespace tarnel::file_format {
namespace {

using namespace testing;

// Dereferences the result unchecked, so it is only for paths known to be valid.
model::TarnelPath path(std::string_view text) {
  return std::move(*model::TarnelPath::from_api(text, false));
}

// Makes slices of ten bytes laid end to end: slice 4095 covers 40950 to 40960, exactly the end of
// the plain data. The offset wraps after 4096 slices, so a manifest of 4097 still has each slice
// within the frame and breaks nothing but the count limit.
CompressionFrameManifest manifest(size_t slices) {
  CompressionFrameManifest m;
  m.frame_id = 300;
  m.codec = kFrameCodecZstd;
  m.plain_length = 4096 * 10;
  m.stored_length = 1000;
  m.checksum.fill(0xCD);
  for (size_t i = 0; i < slices; ++i) {
    m.slices.push_back(CompressionFrameSlice{path("/dir/file" + std::to_string(i)), 0644, 10, 0,
                                             i % 4096 * 10, 10});
  }
  return m;
}

TEST(Varint, VectorsAndShortestForm) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    uint64_t value;
  };
  const uint64_t two63 = uint64_t{1} << 63;
  for (const Case& c :
       {Case{{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true, two63},
        Case{{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, true, two63},
        Case{{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, false, 0},
        Case{{0x80}, false, 0}, Case{{}, false, 0}, Case{{0x00}, true, 0},
        Case{{0xAC, 0x02}, true, 300}}) {
    size_t pos = 0;
    auto r = take_varint(c.bytes, pos);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
      EXPECT_EQ(pos, c.bytes.size());
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
      // A failed read leaves the position where it was.
      EXPECT_EQ(pos, 0u);
    }
  }
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{16383}, UINT64_MAX}) {
    std::vector<uint8_t> out;
    put_varint(out, v);
    EXPECT_EQ(out.size(), varint_len(v));
    // Seven bits go into each byte, rounded up: 127 has 7 bits and takes one byte, 128 has 8 and
    // takes two, UINT64_MAX takes ten. Zero is set apart because __builtin_clzll is undefined for
    // it.
    EXPECT_EQ(out.size(), v == 0 ? 1 : (64 - static_cast<size_t>(__builtin_clzll(v)) + 6) / 7);
    size_t pos = 0;
    EXPECT_EQ(take_varint(out, pos), v);
  }
}

TEST(CompressionFrame, CodecChoice) {
  auto compressible = std::vector<uint8_t>(1 << 20, 0);
  // Levels of zero and below turn compression off, even for data that would shrink well.
  EXPECT_EQ(encode_compression_frame_with_level(compressible, 0).codec, kFrameCodecStored);
  EXPECT_EQ(encode_compression_frame_with_level(compressible, -5).codec, kFrameCodecStored);
  auto z = encode_compression_frame_with_level(compressible, 3);
  EXPECT_EQ(z.codec, kFrameCodecZstd);
  auto back = decode_compression_frame(z.codec, z.stored.span(), compressible.size());
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::ranges::equal(back->span(), compressible));
  // Noise does not get smaller at any effort, so the frame falls back to the stored codec and
  // holds the input unchanged.
  auto random = noise(65536);
  auto r = encode_compression_frame_with_level(random, 11);
  EXPECT_EQ(r.codec, kFrameCodecStored);
  EXPECT_TRUE(std::ranges::equal(r.stored.span(), random));
}

TEST(CompressionFrame, DecodeChecks) {
  const Error limit = Error::security_limit("compression-frame exceeds safety limit");
  // The limit is 4 MiB, and 4194305 is one byte past it. The data is empty, so the declared length
  // alone brings the refusal.
  EXPECT_EQ(decode_compression_frame(0, {}, 4194305).error(), limit);
  EXPECT_EQ(validate_compression_frame_lengths(4194305, 0).error(), limit);
  // Stored bytes may not outnumber the plain ones.
  EXPECT_EQ(validate_compression_frame_lengths(10, 11).error().kind(), ErrorKind::CorruptRecord);
  auto ten = pattern(10);
  // Codec 0 holds the data as it is, so its ten bytes must match the declared length exactly,
  // neither 9 nor 11. Codec 2 is unknown.
  EXPECT_EQ(decode_compression_frame(0, ten, 9).error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(decode_compression_frame(0, ten, 11).error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(decode_compression_frame(2, ten, 10).error().kind(), ErrorKind::CorruptRecord);

  // A frame declaring 100 bytes is refused for 101 before it is decoded.
  std::vector<uint8_t> hundred;
  ASSERT_TRUE(crypto::zstd_compress(std::vector<uint8_t>(100, 'a'), 1, hundred));
  EXPECT_EQ(decode_compression_frame(1, hundred, 101).error().kind(), ErrorKind::CorruptRecord);
  EXPECT_TRUE(decode_compression_frame(1, hundred, 100));
  // Without a content-size field the output length itself is checked. The frame is the
  // output of `zstd --no-content-size --no-check` for 1000 bytes "a".
  std::vector<uint8_t> no_size = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x58, 0x4d, 0x00, 0x00,
                                  0x10, 0x61, 0x61, 0x01, 0x00, 0xe3, 0x2b, 0x80, 0x05};
  auto ok = decode_compression_frame(1, no_size, 1000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->span().begin(), ok->span().end()), std::string(1000, 'a'));
  // The same frame yields 1000 bytes, which is one too few here and one too many on the next line.
  EXPECT_EQ(decode_compression_frame(1, no_size, 1001).error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(decode_compression_frame(1, no_size, 999).error().kind(), ErrorKind::CorruptRecord);
  // These are only the four bytes that open a zstd frame, with no frame header after them.
  EXPECT_EQ(
      decode_compression_frame(1, std::vector<uint8_t>{0x28, 0xB5, 0x2F, 0xFD}, 4).error().kind(),
      ErrorKind::CorruptRecord);
}

TEST(FrameManifest, RoundTripAndSliceLimits) {
  for (size_t n : {size_t{0}, size_t{1}, kMaxManifestSlices}) {
    auto m = manifest(n);
    auto bytes = encode_compression_frame_manifest(m);
    ASSERT_TRUE(bytes) << n;
    EXPECT_EQ(decode_compression_frame_manifest(*bytes), m);
  }
  const Error too_many =
      Error::security_limit("compression-frame manifest contains too many slices");
  EXPECT_EQ(encode_compression_frame_manifest(manifest(4097)).error(), too_many);
  // The decoder refuses the count itself.
  auto bytes = *encode_compression_frame_manifest(manifest(0));
  // With no slices the manifest ends in its count, and a zero varint is a single byte, so dropping
  // one byte removes exactly the count. The new count has no slices behind it, which shows that it
  // is checked before any slice is read.
  bytes.pop_back();  // the zero slice count
  put_varint(bytes, 4097);
  EXPECT_EQ(decode_compression_frame_manifest(bytes).error(), too_many);

  // 4096 slices of long paths pass 1 MiB.
  auto big = manifest(0);
  // The count of 4096 is allowed, so only the size can fail. Each path has 256 bytes, and 4096 *
  // 256 is already 1 MiB before the other fields are added.
  big.slices.assign(4096,
                    CompressionFrameSlice{path("/" + std::string(255, 'p')), 0644, 0, 0, 0, 0});
  EXPECT_EQ(encode_compression_frame_manifest(big).error(),
            Error::security_limit("compression-frame manifest exceeds safety limit"));
}

TEST(FrameManifest, SliceFaults) {
  struct Case {
    uint64_t file_size, file_offset, length;
    bool ok;
  };
  // A slice at offset 8 with length 3 ends at 11: a file of 10 bytes is too short, one of 11 just
  // fits. A file size of 0 turns the check off.
  for (Case c : {Case{10, 8, 3, false}, Case{0, 8, 3, true}, Case{11, 8, 3, true}}) {
    auto m = manifest(0);
    m.slices.push_back(
        CompressionFrameSlice{path("/f"), 0600, c.file_size, c.file_offset, 0, c.length});
    auto r = decode_compression_frame_manifest(*encode_compression_frame_manifest(m));
    ASSERT_EQ(r.has_value(), c.ok) << c.file_size;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
    }
  }
  auto m = manifest(0);
  // A mode beyond 0777 is reported as InvalidInput, not as a corrupt record.
  m.slices.push_back(CompressionFrameSlice{path("/f"), 01000, 0, 0, 0, 1});
  auto r = decode_compression_frame_manifest(*encode_compression_frame_manifest(m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  auto past = manifest(0);
  // The slice starts where the plain data ends, so even one byte lies outside the frame.
  past.slices.push_back(CompressionFrameSlice{path("/f"), 0600, 0, 0, past.plain_length, 1});
  EXPECT_EQ(
      decode_compression_frame_manifest(*encode_compression_frame_manifest(past)).error().kind(),
      ErrorKind::CorruptRecord);
  auto trailing = *encode_compression_frame_manifest(manifest(1));
  trailing.push_back(0);
  EXPECT_EQ(decode_compression_frame_manifest(trailing).error().kind(), ErrorKind::CorruptRecord);

  auto twice = manifest(0);
  twice.slices.push_back(CompressionFrameSlice{path("/f"), 0600, 0, 0, 0, 5});
  twice.slices.push_back(CompressionFrameSlice{path("/f"), 0644, 0, 0, 0, 5});
  // Both slices match, and the first one wins. The result points into the slices vector, so it is
  // valid only as long as that vector is not changed.
  EXPECT_EQ(twice.slice_for(path("/f"), 0, 0, 5), &twice.slices[0]);
  EXPECT_EQ(twice.slice_for(path("/f"), 0, 0, 6), nullptr);
}

TEST(SegmentPayload, ManifestOnlyInTheFirstSegment) {
  auto m = manifest(3);
  auto data = pattern(600);
  auto first = encode_compression_frame_segment_payload(m, 0, data);
  ASSERT_TRUE(first);
  auto view = decode_compression_frame_segment_payload_view(first->span());
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->manifest);
  EXPECT_EQ(*view->manifest, m);
  EXPECT_TRUE(std::ranges::equal(view->data, data));
  EXPECT_EQ(view->data.data() + view->data.size(), first->data() + first->size());  // a view
  EXPECT_EQ(view->frame_id, 300u);
  EXPECT_EQ(view->codec, kFrameCodecZstd);

  auto later = encode_compression_frame_segment_payload(m, 1, pattern(10));
  ASSERT_TRUE(later);
  // magic, version, id (2 bytes), codec, plain (3 bytes), stored (2 bytes), checksum.
  size_t at = 5 + 2 + 1 + 3 + 2 + 32;
  EXPECT_EQ((std::vector<uint8_t>(later->data() + at, later->data() + at + 3)),
            (std::vector<uint8_t>{0, 0, 0}));
  auto v2 = decode_compression_frame_segment_payload_view(later->span());
  ASSERT_TRUE(v2);
  EXPECT_FALSE(v2->manifest);
  EXPECT_EQ(v2->segment_offset, 1u);

  // Takes the bytes by value and returns only whether they were refused as corrupt, so no view
  // outlives them.
  auto fault = [](std::vector<uint8_t> p) {
    auto r = decode_compression_frame_segment_payload_view(p);
    return r ? false : r.error().kind() == ErrorKind::CorruptRecord;
  };
  std::vector<uint8_t> base(later->span().begin(), later->span().end());
  auto extra = base;
  extra.push_back(0);
  EXPECT_TRUE(fault(extra));
  auto stored_one = base;
  stored_one[at + 2] = 1;  // manifest stored length 1 without a manifest
  // Supplies the one byte that the length now promises, so the payload is not refused merely for
  // being too short.
  stored_one.insert(stored_one.begin() + static_cast<long>(at + 3), 0);
  EXPECT_TRUE(fault(stored_one));
  // The piece would run from 995 to 1005, past the stored length of 1000. The encoder lets this
  // through and the decoder catches it.
  auto beyond = encode_compression_frame_segment_payload(m, 995, pattern(10));
  EXPECT_TRUE(fault({beyond->span().begin(), beyond->span().end()}));

  // A manifest naming other frame fields than its segment.
  for (int field = 0; field < 5; ++field) {
    auto other = m;
    auto seg = m;
    // Each change is small enough to leave the manifest valid by itself, with its slices still
    // inside the plain data, so the disagreement with the segment is the fault being tested.
    switch (field) {
      case 0:
        other.frame_id++;
        break;
      case 1:
        other.codec = 0;
        break;
      case 2:
        other.plain_length++;
        break;
      case 3:
        other.stored_length--;
        break;
      default:
        other.checksum[0] ^= 1;
        break;
    }
    auto manifest_bytes = *encode_compression_frame_manifest(other);
    // Written by hand because the segment encoder takes the frame fields and the manifest from one
    // value and cannot make them disagree. The two closing zeros stand for a segment at offset
    // zero with no data.
    std::vector<uint8_t> p{'T', 'N', 'C', 'S', 1};
    write_frame_fields(p, seg);
    put_varint(p, manifest_bytes.size());
    put_varint(p, 0);
    put_varint(p, manifest_bytes.size());
    p.insert(p.end(), manifest_bytes.begin(), manifest_bytes.end());
    put_varint(p, 0);
    put_varint(p, 0);
    EXPECT_TRUE(fault(p)) << field;
  }
}

// A writer that compressed into a buffer with room in front puts the first segment's head there:
// head and stored bytes must be the payload the copying encoder makes, and the head must fit the
// room that the slices alone bound, whatever ids and lengths the frame gets.
TEST(SegmentPayload, FirstSegmentHeadIsThePayloadBeforeItsDataAndFitsItsBound) {
  constexpr uint64_t kMax = ~uint64_t{0};
  // The largest numbers need ten-byte varints, the widest there are. Nothing in this test is
  // decoded, so values far past the decoder's limits do no harm.
  auto widest = [&](CompressionFrameManifest m) {
    m.frame_id = kMax;
    m.plain_length = kMax;
    m.stored_length = kMax;
    return m;
  };
  auto long_paths = manifest(0);
  for (size_t i = 0; i < 300; ++i) {
    long_paths.slices.push_back(CompressionFrameSlice{
        path("/" + std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i)), 0777,
        kMax, kMax, kMax, kMax});
  }
  auto piece = manifest(0);
  // The seventh 2 MiB piece of a file, with the file size left at 0.
  piece.slices.push_back(CompressionFrameSlice{path("/big"), 0600, 0, 6 * 2097152, 0, 2097152});
  const std::vector<std::pair<const char*, CompressionFrameManifest>> cases = {
      {"no slice", manifest(0)},
      {"one small file", manifest(1)},
      {"many small files", manifest(500)},
      {"a piece of a large file", piece},
      {"long paths and the widest numbers", long_paths},
      {"the widest frame fields", widest(manifest(3))},
  };
  for (const auto& [name, m] : cases) {
    // The head includes the length of the data, which as a varint takes one byte for 0 and 1 but
    // three for 70000.
    for (size_t len : {size_t{0}, size_t{1}, size_t{70000}}) {
      const auto data = pattern(len);
      auto head = encode_compression_frame_first_segment_head(m, data.size());
      ASSERT_TRUE(head) << name;
      auto payload = encode_compression_frame_segment_payload(m, 0, data);
      ASSERT_TRUE(payload) << name;
      std::vector<uint8_t> joined(head->span().begin(), head->span().end());
      joined.insert(joined.end(), data.begin(), data.end());
      EXPECT_TRUE(std::ranges::equal(joined, payload->span())) << name << " " << len;
      // The bound is given the slices and not the frame fields, so it must allow for the widest of
      // those.
      EXPECT_LE(head->size(), first_segment_head_bound(m.slices)) << name;
    }
  }
}

TEST(SymlinkPayload, RoundTripAndFaults) {
  auto payload = encode_symlink_payload(path("/docs/link"), path("/docs/target"));
  auto decoded = decode_symlink_payload(payload.span());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->link.text(), "/docs/link");
  EXPECT_EQ(decoded->target.text(), "/docs/target");
  std::vector<uint8_t> trailing(payload.span().begin(), payload.span().end());
  trailing.push_back(0);
  EXPECT_EQ(decode_symlink_payload(trailing).error().kind(), ErrorKind::CorruptRecord);
  // The link has a length of 1 and its one byte, and then the input ends where the target should
  // begin.
  EXPECT_EQ(decode_symlink_payload(std::vector<uint8_t>{1, 0, 'x'}).error().kind(),
            ErrorKind::CorruptRecord);
  // "/e" followed by U+0301: not in NFC.
  std::vector<uint8_t> decomposed = {4, 0, '/', 'e', 0xCC, 0x81, 2, 0, '/', 't'};
  EXPECT_EQ(decode_symlink_payload(decomposed).error().kind(), ErrorKind::InvalidPath);
  std::vector<uint8_t> bad_utf8 = {2, 0, '/', 0xFF, 2, 0, '/', 't'};
  EXPECT_EQ(decode_symlink_payload(bad_utf8).error().kind(), ErrorKind::CorruptRecord);
}

}  // namespace
}  // namespace tarnel::file_format
