/*
 * Checks the codec that seals a single object per page and keeps its payload in secure memory. The
 * fixture derives a page key from a content key; the secure calls take the derived key, while the
 * ordinary decode_page takes the content key and must read the same pages. Pages are built from
 * one secure payload or gathered from plain bytes with secret pieces laid over them. The later
 * tests cover which pages the secure decoder refuses, the largest payload, and how inspection
 * walks a file that mixes secure and ordinary pages.
 */
#include "tarnel_api/file_format/secure_page.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/page_inspection.h"
#include "tarnel_api/file_format/page_seal.h"
#include "test_support.h"

namespace tarnel::file_format {
namespace {

using namespace testing;

class SecurePage : public ::testing::Test {
 protected:
  // Must stay declared before page_key: members are initialized in declaration order, and page_key
  // is derived from this one.
  std::vector<uint8_t> content_key = pattern(32, 9);
  page_api::SecureVec page_key =
      std::move(*file_format::derive_page_key_secure(secure(content_key)));

  std::vector<uint8_t> encode(uint8_t kind, const std::vector<uint8_t>& payload,
                              uint64_t offset = 96) {
    return *encode_single_object_page_secure(test_id(), offset, 7, page_key, kind, 33,
                                             secure(payload));
  }
  Result<DecodedPage> decode(const std::vector<uint8_t>& page, const model::TarnelId& id) {
    return decode_single_object_page_secure(secure(page), id, page_key);
  }
};

TEST_F(SecurePage, RoundTripsInSecureMemoryAndThroughDecodePage) {
  auto payload = pattern(5000);
  auto page = encode(13, payload);
  ASSERT_EQ(page.size(), kSecurePageSize);
  auto decoded = decode(page, test_id());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->objects.size(), 1u);
  const PageObject& o = decoded->objects[0];
  EXPECT_EQ(o.kind, 13);
  EXPECT_EQ(o.id, 33u);
  EXPECT_TRUE(o.payload.is_secure());
  EXPECT_EQ(payload_bytes(o), payload);
  EXPECT_EQ(decoded->write_sequence, 7u);

  // decode_page gets the content key, so it has to arrive at the same page key by itself. Its
  // payload is in ordinary memory, unlike the one from the secure decoder.
  auto plain = decode_page(page, test_id(), content_key);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->objects[0].payload.is_secure());
  EXPECT_EQ(payload_bytes(plain->objects[0]), payload);

  EXPECT_EQ(decode(page, test_id(0x42)).error().kind(), ErrorKind::InvalidKey);
  auto other_key = *file_format::derive_page_key_secure(secure(pattern(32, 10)));
  EXPECT_EQ(decode_single_object_page_secure(secure(page), test_id(), other_key).error().kind(),
            ErrorKind::InvalidKey);
}

TEST_F(SecurePage, GatheredPagesReadBackAsTheirWholePayload) {
  // Two pages, secrets at the start, across the middle and at the very end of a payload.
  const std::vector<uint8_t> whole_a = pattern(3000, 3);
  const std::vector<uint8_t> whole_b = pattern(200, 5);
  auto secret_a1 = secure(std::vector<uint8_t>(whole_a.begin(), whole_a.begin() + 10));
  auto secret_a2 = secure(std::vector<uint8_t>(whole_a.begin() + 1000, whole_a.begin() + 2500));
  auto secret_b = secure(std::vector<uint8_t>(whole_b.begin() + 150, whole_b.end()));
  // A piece of length zero is allowed. It is placed at 2500, exactly where secret_a2 ends (1000 +
  // 1500), so touching pieces are accepted too.
  page_api::SecureVec empty;
  auto lay_out = [](const std::vector<uint8_t>& whole,
                    std::vector<std::pair<uint64_t, const page_api::SecureVec*>> secrets) {
    // The secret ranges are zeroed in the plain part, so those bytes can reach the page only from
    // the secure pieces. If a piece were skipped, the decoded payload would show zeros there. The
    // pieces hold pointers, so the secrets must outlive the payload.
    GatheredPayload out;
    out.plain = page_api::ZeroizingBuffer(whole);
    for (auto [offset, bytes] : secrets) {
      std::memset(out.plain.data() + offset, 0, static_cast<size_t>(bytes->len()));
      out.secrets.push_back(SecurePiece{offset, bytes});
    }
    return out;
  };
  const GatheredPayload a = lay_out(whole_a, {{0, &secret_a1}, {1000, &secret_a2}, {2500, &empty}});
  const GatheredPayload b = lay_out(whole_b, {{150, &secret_b}});
  // The second page's offset is one whole secure page after the first. Each request points to its
  // payload, which must stay alive until the pages are encoded.
  const std::vector<GatheredPageRequest> requests{{96, 5, 13, 41, &a},
                                                  {96 + kSecurePageSize, 6, 14, 42, &b}};
  auto pages = encode_single_object_pages_gathered(test_id(), page_key, requests);
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->size(), 2u);
  const std::vector<const std::vector<uint8_t>*> wholes{&whole_a, &whole_b};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ((*pages)[i].size(), kSecurePageSize);
    auto decoded = decode((*pages)[i], test_id());
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(decoded->page_offset, requests[i].page_offset);
    EXPECT_EQ(decoded->write_sequence, requests[i].write_sequence);
    EXPECT_EQ(decoded->objects[0].kind, requests[i].kind);
    EXPECT_EQ(decoded->objects[0].id, requests[i].object_id);
    EXPECT_EQ(payload_bytes(decoded->objects[0]), *wholes[i]);
    // The ordinary page codec reads the same page.
    auto plain = decode_page((*pages)[i], test_id(), content_key);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(payload_bytes(plain->objects[0]), *wholes[i]);
  }
}

