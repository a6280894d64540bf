/*
 * Tests the encoding of commit roots and commit auths: what is encoded decodes to an equal value,
 * and damaged or oversized input is refused with a given kind of error. The damage is done to
 * encoded bytes at computed offsets, so these tests depend on the layout as well as on the
 * functions. The commit auth tests start from sample, which makes a value with as many signers as
 * asked for.
 */
#include <gtest/gtest.h>

#include "crypto/little_endian.h"
#include "tarnel_api/file_format/commit_auth.h"
#include "tarnel_api/file_format/commit_root.h"
#include "test_support.h"

namespace tarnel::file_format {
namespace {

TEST(CommitRoot, RoundTripAndRefusals) {
  CommitRoot root{7, 4096, 0, 0, 8192, 0, 0, 3, 1024, 99};
  auto bytes = encode_commit_root(root);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(crypto::load_u64(bytes.data() + 80), 99u);  // reserved is carried
  EXPECT_EQ(decode_commit_root(bytes).value(), root);

  std::vector<uint8_t> v(bytes.begin(), bytes.end());
  // Works on a fresh copy each time, so every refused input below carries a single fault.
  auto changed = [&](size_t at, uint8_t value) {
    auto c = v;
    c[at] = value;
    return c;
  };
  std::vector<uint8_t> longer = v;
  longer.push_back(0);
  CommitRoot no_toc = root;
  // The encoder takes a zero toc_root without complaint; it is the decoder that refuses it.
  no_toc.toc_root = 0;
  auto zero_toc = encode_commit_root(no_toc);
  for (const auto& bad : {std::vector<uint8_t>(v.begin(), v.end() - 1), longer, changed(0, 2),
                          changed(5, 1), std::vector<uint8_t>(zero_toc.begin(), zero_toc.end())}) {
    auto r = decode_commit_root(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
  }
}

// Signers get different key patterns and alternate between the codes 1 and 2, and their signatures
// stay empty until a test fills them in.
CommitAuth sample(size_t signers) {
  CommitAuth a;
  a.tarnel_id = testing::test_id();
  a.page_sequence = 5;
  a.commit_root_offset = 4096;
  a.commit_root_checksum[0] = 0xAA;
  a.previous_commit_auth_offset = 2048;
  a.previous_commit_auth_digest[31] = 0xBB;
  for (size_t i = 0; i < signers; ++i) {
    a.signatures.push_back(
        {testing::pattern(32, static_cast<uint8_t>(i)), {}, static_cast<uint16_t>(1 + i % 2)});
  }
  return a;
}

TEST(CommitAuth, RoundTripAndMessage) {
  CommitAuth a = sample(2);
  // Taken before the signatures are filled in. The later comparison with the decoded value's
  // message shows that signature bytes are not part of what is signed.
  auto message = commit_auth_message(a).value();
  EXPECT_EQ(std::string(message.begin(), message.begin() + 22), "tarnel-v1-commit-auth/");
  a.signatures[0].signature = testing::pattern(64);
  a.signatures[1].signature = testing::pattern(3309);
  auto payload = encode_commit_auth(a).value();
  auto decoded = decode_commit_auth(payload).value();
  EXPECT_EQ(decoded, a);
  EXPECT_EQ(commit_auth_message(decoded).value(), message);
  // The digest covers the whole encoded payload, signatures included, unlike the message.
  EXPECT_EQ(commit_auth_digest(payload), file_format::strong_checksum(payload));
  // The reserved field is signed.
  decoded.reserved = 1;
  EXPECT_NE(commit_auth_message(decoded).value(), message);
  // No signers decodes to an empty list.
  EXPECT_TRUE(decode_commit_auth(encode_commit_auth(sample(0)).value()).value().signatures.empty());
}

TEST(CommitAuth, Limits) {
  const Error too_many = Error::security_limit("commit auth contains too many signatures");
  const Error too_large = Error::security_limit("commit auth field is too large");
  EXPECT_TRUE(decode_commit_auth(encode_commit_auth(sample(64)).value()));
  EXPECT_EQ(encode_commit_auth(sample(65)).error(), too_many);
  auto payload = encode_commit_auth(sample(0)).value();
  // The signer count sits right after the 128 fixed bytes. No entries follow it here, so getting
  // the limit error and not a truncation shows that the count is checked before any entry is read.
  crypto::store_u32(payload.data() + 128, 65);
  EXPECT_EQ(decode_commit_auth(payload).error(), too_many);

  CommitAuth a = sample(1);
  a.signatures[0].signature = std::vector<uint8_t>(16384, 1);
  EXPECT_TRUE(decode_commit_auth(encode_commit_auth(a).value()));
  a.signatures[0].signature.push_back(1);
  EXPECT_EQ(encode_commit_auth(a).error(), too_large);
  a.signatures[0].signature.pop_back();
  auto big = encode_commit_auth(a).value();
  // The only signature ends the payload with its four-byte length just in front. Raising that
  // length to 16385 asks for one byte more than there is, yet the size limit must be what is
  // reported.
  crypto::store_u32(big.data() + big.size() - 16384 - 4, 16385);
  EXPECT_EQ(decode_commit_auth(big).error(), too_large);
}

TEST(CommitAuth, StructuralRefusals) {
  auto payload = encode_commit_auth(sample(2)).value();
  auto cut = [&](size_t n) {
    return std::vector<uint8_t>(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // 127 bytes end inside the fixed part, while 128 hold all of it but not the signer count.
  EXPECT_EQ(decode_commit_auth(cut(127)).error().kind(), ErrorKind::Truncated);
  EXPECT_EQ(decode_commit_auth(cut(128)).error().kind(), ErrorKind::Truncated);
  EXPECT_EQ(decode_commit_auth(cut(5)).error().kind(), ErrorKind::Truncated);

  auto corrupt = [&](std::vector<uint8_t> b) {
    auto r = decode_commit_auth(b);
    return !r && r.error().kind() == ErrorKind::CorruptRecord;
  };
  auto trailing = payload;
  trailing.push_back(0);
  EXPECT_TRUE(corrupt(trailing));
  auto version = payload;
  version[8] = 2;
  EXPECT_TRUE(corrupt(version));
  // The second copy of the first public key differs in one byte (it sits after the signer
  // entries and the signature count).
  auto key_differs = payload;
  // Each signer entry is a two-byte code, a four-byte key length and a 32-byte key, so the
  // signature count is at 132 + 2 * 38 = 208. Past it come the first signature's code and key
  // length, which puts the key at 218.
  size_t second_copy = 128 + 4 + 2 * (2 + 4 + 32) + 4 + 2 + 4;
  key_differs[second_copy] ^= 1;
  EXPECT_TRUE(corrupt(key_differs));
  auto count_differs = payload;
  // One signature is declared for two signers; the two counts have to agree.
  crypto::store_u32(count_differs.data() + 128 + 4 + 2 * (2 + 4 + 32), 1);
  EXPECT_TRUE(corrupt(count_differs));
}

}  // namespace
}  // namespace tarnel::file_format
