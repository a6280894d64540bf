/*
 * Checks the page codec from object stream to finished page. Objects become a stream, the stream
 * goes into an envelope that may compress it, and the envelope is sealed under a key or, for a
 * public kind, stored behind a checksum. Tests usually ask for a page size, encode at that size,
 * then decode and compare payloads. The raw offsets follow one layout: protection mode at 10,
 * nonce at 32 to 43, body length at 44, header checksum at 64, body at 96. Damaged input is
 * matched to an exact error kind, because truncation, corruption and a failed seal are reported
 * differently.
 */
#include "tarnel_api/file_format/page.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/object_stream.h"
#include "tarnel_api/file_format/page_body.h"
#include "tarnel_api/file_format/page_object_packer.h"
#include "tarnel_api/file_format/page_seal.h"
#include "test_support.h"

namespace tarnel::file_format {
namespace {

using namespace testing;

const std::vector<uint8_t> kKey = pattern(32, 3);

std::vector<PageObject> one(uint8_t kind, std::vector<uint8_t> payload, uint64_t id = 5) {
  std::vector<PageObject> v;
  v.push_back(object(kind, id, std::move(payload)));
  return v;
}

// The checksum covers the first 64 header bytes and is stored right after them. A test that edits
// a header field calls this so that decoding gets past the checksum and reaches the next check.
void reseal_header(std::vector<uint8_t>& page) {
  auto sum = file_format::strong_checksum({page.data(), 64});
  std::memcpy(page.data() + 64, sum.data(), sum.size());
}

// A page that decodes yields 255 in place of an error kind, so the comparison fails like any other
// expectation and error() is not called on a result that holds a value.
ErrorKind decode_error(const std::vector<uint8_t>& page, const model::TarnelId& id,
                       std::span<const uint8_t> key) {
  auto r = decode_page(page, id, key);
  return r ? static_cast<ErrorKind>(255) : r.error().kind();
}

TEST(Page, SealedRoundTripOfSeveralObjects) {
  std::vector<PageObject> objects;
  objects.push_back(object(2, 1, pattern(3000)));
  objects.push_back(object(6, 2, {}));
  objects.push_back(object(17, 3, bytes_of("auth")));
  auto size = page_size_for_encoded_objects(objects);
  ASSERT_TRUE(size);
  auto a = encode_page(*size, test_id(), 4096, 9, kKey, objects);
  auto b = encode_page(*size, test_id(), 4096, 9, kKey, objects);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), *size);
  EXPECT_EQ(crypto::load_u16(a->data() + 10), 0);  // sealed
  // Bytes 32 to 43 hold the 12-byte nonce. Two encodings of the same input must differ there,
  // because using one nonce twice under one key would undermine the sealing.
  EXPECT_NE(std::vector<uint8_t>(a->begin() + 32, a->begin() + 44),
            std::vector<uint8_t>(b->begin() + 32, b->begin() + 44));
  EXPECT_NE(*a, *b);
  auto decoded = decode_page(*a, test_id(), kKey);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->page_offset, 4096u);
  EXPECT_EQ(decoded->write_sequence, 9u);
  // decode_page takes no expected offset and returns the one it found in the header. The caller
  // compares it with the place it read from, which catches an intact page found in the wrong
  // place: 4096 matches, 5120 is refused.
  EXPECT_TRUE(check_page_offset(*decoded, 4096));
  EXPECT_EQ(check_page_offset(*decoded, 5120).error().kind(), ErrorKind::CorruptRecord);
  ASSERT_EQ(decoded->objects.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decoded->objects[i].kind, objects[i].kind);
    EXPECT_EQ(decoded->objects[i].id, objects[i].id);
    EXPECT_EQ(payload_bytes(decoded->objects[i]), payload_bytes(objects[i]));
    EXPECT_FALSE(decoded->objects[i].payload.is_secure());
  }
  // Only header and body are needed, not the padding.
  uint32_t body = crypto::load_u32(a->data() + 44);
  std::vector<uint8_t> exact(a->begin(), a->begin() + 96 + body);
  EXPECT_TRUE(decode_page(exact, test_id(), kKey));
  exact.pop_back();
  EXPECT_EQ(decode_error(exact, test_id(), kKey), ErrorKind::Truncated);
}