TEST_F(SecurePage, GatheredPagesRefuseMisplacedPiecesAndFailedChecks) {
  auto secret = secure(bytes_of("secret"));
  auto gathered = [&](std::vector<uint64_t> offsets) {
    GatheredPayload out;
    out.plain.resize(20);
    for (uint64_t at : offsets)
      out.secrets.push_back(SecurePiece{at, &secret});
    return out;
  };
  // The plain part has 20 bytes and the secret 6. 8 then 2 is out of order; 3 covers up to 9 and
  // so overlaps 6; 15 would end at 21, one past the end; 21 starts beyond it.
  for (const auto& offsets : std::vector<std::vector<uint64_t>>{{8, 2}, {3, 6}, {15}, {21}}) {
    const GatheredPayload p = gathered(offsets);
    const GatheredPageRequest r{96, 1, 13, 1, &p};
    EXPECT_EQ(encode_single_object_pages_gathered(test_id(), page_key, {&r, 1}).error().kind(),
              ErrorKind::CorruptRecord);
  }
  const GatheredPayload fine = gathered({0, 10});
  const GatheredPageRequest r{96, 1, 13, 1, &fine};
  // The caller's check can veto the encoding, and its own error comes back unchanged. The same
  // request passes below without the check, so the refusal comes from the check alone.
  auto refuse = [](std::span<const uint8_t>) -> Status {
    return std::unexpected(Error::invalid_input("refused"));
  };
  auto checked = encode_single_object_pages_gathered(test_id(), page_key, {&r, 1}, refuse);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "refused");
  EXPECT_TRUE(encode_single_object_pages_gathered(test_id(), page_key, {&r, 1}));
}

TEST_F(SecurePage, RefusesWhatIsNotASecureSingleObjectPage) {
  std::vector<PageObject> two;
  two.push_back(object(13, 1, bytes_of("a")));
  two.push_back(object(13, 2, bytes_of("b")));
  // The ordinary codec makes this page with the right key, so the seal opens. What the secure
  // decoder refuses is the second object.
  auto two_objects = *encode_page(2048, test_id(), 96, 1, content_key, two);
  EXPECT_EQ(decode(two_objects, test_id()).error().kind(), ErrorKind::CorruptRecord);
  // File data is never compressed, so its envelope has compressed = 0.
  std::vector<PageObject> file;
  file.push_back(object(4, 1, bytes_of("frame")));
  auto raw_page = *encode_page(2048, test_id(), 96, 1, content_key, file);
  EXPECT_EQ(decode(raw_page, test_id()).error().kind(), ErrorKind::CorruptRecord);
  std::vector<PageObject> dir;
  dir.push_back(object(9, 1, bytes_of("d")));
  auto public_page = *encode_page(1024, test_id(), 96, 1, content_key, dir);
  EXPECT_EQ(decode(public_page, test_id()).error().kind(), ErrorKind::CorruptRecord);
  // Kind 9 belongs on public pages, so the secure encoder refuses it instead of sealing it.
  EXPECT_EQ(
      encode_single_object_page_secure(test_id(), 96, 1, page_key, 9, 1, secure(bytes_of("d")))
          .error()
          .kind(),
      ErrorKind::CorruptRecord);
  EXPECT_EQ(decode(std::vector<uint8_t>(95), test_id()).error().kind(), ErrorKind::Truncated);
}

