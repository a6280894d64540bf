/*
 * Tests the contact key pair that encrypts a content key with X25519 and ML-KEM together: wrapping
 * and opening, the refusal of foreign or altered wraps, and the layout of the private and public
 * records. Both records hold a magic, a version and an algorithm in 12 bytes, then 32 bytes of
 * X25519 material, a four-byte little-endian length and the ML-KEM material. The fixture makes a
 * random pair, while the record tests start from fixed bytes so that offsets and whole results can
 * be compared.
 */
#include "tarnel_api/keys/contact_key.h"

#include <gtest/gtest.h>

#include <string>

#include "key_test_support.h"

namespace tarnel::keys {
namespace {

using testing::copy_out;
using testing::secure_bytes;

std::vector<uint8_t> plain(const page_api::ZeroizingBuffer& b) {
  return {b.span().begin(), b.span().end()};
}

// A record of fixed bytes, so that its public half is the same every run.
std::vector<uint8_t> fixed_private_record() {
  // Eight bytes of magic, then version 1 and algorithm 1 as little-endian 16-bit numbers. The
  // X25519 bytes follow at offset 12, the seed length 64 at offset 44 and the seed at offset 48,
  // 112 bytes in all.
  std::vector<uint8_t> r = {'T', 'N', 'X', '1', 'H', 'P', 'R', 'V', 1, 0, 1, 0};
  for (uint8_t i = 0; i < 32; ++i)
    r.push_back(static_cast<uint8_t>(0x40 + i));
  r.insert(r.end(), {64, 0, 0, 0});
  for (uint8_t i = 0; i < 64; ++i)
    r.push_back(static_cast<uint8_t>(0x80 + i));
  return r;
}

class ContactKeyTest : public ::testing::Test {
 protected:
  // gtest constructs the fixture anew for each test, so no pair is carried from one test to the
  // next.
  ContactKeyPair pair = std::move(*ContactKeyPair::generate());
  const std::vector<uint8_t> content_key = std::vector<uint8_t>(32, 0x5c);
};

TEST_F(ContactKeyTest, ReloadedPairHasSamePublicKeyAndDecrypts) {
  auto record = pair.private_key_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->len(), kContactPrivateRecordSize);
  // The record is moved in and must not be read afterwards. It holds just the private halves, so
  // equal public keys show that the public half is derived from them again.
  auto reloaded = ContactKeyPair::from_private_key_record(std::move(*record));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->public_key(), pair.public_key());

  auto wrapped = pair.public_key().encrypt(content_key);
  ASSERT_TRUE(wrapped);
  // Encryption adds 16 bytes, so the 32-byte content key becomes 48. An empty input gives those 16
  // alone, as the next test shows.
  EXPECT_EQ(wrapped->encrypted().size(), 48u);
  auto opened = reloaded->decrypt(*wrapped);
  ASSERT_TRUE(opened);
  EXPECT_EQ(plain(*opened), content_key);
}