TEST(Page, EmptyAndPublicPages) {
  EXPECT_EQ(page_size_for_encoded_objects({}), 1024u);
  // A page with no objects still takes 1024 bytes and is sealed, so reading it back needs the key.
  // A public page without objects is refused in the next test.
  auto empty = encode_page(1024, test_id(), 96, 1, kKey, {});
  ASSERT_TRUE(empty);
  auto decoded = decode_page(*empty, test_id(), kKey);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->objects.empty());

  auto dir = encode_page(1024, test_id(), 96, 1, kKey, one(9, bytes_of("directory")));
  ASSERT_TRUE(dir);
  // Kind 9 makes the page public: mode 1, and zeros where a sealed page has its nonce.
  EXPECT_EQ(crypto::load_u16(dir->data() + 10), 1);
  EXPECT_TRUE(std::all_of(dir->begin() + 32, dir->begin() + 44, [](uint8_t b) { return b == 0; }));
  // The body length counts the 32-byte checksum at 96 as well as the content at 128, so the
  // content is body - 32 bytes long. Without the subtraction the sum would run on into the
  // padding.
  uint32_t body = crypto::load_u32(dir->data() + 44);
  auto sum = file_format::strong_checksum({dir->data() + 128, body - 32u});
  EXPECT_TRUE(std::equal(sum.begin(), sum.end(), dir->begin() + 96));
  auto any_key = decode_page(*dir, test_id(), {});
  ASSERT_TRUE(any_key);
  EXPECT_EQ(payload_bytes(any_key->objects[0]), bytes_of("directory"));
}

TEST(Page, RefusesMixedKindsAndPublicEmptyPage) {
  // A page has a single protection mode, so public kind 9 cannot share one with sealed kind 2.
  // Sizing refuses the mix too, so a caller learns of it before encoding.
  std::vector<PageObject> mixed;
  mixed.push_back(object(9, 1, bytes_of("d")));
  mixed.push_back(object(2, 2, bytes_of("t")));
  EXPECT_EQ(encode_page(1024, test_id(), 96, 1, kKey, mixed).error().kind(),
            ErrorKind::CorruptRecord);
  EXPECT_EQ(page_size_for_encoded_objects(mixed).error().kind(), ErrorKind::CorruptRecord);

  // Public page carrying no objects, built by hand.
  auto env = encode_page_body_plaintext(*encode_object_stream({}), true);
  std::vector<uint8_t> page(1024, 0);
  auto sum = file_format::strong_checksum(env.span());
  std::memcpy(page.data() + 96, sum.data(), 32);
  std::memcpy(page.data() + 128, env.data(), env.size());
  write_page_header(page.data(), {ProtectionMode::Public, 96, 1, file_format::Nonce{},
                                  static_cast<uint32_t>(32 + env.size())});
  EXPECT_EQ(decode_error(page, test_id(), kKey), ErrorKind::CorruptRecord);
}

TEST(Page, HeaderChangesAndWrongKeys) {
  auto page = *encode_page(2048, test_id(), 8192, 4, kKey, one(2, pattern(500)));
  // Changed without recomputing the checksum: CorruptRecord at every header byte.
  for (size_t i = 0; i < 96; ++i) {
    auto damaged = page;
    damaged[i] ^= 0x01;
    ASSERT_EQ(decode_error(damaged, test_id(), kKey), ErrorKind::CorruptRecord) << i;
  }
  // Changed with the checksum recomputed: the associated data or nonce no longer match.
  for (size_t at : {16u, 24u, 32u, 43u}) {
    auto damaged = page;
    damaged[at] ^= 0x01;
    reseal_header(damaged);
    EXPECT_EQ(decode_error(damaged, test_id(), kKey), ErrorKind::InvalidKey) << at;
  }
  auto body = page;
  // Byte 200 lies beyond the 96-byte header, so the header still checks out and the seal is what
  // fails. Another id or another key gives the same error kind, so a caller cannot tell damage
  // from a wrong key.
  body[200] ^= 0x80;
  EXPECT_EQ(decode_error(body, test_id(), kKey), ErrorKind::InvalidKey);
  EXPECT_EQ(decode_error(page, test_id(0x22), kKey), ErrorKind::InvalidKey);
  EXPECT_EQ(decode_error(page, test_id(), pattern(32, 4)), ErrorKind::InvalidKey);
  EXPECT_EQ(decode_error(std::vector<uint8_t>(95), test_id(), kKey), ErrorKind::Truncated);
}

