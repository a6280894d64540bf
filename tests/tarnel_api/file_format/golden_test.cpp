// Our encoders against bytes written from the format's layout by golden/make_golden.py: a
// field that moves, changes width or trades places with another fails here, even when the
// encoder and the decoder move it together.

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/aead.h"
#include "tarnel_api/file_format/commit_auth.h"
#include "tarnel_api/file_format/commit_root.h"
#include "tarnel_api/file_format/frame_manifest.h"
#include "tarnel_api/file_format/header.h"
#include "tarnel_api/file_format/key_directory.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/file_format/page_seal.h"
#include "test_support.h"

namespace tarnel::file_format {
namespace {

using namespace testing;

// Copies arrays and other containers into a vector, so that they compare directly with the golden
// bytes.
template <typename Bytes>
std::vector<uint8_t> vec(const Bytes& b) {
  return {b.begin(), b.end()};
}

// Half-open: the byte at to is left out, so range(b, 0, 32) gives 32 bytes.
std::vector<uint8_t> range(const std::vector<uint8_t>& b, size_t from, size_t to) {
  return {b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to)};
}

TEST(Golden, FileHeader) {
  auto want = golden("header.bin");
  // Checked before the contents, so that a golden file of the wrong length stops the test here.
  ASSERT_EQ(want.size(), kFileHeaderSize);
  std::vector<uint8_t> written;
  write_header(written, {test_id(), 0x5000, 0x2A, 0x1400, 0x6400});
  EXPECT_EQ(written, want);
  EXPECT_EQ(read_header(want).value(), (Header{test_id(), 0x5000, 0x2A, 0x1400, 0x6400}));
}

// The nonce is fresh for every seal, so our own page is checked field by field: its header
// matches but for nonce and checksum, and its body opens under the golden page key and
// associated data to the golden plaintext.
TEST(Golden, SealedPageWithFixedKeyAndNonce) {
  auto want = golden("sealed_page.bin");
  auto aad = golden("sealed_page_aad.bin");
  auto plaintext = golden("sealed_page_plaintext.bin");
  auto page_key = golden("page_key.bin");
  ASSERT_EQ(want.size(), 1024u);
  ASSERT_EQ(aad.size(), kPageAadSize);
  ASSERT_EQ(page_key.size(), file_format::kPageKeySize);
  // The content key counts up from 0x40 to 0x5F. This key, the offset, the sequence and the object
  // below must stay the ones the golden page was made with, or nothing after them matches.
  std::vector<uint8_t> content_key(32);
  for (size_t i = 0; i < content_key.size(); ++i)
    content_key[i] = static_cast<uint8_t>(0x40 + i);
  const uint64_t offset = 0x2000, sequence = 9;
  // The body is the ciphertext with its tag, so it is longer than the plaintext by the tag size.
  // The associated data includes this length.
  const auto body_len = static_cast<uint32_t>(plaintext.size() + file_format::kTagSize);
  std::vector<PageObject> objects;
  objects.push_back(object(2, 5, pattern(40, 0x33)));

  // Pages are sealed under a key derived from the content key, not under the content key itself.
  // Checking the derivation and the associated data separately tells which part is wrong when a
  // page does not open.
  std::array<uint8_t, file_format::kPageKeySize> derived{};
  file_format::derive_content_key(content_key, derived);
  EXPECT_EQ(vec(derived), page_key);
  EXPECT_EQ(vec(page_aad(test_id(), offset, sequence, 0, body_len)), aad);

  // Reading the golden page first tests the decoder on bytes that our encoder had no hand in.
  auto decoded = decode_page(want, test_id(), content_key).value();
  EXPECT_EQ(decoded.page_offset, offset);
  EXPECT_EQ(decoded.write_sequence, sequence);
  ASSERT_EQ(decoded.objects.size(), 1u);
  EXPECT_EQ(decoded.objects[0].kind, 2);
  EXPECT_EQ(decoded.objects[0].id, 5u);
  EXPECT_EQ(payload_bytes(decoded.objects[0]), pattern(40, 0x33));

  // The encoder is given the page size, so the size computed for this one object must be the 1024
  // bytes of the golden page.
  ASSERT_EQ(page_size_for_encoded_objects(objects).value(), want.size());
  auto ours = encode_page(want.size(), test_id(), offset, sequence, content_key, objects).value();
  ASSERT_EQ(ours.size(), want.size());
  // The nonce takes bytes 32 to 44 and the checksum 64 to 96; both change with every seal and are
  // left out. The parts around them must be equal, as must everything behind the body, from 96 +
  // body_len to the end of the page.
  EXPECT_EQ(range(ours, 0, 32), range(want, 0, 32));
  EXPECT_EQ(range(ours, 44, 64), range(want, 44, 64));
  EXPECT_EQ(range(ours, 96 + body_len, ours.size()), range(want, 96 + body_len, want.size()));
  std::array<uint8_t, crypto::kAeadNonceSize> nonce{};
  std::memcpy(nonce.data(), ours.data() + 32, nonce.size());
  std::vector<uint8_t> opened(plaintext.size());
  // Opens our page with the golden key and associated data and the nonce read from our own header.
  // The tag directly follows the ciphertext, which starts at byte 96 and is as long as the
  // plaintext.
  ASSERT_TRUE(crypto::aead_open(
      std::span<const uint8_t, crypto::kAeadKeySize>(page_key.data(), crypto::kAeadKeySize), nonce,
      aad, {ours.data() + 96, plaintext.size()},
      std::span<const uint8_t, crypto::kAeadTagSize>(ours.data() + 96 + plaintext.size(),
                                                     crypto::kAeadTagSize),
      opened));
  EXPECT_EQ(opened, plaintext);
}

TEST(Golden, CommitRoot) {
  auto want = golden("commit_root.bin");
  // All ten numbers differ, so two fields that trade places change the bytes.
  const CommitRoot root{0x2A, 0x3000, 0x20000, 0x40000, 0x4000, 0x1400, 0x101800, 3, 0x800, 0};
  EXPECT_EQ(vec(encode_commit_root(root)), want);
  EXPECT_EQ(decode_commit_root(want).value(), root);
}

TEST(Golden, CommitAuthAndItsSignedMessage) {
  auto want = golden("commit_auth.bin");
  CommitAuth auth;
  // The two entries have keys and signatures of different lengths, so a length taken from the
  // wrong entry or the wrong field shows. The encoder does not hold the lengths to the algorithm.
  auth.signatures = {{pattern(32, 0x01), pattern(64, 0x02), kSignatureEd25519},
                     {pattern(40, 0x03), pattern(48, 0x04), kSignatureMlDsa65}};
  auth.tarnel_id = test_id();
  auth.page_sequence = 0x2A;
  auth.commit_root_offset = 0x5000;
  // The checksum is computed from the golden commit root, which ties this record to that file: a
  // change to the root's bytes also changes the auth and its message.
  auth.commit_root_checksum = file_format::strong_checksum(golden("commit_root.bin"));
  auth.previous_commit_auth_offset = 0xC00;
  auto digest = pattern(32, 0x77);
  std::memcpy(auth.previous_commit_auth_digest.data(), digest.data(), digest.size());
  EXPECT_EQ(encode_commit_auth(auth).value(), want);
  EXPECT_EQ(decode_commit_auth(want).value(), auth);
  EXPECT_EQ(commit_auth_message(auth).value(), golden("commit_auth_message.bin"));
}

TEST(Golden, KeyDirectoryWithBothSlotKinds) {
  auto want = golden("key_directory.bin");
  // One slot of each kind, in this order, with every byte string made from its own pattern so that
  // swapped fields do not compare equal.
  std::vector<keys::KeySlot> slots = {
      keys::PasswordSlot{pattern(16, 0x21), pattern(48, 0x22), 1},
      keys::HybridContactSlot{keys::ContactWrappedKey::from_parts(
                                  pattern(32, 0x23), pattern(1088, 0x24), pattern(48, 0x25))
                                  .value(),
                              2},
  };
  EXPECT_EQ(encode_key_directory(slots, test_id(), 4, 1).value(), want);
  // The offset 0x1400 is not given to the encoder. The decoder takes it from its caller and
  // returns it in the result, where the comparison expects it.
  EXPECT_EQ(decode_key_directory_payload(want, 0x1400, test_id()).value(),
            (DecodedKeyDirectory{slots, 0x1400, test_id(), 4, 1}));
}

TEST(Golden, FrameManifest) {
  auto want = golden("frame_manifest.bin");
  auto path = [](std::string_view p) { return model::TarnelPath::from_api(p, false).value(); };
  CompressionFrameManifest manifest{300, 1, 150, 120, {}, {}};
  auto checksum = pattern(32, 0x55);
  std::memcpy(manifest.checksum.data(), checksum.data(), checksum.size());
  // The slices fill the frame without a gap: the first covers bytes 0 to 100 and the second 100 to
  // 150, the whole plain length. Their modes, sizes and offsets differ, so a mix-up between slices
  // changes the bytes.
  manifest.slices = {{path("/docs/a.txt"), 0600, 100, 0, 0, 100},
                     {path("/docs/b.txt"), 0640, 50, 0, 100, 50}};
  EXPECT_EQ(encode_compression_frame_manifest(manifest).value(), want);
  EXPECT_EQ(decode_compression_frame_manifest(want).value(), manifest);
}

}  // namespace
}  // namespace tarnel::file_format
