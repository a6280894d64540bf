/*
 * Tests the owner key pair that signs with Ed25519 and ML-DSA-65 together, its private and public
 * records, and the check of a signature list. Signing gives two entries, each with its algorithm,
 * public key and signature, and the list verifies only as a whole. Fixed seeds make records and
 * signatures repeatable, so the tests compare complete values. A malformed record is refused with
 * a text that names the problem, whereas the altered lists all give the same corrupt-record error.
 */
#include "tarnel_api/keys/owner_signing_key.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "key_test_support.h"

namespace tarnel::keys {
namespace {

using testing::bytes_of;
using testing::copy_out;
using testing::secure_bytes;

constexpr std::array<uint8_t, 32> kEdSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                             12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                             23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// No byte value occurs in both seeds, so a record with the two exchanged, or one stored twice,
// could not match.
constexpr std::array<uint8_t, 32> kMlSeed = {
    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};

OwnerSigningKeyPair fixed_pair() {
  return std::move(*OwnerSigningKeyPair::from_seeds(kEdSeed, kMlSeed));
}

std::vector<uint8_t> fixed_record() {
  return copy_out(*fixed_pair().private_key_record());
}

TEST(OwnerSigningKey, SameSeedsGiveSameRecordKeysAndSignatures) {
  OwnerSigningKeyPair a = fixed_pair();
  OwnerSigningKeyPair b = fixed_pair();
  std::vector<uint8_t> record = copy_out(*a.private_key_record());
  // Magic at 0, version and algorithm at 8 and 10, the Ed25519 seed at 12, the length of the
  // ML-DSA-65 seed at 44 and that seed at 48: 48 + 32 = 80 bytes.
  ASSERT_EQ(record.size(), 80u);
  EXPECT_EQ(std::string(record.begin(), record.begin() + 8), "TNX1SPRV");
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 8, record.begin() + 12),
            (std::vector<uint8_t>{1, 0, 1, 0}));
  EXPECT_TRUE(std::equal(kEdSeed.begin(), kEdSeed.end(), record.begin() + 12));
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 44, record.begin() + 48),
            (std::vector<uint8_t>{32, 0, 0, 0}));
  EXPECT_TRUE(std::equal(kMlSeed.begin(), kMlSeed.end(), record.begin() + 48));
  EXPECT_EQ(copy_out(*b.private_key_record()), record);
  EXPECT_EQ(a.public_key(), b.public_key());

  const auto message = bytes_of("tarnel-v1-commit-auth/fields");
  auto sa = a.sign(message);
  ASSERT_TRUE(sa);
  ASSERT_EQ(sa->size(), 2u);
  // Ed25519 comes first. The tests of altered lists below rely on this order when they pick
  // entries 0 and 1.
  EXPECT_EQ((*sa)[0].algorithm, kCommitSignatureEd25519);
  EXPECT_EQ((*sa)[0].signature.size(), 64u);
  EXPECT_EQ((*sa)[1].algorithm, kCommitSignatureMlDsa65);
  EXPECT_EQ((*sa)[1].public_key.size(), 1952u);
  EXPECT_EQ((*sa)[1].signature.size(), 3309u);
  // Whole signatures can be equal only because both algorithms sign deterministically here. ML-DSA
  // also has a randomized mode, and switching to it would break this line though the signatures
  // would still verify.
  EXPECT_EQ(*sa, *b.sign(message));
  EXPECT_TRUE(verify_commit_signatures(message, *sa));

  // The signer list carries the same keys in the same order, unsigned.
  auto empty = a.empty_signatures();
  ASSERT_EQ(empty.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(empty[i].public_key, (*sa)[i].public_key);
    EXPECT_EQ(empty[i].algorithm, (*sa)[i].algorithm);
    EXPECT_TRUE(empty[i].signature.empty());
  }
}