TEST(Page, SizingRules) {
  auto big = one(2, pattern(131000));
  // The answer of page_size_for_objects is no promise that the body fits: header and payload alone
  // are 96 + 131000 = 131096 bytes, yet it returns 131072. The refusal comes from the call that
  // encodes the objects.
  EXPECT_EQ(page_size_for_objects(big), 131072u);
  EXPECT_EQ(page_size_for_encoded_objects(big).error(),
            Error::security_limit("page body exceeds maximum page size"));
  // Kind 4 is not held to 131072 bytes. It already needs more than 131096, and the next multiple
  // of 1024 is 132096.
  EXPECT_EQ(page_size_for_objects(one(4, pattern(131000))), 132096u);
  EXPECT_EQ(page_size_for_encoded_objects(one(4, pattern(131000))), 132096u);
  // Compression makes a large but repetitive object fit a small page.
  EXPECT_EQ(page_size_for_encoded_objects(one(2, std::vector<uint8_t>(100000, 0))), 1024u);

  struct Case {
    uint64_t stored, max;
    uint64_t size;  // 0: refused
  };
  // Lengths round up to a multiple of 1024: 1024 stays, 1025 becomes 2048. Under kMaxPageSize
  // 131072 is still accepted and one more byte is refused.
  for (Case c : {Case{96, kMaxPageSize, 1024}, Case{1024, kMaxPageSize, 1024},
                 Case{1025, kMaxPageSize, 2048}, Case{131072, kMaxPageSize, 131072},
                 Case{131073, kMaxPageSize, 0}}) {
    auto r = page_size_for_stored_len(c.stored, c.max);
    if (c.size) {
      EXPECT_EQ(r, c.size) << c.stored;
    } else {
      EXPECT_EQ(r.error(), Error::security_limit("page body exceeds maximum page size"));
    }
  }
  // UINT64_MAX rounded up to a multiple of 1024 does not fit in 64 bits, so this has to end in an
  // error and not wrap to a tiny size.
  EXPECT_EQ(page_size_for_stored_len(UINT64_MAX, kMaxLargePageSize).error(),
            Error::security_limit("page is too large"));

  EXPECT_EQ(encode_page(95, test_id(), 96, 1, kKey, {}).error(),
            Error::security_limit("page is smaller than the header"));
  // Noise does not shrink, so 1500 bytes need a 2048-byte page. Asking for 1024 must fail and not
  // cut the body short.
  auto objects = one(2, noise(1500));
  auto size = *page_size_for_encoded_objects(objects);
  EXPECT_EQ(size, 2048u);
  EXPECT_EQ(encode_page(size - 1024, test_id(), 96, 1, kKey, objects).error(),
            Error::security_limit("page body exceeds physical page size"));

  auto page = *encode_page(size, test_id(), 96, 1, kKey, objects);
  // The 96 header bytes are enough to learn the physical size, so the rest of the page need not be
  // read first. A slice of 95 is CorruptRecord here, while decode_page calls the same length
  // Truncated.
  EXPECT_EQ(physical_page_size_from_page_slice({page.data(), 96}), 2048u);
  EXPECT_EQ(physical_page_size_from_page_slice({page.data(), 95}).error().kind(),
            ErrorKind::CorruptRecord);
  EXPECT_EQ(read_u32_le(std::vector<uint8_t>{1, 2, 3, 4}), 0x04030201u);
  EXPECT_EQ(read_u32_le(std::vector<uint8_t>(3)).error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(read_u32_le(std::vector<uint8_t>(5)).error().kind(), ErrorKind::CorruptRecord);
}

TEST(Page, StagedBodyIsSealedWithoutRecompressing) {
  auto objects = one(3, std::vector<uint8_t>(50000, 'x'));
  // The order is fixed: encode the body, take the page size from it, then seal. That size must
  // equal the one computed from the objects, or the two routes would disagree on the room the page
  // takes.
  auto body = encode_page_plaintext(objects);
  ASSERT_TRUE(body);
  auto size = page_size_for_encoded_body(*body);
  ASSERT_EQ(size, page_size_for_encoded_objects(objects));
  auto page = seal_page_body(*size, test_id(), 96, 2, kKey, *body);
  ASSERT_TRUE(page);
  auto decoded = decode_page(*page, test_id(), kKey);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(payload_bytes(decoded->objects[0]), std::vector<uint8_t>(50000, 'x'));
}

// The objects of a decoded page are views into the one decrypted buffer: each payload, its
// copies and moves show exactly its own bytes, and a view outlives the page it came from.
TEST(Page, FileDataPageHandsOverItsObjectsInPlace) {
  std::vector<PageObject> objects;
  objects.push_back(object(4, 1, pattern(100, 9)));
  objects.push_back(object(5, 2, noise(70000)));
  objects.push_back(object(5, 3, pattern(300, 4)));
  // Large payloads are sealed from where they lie, the last one from an offset that is not a
  // multiple of any block size.
  objects.push_back(object(5, 4, pattern(5001, 7)));
  auto page = encode_page(page_size_for_objects(objects), test_id(), 2048, 4, kKey, objects);
  ASSERT_TRUE(page);
  auto decoded = decode_page(*page, test_id(), kKey);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->objects.size(), 4u);
  EXPECT_EQ(payload_bytes(decoded->objects[0]), pattern(100, 9));
  EXPECT_EQ(payload_bytes(decoded->objects[2]), pattern(300, 4));
  EXPECT_EQ(payload_bytes(decoded->objects[3]), pattern(5001, 7));
  // This reference dangles once decoded->objects is cleared below, so the payload is moved out
  // before that.
  PageObject& middle = decoded->objects[1];
  EXPECT_EQ(middle.payload.len(), 70000u);
  EXPECT_EQ(payload_bytes(middle), noise(70000));

  auto clone = middle.try_clone();
  ASSERT_TRUE(clone);
  EXPECT_EQ(payload_bytes(*clone), noise(70000));
  PlainBytes copy = *middle.payload.plain_bytes();
  EXPECT_EQ(std::vector<uint8_t>(copy.span().begin(), copy.span().end()), noise(70000));
  PlainBytes moved = std::move(copy);
  EXPECT_EQ(moved.size(), 70000u);
  // Comparing with noise(1) relies on noise giving the same first byte whatever length is asked
  // for.
  EXPECT_EQ(moved[0], noise(1)[0]);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the moved-from state
  // The taken payload must keep the decrypted buffer alive by itself. If it merely borrowed the
  // buffer from the page, the reads after clear() would touch freed memory.
  PagePayload taken = std::move(middle.payload);
  decoded->objects.clear();
  EXPECT_EQ(taken.len(), 70000u);
  ASSERT_NE(taken.plain_bytes(), nullptr);
  EXPECT_EQ(
      std::vector<uint8_t>(taken.plain_bytes()->span().begin(), taken.plain_bytes()->span().end()),
      noise(70000));
}