TEST_F(ContactKeyTest, EveryWrapIsFreshAndBothOpen) {
  auto a = pair.public_key().encrypt(content_key);
  auto b = pair.public_key().encrypt(content_key);
  ASSERT_TRUE(a && b);
  // The two calls have the same key and the same input, so a difference in all three parts can
  // come only from fresh randomness in each call.
  EXPECT_NE(
      std::vector<uint8_t>(a->ephemeral_public_key().begin(), a->ephemeral_public_key().end()),
      std::vector<uint8_t>(b->ephemeral_public_key().begin(), b->ephemeral_public_key().end()));
  EXPECT_NE(std::vector<uint8_t>(a->ciphertext().begin(), a->ciphertext().end()),
            std::vector<uint8_t>(b->ciphertext().begin(), b->ciphertext().end()));
  EXPECT_NE(a->encrypted(), b->encrypted());
  EXPECT_EQ(plain(*pair.decrypt(*a)), content_key);
  EXPECT_EQ(plain(*pair.decrypt(*b)), content_key);

  auto empty = pair.public_key().encrypt({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->encrypted().size(), 16u);
  EXPECT_TRUE(pair.decrypt(*empty)->empty());
}

TEST_F(ContactKeyTest, WrongPairOrAnyChangedByteIsInvalidKey) {
  auto wrapped = *pair.public_key().encrypt(content_key);
  auto other = ContactKeyPair::generate();
  ASSERT_TRUE(other);
  // A wrap for another pair gives the same error as a damaged one, so a caller cannot tell the two
  // cases apart by the error.
  EXPECT_EQ(other->decrypt(wrapped).error(), Error::invalid_key());

  // Flips the lowest bit of one byte in part 0 (ephemeral key), 1 (ML-KEM ciphertext) or 2
  // (encrypted key). It works on copies, so each change stands alone, and the lengths stay right,
  // so from_parts accepts the result and the damage is left for decrypt to find.
  auto rebuilt = [&](size_t part, size_t at) {
    std::vector<uint8_t> eph(wrapped.ephemeral_public_key().begin(),
                             wrapped.ephemeral_public_key().end());
    std::vector<uint8_t> ct(wrapped.ciphertext().begin(), wrapped.ciphertext().end());
    std::vector<uint8_t> enc = wrapped.encrypted();
    std::vector<uint8_t>* parts[] = {&eph, &ct, &enc};
    (*parts[part])[at] ^= 0x01;
    return *ContactWrappedKey::from_parts(std::move(eph), std::move(ct), std::move(enc));
  };
  // First and last byte of each part, whose lengths are 32, 1088 and 48. The second pair for the
  // ciphertext is thus {1, 1087}.
  const std::pair<size_t, size_t> changes[] = {{0, 0}, {0, 31}, {1, 0}, {1, 1087}, {2, 0}, {2, 47}};
  for (auto [part, at] : changes) {
    EXPECT_EQ(pair.decrypt(rebuilt(part, at)).error(), Error::invalid_key()) << part << "/" << at;
  }
}

TEST(ContactKey, LowOrderX25519KeyIsRefusedBothWays) {
  auto pair = ContactKeyPair::generate();
  ASSERT_TRUE(pair);
  // The all-zero point has order 1: every exchange with it gives the zero secret.
  auto bytes = pair->public_key().to_bytes();
  // Offsets 12 to 43 hold the X25519 public key. The ML-KEM key behind it stays valid, so the
  // refusal below comes from the X25519 half.
  std::fill(bytes.begin() + 12, bytes.begin() + 44, uint8_t{0});
  auto weak = ContactPublicKey::from_bytes(bytes);
  // Decoding accepts the zero point; it is encrypt that refuses it, once the exchange is made.
  ASSERT_TRUE(weak);
  auto wrapped = weak->encrypt(std::vector<uint8_t>(32, 1));
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().kind(), ErrorKind::InvalidKeyMaterial);

  auto good = *pair->public_key().encrypt(std::vector<uint8_t>(32, 1));
  // The same zero point on the receiving side, beside a genuine ciphertext. The length check in
  // from_parts passes it, and decrypt answers with InvalidKey, where encrypt reported
  // InvalidKeyMaterial.
  auto forged = ContactWrappedKey::from_parts(std::vector<uint8_t>(32, 0),
                                              {good.ciphertext().begin(), good.ciphertext().end()},
                                              good.encrypted());
  ASSERT_TRUE(forged);
  EXPECT_EQ(pair->decrypt(*forged).error(), Error::invalid_key());
}