TEST_F(SecurePage, LargestPayloadFitsOneMoreByteDoesNot) {
  // 96 + 57 + payload + 16 must stay within 131072.
  size_t largest = kMaxSecureSealedBody - kSecurePlaintextPrefix - file_format::kTagSize;
  EXPECT_TRUE(encode_single_object_page_secure(test_id(), 96, 1, page_key, 15, 1,
                                               secure(pattern(largest))));
  EXPECT_EQ(encode_single_object_page_secure(test_id(), 96, 1, page_key, 15, 1,
                                             secure(pattern(largest + 1)))
                .error(),
            Error::security_limit("page body exceeds physical page size"));
}

TEST_F(SecurePage, InspectionDescribesWhatItCanDecode) {
  // Pages begin at 96 and a page header takes 96 more, so 191 bytes are one short of holding a
  // header.
  EXPECT_TRUE(inspect_pages(std::vector<uint8_t>(191), test_id(), content_key).empty());

  std::vector<uint8_t> file(96, 0);
  // Pages are encoded with the file's current size as their offset, so the offset in each header
  // is the place where the page lands.
  auto append = [&](const std::vector<uint8_t>& page) {
    file.insert(file.end(), page.begin(), page.end());
  };
  std::vector<PageObject> leaf;
  // The payload is 927 bytes; 24 of stream, 17 of body header, 16 of envelope and 16 of tag bring
  // it to 1000. In a 2048-byte page that leaves 2048 - 96 - 1000 = 952 free.
  leaf.push_back(object(2, 1, noise(1000 - 16 - 16 - 17 - 24)));  // body of exactly 1000 bytes
  append(*encode_page(2048, test_id(), file.size(), 1, content_key, leaf));
  std::vector<PageObject> dir;
  dir.push_back(object(9, 2, bytes_of("directory")));
  append(*encode_page(1024, test_id(), file.size(), 2, content_key, dir));
  append(encode(14, pattern(300), file.size()));
  auto other_kind = encode(2, pattern(300), file.size());  // a secure page of another kind
  EXPECT_EQ(decode(other_kind, test_id())->objects[0].kind, 2);
  // The secure decoder reads kind 2, but the inspection of variable pages declines it. The scan
  // then falls back to the ordinary decoder, which reports 1024 bytes although the page takes
  // kSecurePageSize in the file.
  EXPECT_FALSE(decode_secure_variable_page_inspection(other_kind, test_id(), page_key));
  append(other_kind);

  auto pages = inspect_pages(file, test_id(), content_key);
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].objects[0].kind, "toc-leaf");
  EXPECT_EQ(pages[0].body_length, 1000u);
  EXPECT_EQ(pages[0].page_size, 2048u);
  EXPECT_EQ(pages[0].free_bytes, 952u);
  EXPECT_EQ(pages[1].objects[0].kind, "key-directory");
  EXPECT_EQ(pages[2].objects[0].kind, "variable-internal");
  EXPECT_EQ(pages[2].page_size, kSecurePageSize);
  EXPECT_EQ(pages[2].free_bytes, kMaxSecureSealedBody - pages[2].body_length);
  EXPECT_EQ(pages[3].objects[0].kind, "toc-leaf");
  EXPECT_EQ(pages[3].page_size, 1024u);  // described through the ordinary decoder
  EXPECT_EQ(pages[3].offset, 96u + 2048 + 1024 + kSecurePageSize);

  // Sealed pages that do not open are passed over without ending the scan, so the public directory
  // behind the first one is still found and described.
  auto wrong_key = inspect_pages(file, test_id(), pattern(32, 1));
  ASSERT_EQ(wrong_key.size(), 1u);
  EXPECT_EQ(wrong_key[0].objects[0].kind, "key-directory");

  // A declared body that runs past the end stops the scan, even before valid pages.
  auto cut = file;
  // The first page starts at 96 and its body length is at 44 within the header.
  crypto::store_u32(cut.data() + 96 + 44, 0x7FFFFFFF);
  EXPECT_TRUE(inspect_pages(cut, test_id(), content_key).empty());
}

}  // namespace
}  // namespace tarnel::file_format