// One buffer serves every page a cache writes: each page comes out whole whatever the buffer
// held before (a larger page, another kind), its padding zero, and a public page byte for byte
// the page encode_page makes.
TEST(Page, ReusedBufferEncodesEachPageWhole) {
  struct Case {
    const char* name;
    std::vector<PageObject> objects;
    bool sealed_body;  // sealed from an encoded body rather than from the objects
  };
  // The order matters: the largest page comes first, so the smaller ones are written over its
  // leftovers, and sealed and public pages follow each other.
  std::vector<Case> cases;
  cases.push_back({"large file data", {}, false});
  cases.back().objects.push_back(object(4, 1, noise(300000)));
  cases.back().objects.push_back(object(4, 2, pattern(9000, 3)));
  cases.push_back({"small record page", one(2, pattern(700, 5)), false});
  cases.push_back({"public directory", one(9, bytes_of("directory")), false});
  cases.push_back({"staged body", one(3, std::vector<uint8_t>(50000, 'x')), true});
  cases.push_back({"file data again, smaller", one(4, pattern(20000, 8), 7), false});
  page_api::ZeroizingBuffer buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = page_size_for_encoded_objects(c.objects);
    ASSERT_TRUE(size);
    if (c.sealed_body) {
      auto body = encode_page_plaintext(c.objects);
      ASSERT_TRUE(body);
      ASSERT_TRUE(seal_page_body_into(buffer, *size, test_id(), 4096, 3, kKey, *body));
    } else {
      ASSERT_TRUE(encode_page_into(buffer, *size, test_id(), 4096, 3, kKey, c.objects));
    }
    // The buffer must shrink as well as grow. After a first page of more than 300000 bytes it has
    // to report the much smaller size of the next one.
    ASSERT_EQ(buffer.size(), *size);
    const std::vector<uint8_t> page(buffer.span().begin(), buffer.span().end());
    const uint32_t body = crypto::load_u32(page.data() + 44);
    EXPECT_TRUE(
        std::all_of(page.begin() + 96 + body, page.end(), [](uint8_t b) { return b == 0; }));
    auto decoded = decode_page(page, test_id(), kKey);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->objects.size(), c.objects.size());
    for (size_t i = 0; i < c.objects.size(); ++i)
      EXPECT_EQ(payload_bytes(decoded->objects[i]), payload_bytes(c.objects[i]));
    // A sealed page gets a new nonce at each encoding, so its bytes cannot be compared with a
    // second encoding. A public page has a zero nonce and repeats exactly.
    if (crypto::load_u16(page.data() + 10) == 1) {
      EXPECT_EQ(page, encode_page(*size, test_id(), 4096, 3, kKey, c.objects).value());
    }
  }
}