TEST(OwnerSigningKey, ReloadedAndClonedPairsSignExactlyAlike) {
  OwnerSigningKeyPair pair = fixed_pair();
  // The record is a buffer of its own, so moving it into the new pair leaves the first one usable
  // for the comparisons below.
  auto reloaded =
      OwnerSigningKeyPair::from_private_key_record(std::move(*pair.private_key_record()));
  ASSERT_TRUE(reloaded);
  auto clone = pair.try_clone();
  ASSERT_TRUE(clone);
  const auto message = bytes_of("message");
  EXPECT_EQ(*reloaded->sign(message), *pair.sign(message));
  EXPECT_EQ(*clone->sign(message), *pair.sign(message));
  EXPECT_EQ(copy_out(*clone->private_key_record()), fixed_record());
}

TEST(OwnerSigningKey, GeneratedPairsDifferAndVerify) {
  auto a = OwnerSigningKeyPair::generate();
  auto b = OwnerSigningKeyPair::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  const auto message = bytes_of("m");
  EXPECT_TRUE(verify_commit_signatures(message, *a->sign(message)));
}

TEST(OwnerSigningKey, MalformedPrivateRecordsGiveTheirTexts) {
  const std::vector<uint8_t> good = fixed_record();
  auto with = [&](size_t at, uint8_t value) {
    auto r = good;
    r[at] = value;
    return r;
  };
  auto cut = [&](size_t len) {
    return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(len));
  };
  auto longer = good;
  longer.push_back(0);
  // Version 2 on a record too short for the rest still reports the version.
  auto short_v2 = cut(12);
  short_v2[8] = 2;
  struct Case {
    std::vector<uint8_t> record;
    std::string text;
  };
  // The cuts end inside the magic (7), the version (9), the Ed25519 seed (43), the length (47) and
  // the second seed (79). A length of 31 leaves one byte over, yet the text names the seed length,
  // so that check comes before the one for trailing bytes. A length of 33 asks for a byte that is
  // not there and is reported as truncated before the value itself is judged.
  const Case cases[] = {
      {{}, "owner signing key has invalid magic"},
      {cut(7), "owner signing key has invalid magic"},
      {with(7, 'B'), "owner signing key has invalid magic"},
      {cut(9), "owner signing key is truncated"},
      {with(8, 2), "owner signing key version 2 is not supported"},
      {short_v2, "owner signing key version 2 is not supported"},
      {with(10, 3), "owner signing key algorithm 3 is not supported"},
      {cut(43), "owner signing key is truncated"},
      {cut(47), "owner signing key is truncated"},
      {cut(79), "owner signing key is truncated"},
      {longer, "owner signing key has trailing bytes"},
      {with(44, 31), "owner signing key seed has the wrong length"},
      {with(44, 33), "owner signing key is truncated"},
  };
  for (const Case& c : cases) {
    auto pair = OwnerSigningKeyPair::from_private_key_record(secure_bytes(c.record));
    ASSERT_FALSE(pair) << c.text;
    EXPECT_EQ(pair.error(), Error::invalid_key_material(c.text)) << c.record.size();
  }
}