TEST(ContactKey, FixedRecordGivesAStablePublicRecord) {
  auto a = ContactKeyPair::from_private_key_record(secure_bytes(fixed_private_record()));
  auto b = ContactKeyPair::from_private_key_record(secure_bytes(fixed_private_record()));
  ASSERT_TRUE(a && b);
  auto bytes = a->public_key().to_bytes();
  ASSERT_EQ(bytes.size(), kContactPublicRecordSize);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "TNX1HPUB");
  // Read as little-endian, 0xa0 0x04 is 0x04a0, or 1184: the length of the ML-KEM public key that
  // starts at offset 48. The whole public record therefore has 1232 bytes.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 44, bytes.begin() + 48),
            (std::vector<uint8_t>{0xa0, 0x04, 0, 0}));
  EXPECT_EQ(bytes, b->public_key().to_bytes());
  // Writing the record again must give the bytes that were read, so loading a key and storing it
  // loses nothing.
  EXPECT_EQ(copy_out(*a->private_key_record()), fixed_private_record());
  auto decoded = ContactPublicKey::from_bytes(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, a->public_key());
}

TEST(ContactKey, MalformedRecordsGiveTheirTexts) {
  const auto priv = fixed_private_record();
  const auto pub =
      ContactKeyPair::from_private_key_record(secure_bytes(priv))->public_key().to_bytes();
  auto cut = [](const std::vector<uint8_t>& r, size_t n) {
    return std::vector<uint8_t>(r.begin(), r.begin() + static_cast<long>(n));
  };
  // Takes the record by value, so priv and pub stay as they are and calls can be nested to change
  // two bytes.
  auto with = [](std::vector<uint8_t> r, size_t at, uint8_t v) {
    r[at] = v;
    return r;
  };
  auto longer = [](std::vector<uint8_t> r) {
    r.push_back(0);
    return r;
  };
  // A length field of 1183 with exactly 1183 bytes after it.
  auto pub_1183 = with(cut(pub, 48 + 1183), 44, 0x9f);
  // The first coefficient of the encapsulation key set to 4095, above the modulus.
  auto out_of_range = with(with(pub, 48, 0xff), 49, static_cast<uint8_t>(pub[49] | 0x0f));
  // A 63-byte seed decodes but is not a key.
  auto seed_63 = with(cut(priv, 111), 44, 63);

  // is_private selects the decoder that gets the record; the public record marked as private shows
  // that each decoder insists on its own magic.
  struct Case {
    std::vector<uint8_t> record;
    bool is_private;
    std::string text;
  };
  // The cuts fall inside successive fields: 9 in the version, 11 in the algorithm, 43 in the
  // X25519 bytes, 46 in the length, and 111 one byte short of the seed's end. The text depends on
  // the field that is incomplete. In the last case both version bytes are 1, which reads as 1 +
  // 256 = 257, so the high byte counts too.
  const Case cases[] = {
      {{}, true, "contact key has invalid magic"},
      {with(priv, 5, 'Q'), true, "contact key has invalid magic"},
      {pub, true, "contact key has invalid magic"},
      {cut(priv, 9), true, "contact key is truncated"},
      {with(priv, 8, 2), true, "contact key version 2 is not supported"},
      {cut(priv, 11), true, "contact key is truncated"},
      {with(priv, 10, 9), true, "contact key algorithm 9 is not supported"},
      {cut(priv, 43), true, "contact key is missing X25519 material"},
      {cut(priv, 46), true, "contact key is truncated"},
      {cut(priv, 111), true, "contact key field is truncated"},
      {longer(priv), true, "contact key contains trailing bytes"},
      {seed_63, true, "ML-KEM private seed has the wrong length"},
      {cut(pub, 1231), false, "contact key field is truncated"},
      {longer(pub), false, "contact key contains trailing bytes"},
      {pub_1183, false, "ML-KEM public key bytes have the wrong length"},
      {out_of_range, false, "ML-KEM public key bytes are invalid"},
      {with(pub, 9, 1), false, "contact key version 257 is not supported"},
  };
  for (const Case& c : cases) {
    Error error = c.is_private
                      ? ContactKeyPair::from_private_key_record(secure_bytes(c.record)).error()
                      : ContactPublicKey::from_bytes(c.record).error();
    // Several cases share a text, so the record size is printed as well to tell them apart.
    EXPECT_EQ(error, Error::invalid_key_material(c.text)) << c.record.size() << " " << c.text;
  }
}

}  // namespace
}  // namespace tarnel::keys