TEST(ObjectStream, EdgeCases) {
  auto empty = encode_object_stream({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::vector<uint8_t>(empty->span().begin(), empty->span().end()),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(decode_object_stream(empty->span())->empty());

  auto good = *encode_object_stream(one(2, bytes_of("abc")));
  auto decode_fault = [](std::vector<uint8_t> s) {
    auto r = decode_object_stream(s);
    return r ? false : r.error().kind() == ErrorKind::CorruptRecord;
  };
  std::vector<uint8_t> base(good.span().begin(), good.span().end());
  // Offsets count from the start of the stream: the object count fills 0 to 3, then the first
  // object has its kind at 4, version at 5, flags from 6 and payload length at 16.
  auto with = [&](size_t at, uint8_t v) {
    auto s = base;
    s[at] = v;
    return s;
  };
  EXPECT_TRUE(decode_fault({1, 0, 0, 0}));
  EXPECT_TRUE(decode_fault({0, 0, 0}));
  EXPECT_TRUE(decode_fault(with(4, 18)));  // kind
  EXPECT_TRUE(decode_fault(with(4, 0)));
  EXPECT_TRUE(decode_fault(with(5, 2)));  // version
  EXPECT_TRUE(decode_fault(with(6, 1)));  // flags
  auto trailing = base;
  trailing.push_back(0);
  EXPECT_TRUE(decode_fault(trailing));
  auto huge = base;
  // The first payload begins at byte 24. Adding 2^64 - 1 to that in 64 bits wraps to 23, which
  // would look in range, so a plain sum cannot be used to find the end.
  std::memset(huge.data() + 16, 0xFF, 8);  // payload length 2^64 - 1
  EXPECT_TRUE(decode_fault(huge));
  std::vector<uint8_t> count1000(100, 0);
  // A thousand object headers of 20 bytes need 20000 bytes, but only 96 follow the count.
  crypto::store_u32(count1000.data(), 1000);
  EXPECT_TRUE(decode_fault(count1000));
}

TEST(PageBody, CompressionChoiceAndEnvelopeFaults) {
  struct Case {
    std::vector<uint8_t> data;
    uint8_t method;
  };
  for (const Case& c :
       {Case{noise(65535), kBodyMethodStored}, Case{noise(65536), kBodyMethodStored},
        Case{std::vector<uint8_t>(1 << 20, 0), kBodyMethodZstd}}) {
    auto env = encode_page_body_plaintext(c.data, true);
    EXPECT_EQ(env[1], 1);  // compressed form whatever was chosen inside
    // The envelope header takes 16 bytes and the body starts with an 8-byte length, which puts the
    // method byte at 16 + 8.
    EXPECT_EQ(env[16 + 8], c.method) << c.data.size();
    auto back = decode_page_body_plaintext(env.span());
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::ranges::equal(back->span(), c.data));
  }
  // Below 65536 bytes this check answers false even for noise. The 65535-byte case above is stored
  // all the same, so that choice does not rest on this check alone.
  EXPECT_FALSE(looks_incompressible(noise(65535)));
  EXPECT_TRUE(looks_incompressible(noise(65536)));
  EXPECT_FALSE(looks_incompressible(std::vector<uint8_t>(65536, 7)));

  auto body = encode_page_body(bytes_of("hello"));
  std::vector<uint8_t> expands(body.span().begin(), body.span().end());
  crypto::store_u64(expands.data(), 67076097);
  EXPECT_EQ(decode_page_body(expands).error(),
            Error::security_limit("page body expands to 67076097 bytes"));
  auto stored_mismatch = std::vector<uint8_t>(body.span().begin(), body.span().end());
  // A stored body must declare exactly what it carries: 6 is refused against the 5 bytes of
  // "hello". The zstd cases below hold the expanded length to the same rule, one byte either way.
  crypto::store_u64(stored_mismatch.data(), 6);
  EXPECT_EQ(decode_page_body(stored_mismatch).error().kind(), ErrorKind::CorruptRecord);
  auto zbody = encode_page_body(std::vector<uint8_t>(4000, 'z'));
  ASSERT_EQ(zbody[8], kBodyMethodZstd);
  for (uint64_t declared : {3999u, 4001u}) {
    std::vector<uint8_t> z(zbody.span().begin(), zbody.span().end());
    crypto::store_u64(z.data(), declared);
    EXPECT_EQ(decode_page_body(z).error().kind(), ErrorKind::CorruptRecord) << declared;
  }
  auto bad_method = std::vector<uint8_t>(body.span().begin(), body.span().end());
  bad_method[8] = 2;
  EXPECT_EQ(decode_page_body(bad_method).error().kind(), ErrorKind::CorruptRecord);
  // The body header is 17 bytes long, so 16 bytes cannot hold one.
  EXPECT_EQ(decode_page_body(std::vector<uint8_t>(16)).error().kind(), ErrorKind::CorruptRecord);

  auto raw = encode_page_body_plaintext(bytes_of("stream"), false);
  std::vector<uint8_t> longer(raw.span().begin(), raw.span().end());
  longer.push_back(0);
  EXPECT_EQ(decode_page_body_plaintext(longer).error().kind(), ErrorKind::CorruptRecord);
  std::vector<uint8_t> flag2(raw.span().begin(), raw.span().end());
  flag2[1] = 2;
  EXPECT_EQ(decode_page_body_plaintext(flag2).error().kind(), ErrorKind::CorruptRecord);
}

TEST(PageObjectPacker, GreedyFitOnTheUncompressedBound) {
  PageObjectPacker<int> packer(kMaxPageSize);
  // The packer goes by the encoded length it is given, not by the object, whose payload is empty
  // here. The stream's 4-byte count comes on top: 130880 becomes 130884 below.
  EXPECT_EQ(packer.fits_encoded_len(130880), true);
  EXPECT_EQ(packer.fits_encoded_len(130908), false);
  auto refused = packer.push_encoded(object(4, 1, {}), 1, 130908);
  EXPECT_EQ(refused.error(), Error::security_limit("page object does not fit in a page"));
  EXPECT_TRUE(packer.empty());
  EXPECT_TRUE(packer.push_encoded(object(4, 1, {}), 1, 130880));
  EXPECT_EQ(packer.stream_length(), 130884u);
  // An overflowing length comes back as an error, not as false, so a caller must check the result
  // before reading the answer.
  EXPECT_EQ(packer.fits_encoded_len(UINT64_MAX).error(),
            Error::security_limit("page is too large"));
  // take() hands over the items and starts afresh, so the length falls back to the 4 bytes of the
  // count.
  auto items = packer.take();
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].extra, 1);
  EXPECT_EQ(packer.stream_length(), 4u);
}

// A drift guard: the bytes of a public page, as golden/make_golden.py writes them from the
// format's layout.
TEST(Page, GoldenPublicPage) {
  // With a zero nonce and no key, a public page has the same bytes on each run and can be compared
  // with a stored file.
  auto page = encode_page(1024, test_id(), 96, 3, {}, one(9, bytes_of("golden key directory"), 42));
  ASSERT_TRUE(page);
  auto want = golden("public_page.bin");
  ASSERT_EQ(want.size(), 1024u);
  EXPECT_EQ(*page, want);
  auto decoded = decode_page(want, test_id(), {});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->objects[0].id, 42u);
}

}  // namespace
}  // namespace tarnel::file_format
