/*
 * Checks the checksum, key derivation and sealing used for pages, first against values computed
 * outside this code and then by round trips. Sealing comes in two variants: one returns new
 * buffers and takes the content key, the other works in place on a SecureVec and takes the page
 * key derived from it. The tests seal with one and open with the other, so both must agree on
 * layout, derivation and nonce. Refusals are checked by error kind, which differs between the
 * variants for input shorter than a tag.
 */
#include "tarnel_api/file_format/page_seal.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "tarnel_api/keys/content_key.h"

namespace tarnel::file_format {
namespace {

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Two digits make one byte, and an odd last digit is dropped because i + 1 has to stay inside
  // the string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> counting_key() {
  // Bytes 0 to 31, a key that is easy to rebuild when computing expected values elsewhere.
  std::vector<uint8_t> k(32);
  std::iota(k.begin(), k.end(), uint8_t{0});
  return k;
}

page_api::SecureVec secure(std::span<const uint8_t> bytes) {
  return std::move(*page_api::SecureVec::try_from_slice(bytes));
}

std::vector<uint8_t> secure_bytes(const page_api::SecureVec& v) {
  // The callback copies the bytes out, so the returned vector does not depend on the view it was
  // given.
  return *v.with_bytes(
      [](std::span<const uint8_t> b) { return std::vector<uint8_t>(b.begin(), b.end()); });
}

// Expected values computed with Python's hashlib over the same layouts.
TEST(PageSeal, ChecksumAndPageKeyMatchIndependentHashes) {
  auto empty_sum = strong_checksum({});
  EXPECT_EQ(std::vector<uint8_t>(empty_sum.begin(), empty_sum.end()),
            from_hex("e4c9528a6ca8083a5652e1e9c2f489a00a20f553fe01f1dc9703e4963dda8a8b"));
  auto abc = strong_checksum(bytes_of("abc"));
  EXPECT_EQ(std::vector<uint8_t>(abc.begin(), abc.end()),
            from_hex("e6ddfaaa598e448f3fbda106b66fff201016819ea86a4f5585b461164e8c7edd"));
  PageKey empty, zero_byte, counting;
  derive_content_key({}, empty.span());
  const uint8_t zero[1] = {0};
  derive_content_key(zero, zero_byte.span());
  derive_page_content_key(counting_key(), counting.span());
  auto as_vec = [](const PageKey& k) {
    return std::vector<uint8_t>(k.span().begin(), k.span().end());
  };
  EXPECT_EQ(as_vec(empty),
            from_hex("4752fab43f24dbee0f302abce4396f1f289321e5d177eb515882c96f5730e271"));
  // An empty key and a single zero byte must give different results. A derivation that merely
  // padded its input with zeros to a fixed length would make them equal.
  EXPECT_NE(as_vec(empty), as_vec(zero_byte));
  EXPECT_EQ(as_vec(counting),
            from_hex("12d7fb3be13dc77091ee66b03e05e711320faef038ab341c0742aed840392e8a"));
}

// Ciphertext produced by Python's cryptography package (ChaCha20Poly1305) under the page key.
TEST(PageSeal, OpensIndependentCiphertextInBothVariants) {
  // These are 26 bytes: 10 of ciphertext for the plaintext and a 16-byte tag. The nonce, 1 to 12,
  // is passed separately.
  auto sealed = from_hex("b216cc126445e6ecb2096b2c985c9e1fabe1b82cd77a5b1e1b09");
  std::vector<uint8_t> nonce(12);
  std::iota(nonce.begin(), nonce.end(), uint8_t{1});
  auto aad = bytes_of("aad");
  // This variant is given the content key and derives the page key itself, where the secure one
  // needs it derived beforehand.
  auto plain = open_with_nonce(sealed, counting_key(), nonce, aad);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::vector<uint8_t>(plain->span().begin(), plain->span().end()),
            bytes_of("hello page"));

  auto page_key = derive_page_key_secure(secure(counting_key()));
  ASSERT_TRUE(page_key);
  auto buffer = secure(sealed);
  // Opening works in place: the buffer shrinks from 26 bytes to the 10 of the plaintext.
  ASSERT_TRUE(open_with_content_key_secure(buffer, *page_key, nonce, aad));
  EXPECT_EQ(secure_bytes(buffer), bytes_of("hello page"));
}