TEST(OwnerSigningPublicKey, RoundTripsAndKeepsAnyVerifyingKeyLength) {
  const auto pub = fixed_pair().public_key();
  const auto bytes = pub.to_bytes();
  // 48 bytes up to the end of the length field, then the ML-DSA-65 key of 1952 bytes.
  ASSERT_EQ(bytes.size(), 2000u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "TNX1SPUB");
  auto decoded = OwnerSigningPublicKey::from_bytes(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, pub);

  // Keeps ten bytes of the ML-DSA-65 key. The length bytes 10 and 7 read as 10 + 7 * 256 = 1802,
  // more than the ten that follow, so the record is truncated. With byte 45 at zero the length is
  // 10 and fits.
  std::vector<uint8_t> odd(bytes.begin(), bytes.begin() + 48 + 10);
  odd[44] = 10;
  odd[45] = 7;
  EXPECT_EQ(OwnerSigningPublicKey::from_bytes(odd).error(),
            Error::invalid_key_material("owner signing key is truncated"));
  odd[45] = 0;
  // Decoding does not judge the key's length: the ten-byte key is accepted and written back
  // unchanged. It is verification that refuses such a key, as the "10-byte verifying key" case
  // below shows.
  auto short_key = OwnerSigningPublicKey::from_bytes(odd);
  ASSERT_TRUE(short_key);
  EXPECT_EQ(short_key->to_bytes(), odd);

  auto trailing = bytes;
  trailing.push_back(1);
  EXPECT_EQ(OwnerSigningPublicKey::from_bytes(trailing).error(),
            Error::invalid_key_material("owner signing key has trailing bytes"));
  auto wrong_magic = bytes;
  // Turns the magic into TNX1HPUB, the one that contact public keys carry, so a record of the
  // other key type is refused at once.
  wrong_magic[4] = 'H';
  EXPECT_EQ(OwnerSigningPublicKey::from_bytes(wrong_magic).error(),
            Error::invalid_key_material("owner signing key has invalid magic"));
}

TEST(CommitSignatures, RefusesEveryIncompleteOrAlteredList) {
  OwnerSigningKeyPair pair = fixed_pair();
  const auto message = bytes_of("commit");
  const std::vector<CommitSignature> good = *pair.sign(message);
  ASSERT_TRUE(verify_commit_signatures(message, good));

  auto altered = message;
  altered[0] ^= 1;
  auto flipped_ed = good;
  flipped_ed[0].signature[5] ^= 1;
  auto flipped_ml = good;
  flipped_ml[1].signature[100] ^= 1;
  auto extra = good;
  // Algorithm 3 is neither of the two known ones. Both genuine entries are still present, so the
  // refusal shows that a surplus entry is not simply ignored.
  extra.push_back({good[0].public_key, good[0].signature, 3});
  auto short_key = good;
  short_key[1].public_key.resize(10);
  auto swapped = good;
  // Keys and signatures stay in place and only the labels change, so each key is checked under the
  // wrong algorithm.
  std::swap(swapped[0].algorithm, swapped[1].algorithm);

  struct Case {
    const char* name;
    std::vector<CommitSignature> list;
    std::vector<uint8_t> message;
  };
  // One valid signature is not enough, and neither is a count of two: the list with Ed25519 twice
  // holds two valid entries but lacks ML-DSA-65.
  const Case cases[] = {
      {"empty", {}, message},
      {"Ed25519 only", {good[0]}, message},
      {"ML-DSA-65 only", {good[1]}, message},
      {"two Ed25519", {good[0], good[0]}, message},
      {"changed message", good, altered},
      {"changed Ed25519 signature", flipped_ed, message},
      {"changed ML-DSA-65 signature", flipped_ml, message},
      {"unknown algorithm after both", extra, message},
      {"10-byte verifying key", short_key, message},
      {"algorithms swapped", swapped, message},
  };
  for (const Case& c : cases) {
    auto verified = verify_commit_signatures(c.message, c.list);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), Error::corrupt_record()) << c.name;
  }
  // Changing one byte of the message invalidates each signature on its own: pair each old
  // signature with a fresh one of the changed message.
  const std::vector<CommitSignature> resigned = *pair.sign(altered);
  // Each list has one signature of the old message and one of the new, so the refusal rests on the
  // old one alone. The fully renewed list must verify first, or the two refusals would prove
  // nothing.
  const std::vector<CommitSignature> old_ed{good[0], resigned[1]};
  const std::vector<CommitSignature> old_ml{resigned[0], good[1]};
  EXPECT_TRUE(verify_commit_signatures(altered, resigned));
  EXPECT_FALSE(verify_commit_signatures(altered, old_ed));
  EXPECT_FALSE(verify_commit_signatures(altered, old_ml));
}

}  // namespace
}  // namespace tarnel::keys