TEST(PageSeal, RoundTripsAcrossVariantsAndUsesFreshNonces) {
  auto key = counting_key();
  auto aad = bytes_of("associated");
  // The empty text seals to a tag and nothing else, and still has to open.
  for (std::string_view text : {std::string_view{}, std::string_view{"some page plaintext"}}) {
    auto plain = bytes_of(text);
    // Text, key and associated data are the same both times, so a fresh nonce alone makes the
    // results differ. Reusing a nonce under one key would break the protection ChaCha20-Poly1305
    // gives.
    auto a = seal_with_random_nonce(plain, key, aad);
    auto b = seal_with_random_nonce(plain, key, aad);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->sealed.size(), plain.size() + kTagSize);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->sealed, b->sealed);
    // Buffer seal, secure open.
    auto page_key = derive_page_key_secure(secure(key));
    ASSERT_TRUE(page_key);
    auto buffer = secure(a->sealed);
    ASSERT_TRUE(open_with_content_key_secure(buffer, *page_key, a->nonce, aad));
    EXPECT_EQ(secure_bytes(buffer), plain);
    // Secure seal, buffer open.
    auto again = secure(plain);
    // The buffer grows by the tag, while the nonce comes back as the result. The caller has to
    // keep it, or the text cannot be opened again.
    auto nonce = seal_with_content_key_secure(again, *page_key, aad);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(again.len(), plain.size() + kTagSize);
    auto opened = open_with_nonce(secure_bytes(again), key, *nonce, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::vector<uint8_t>(opened->span().begin(), opened->span().end()), plain);
  }
}

TEST(PageSeal, RefusesDamageAndMalformedInput) {
  auto key = counting_key();
  auto aad = bytes_of("associated");
  auto sealed = *seal_with_random_nonce(bytes_of("payload"), key, aad);
  std::vector<uint8_t> nonce(sealed.nonce.begin(), sealed.nonce.end());
  // Changing one input at a time shows that ciphertext, tag, nonce and associated data are all
  // authenticated. The error is InvalidKey throughout, as a failed tag check cannot tell a wrong
  // key from changed data.
  auto expect_invalid_key = [&](std::vector<uint8_t> s, std::vector<uint8_t> n,
                                std::vector<uint8_t> a) {
    auto r = open_with_nonce(s, key, n, a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidKey);
  };
  auto s1 = sealed.sealed;
  s1[0] ^= 1;  // ciphertext
  expect_invalid_key(s1, nonce, aad);
  auto s2 = sealed.sealed;
  s2.back() ^= 1;  // tag
  expect_invalid_key(s2, nonce, aad);
  auto n1 = nonce;
  n1[11] ^= 1;
  expect_invalid_key(sealed.sealed, n1, aad);
  auto a1 = aad;
  a1[0] ^= 1;
  expect_invalid_key(sealed.sealed, nonce, a1);
  // Fifteen bytes cannot hold a tag. Here that is InvalidKey, while the secure variant below
  // answers CorruptRecord.
  expect_invalid_key(std::vector<uint8_t>(15), nonce, aad);

  // A nonce that is not 12 bytes long is treated as a malformed record and not as a failed key
  // check.
  for (size_t len : {11u, 13u}) {
    auto r = open_with_nonce(sealed.sealed, key, std::vector<uint8_t>(len), aad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
  }

  auto page_key = *derive_page_key_secure(secure(key));
  auto short_buffer = secure(std::vector<uint8_t>(15));
  auto r = open_with_content_key_secure(short_buffer, page_key, nonce, aad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
  auto bad_nonce = secure(sealed.sealed);
  EXPECT_EQ(open_with_content_key_secure(bad_nonce, page_key, std::vector<uint8_t>(13), aad)
                .error()
                .kind(),
            ErrorKind::CorruptRecord);
  // A failed secure open leaves the ciphertext as it was.
  auto damaged = secure(s2);
  auto failed = open_with_content_key_secure(damaged, page_key, nonce, aad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidKey);
  EXPECT_EQ(secure_bytes(damaged), s2);
}

TEST(ContentKey, RandomKeysAreFreshAndShortKeysRefused) {
  auto a = keys::random_content_key();
  auto b = keys::random_content_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->len(), 32u);
  EXPECT_NE(secure_bytes(*a), secure_bytes(*b));
  // 16 bytes is the shortest length accepted, although generated keys have 32.
  EXPECT_TRUE(keys::check_content_key_length(16));
  auto r = keys::check_content_key_length(15);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidKeyMaterial);
  EXPECT_EQ(r.error().text(), "content key must be at least 16 bytes");
}

TEST(ZeroizingBuffer, GrowsAndShrinksKeepingContent) {
  page_api::ZeroizingBuffer b;
  // The values wrap at 256, so index 999 holds 231. Checking it shows that the last push landed
  // after all the growth.
  for (int i = 0; i < 1000; ++i)
    b.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(b.size(), 1000u);
  EXPECT_EQ(b[999], static_cast<uint8_t>(999));
  // Cutting to 10 and growing back to 20 must not bring old values back: index 10 held 10 before
  // and reads 0 afterwards, while index 9 is kept.
  b.resize(10);
  b.resize(20);
  EXPECT_EQ(b[9], 9);
  EXPECT_EQ(b[10], 0);  // bytes cut off were wiped
  page_api::ZeroizingBuffer moved(std::move(b));
  EXPECT_EQ(moved.size(), 20u);
}

}  // namespace
}  // namespace tarnel::file_format
