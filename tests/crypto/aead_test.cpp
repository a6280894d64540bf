/*
 * Checks the AEAD functions against stored vectors, against hashes of long generated messages and
 * against deliberately wrong input. Most tests seal a copy of a message, then open the ciphertext
 * and tag in place, out of place or split in two, and compare both the verdict and the buffers.
 * Refusals are checked from two sides: the error code, and buffers that must still hold what they
 * held before the call. The tests share no state, so each builds its own key, nonce and data.
 */
#include "crypto/aead.h"

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "primitives_vectors.h"

namespace tarnel::crypto {
namespace {

using primitives_test::hex;

// Sealing works in place, so `Sealed s{msg}` copies the message into data first and the original
// stays available for comparison. The tag is zero until a seal call fills it.
struct Sealed {
  std::vector<uint8_t> data;
  std::array<uint8_t, kAeadTagSize> tag{};
};

TEST(Aead, WycheproofVectors) {
  auto doc = primitives_test::load_vectors("wycheproof/chacha20_poly1305_test.json");
  // Counts refused sizes as well as opened cases, so that the check at the end fails if the loops
  // ran over too few vectors.
  size_t checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const bool valid = t["result"] == "valid";
      auto key = hex(t["key"].get<std::string>());
      auto iv = hex(t["iv"].get<std::string>());
      auto aad = hex(t["aad"].get<std::string>());
      auto msg = hex(t["msg"].get<std::string>());
      auto ct = hex(t["ct"].get<std::string>());
      auto tag = hex(t["tag"].get<std::string>());
      // Other nonce and key sizes cannot even be passed: the spans have fixed extents.
      if (iv.size() != kAeadNonceSize || key.size() != kAeadKeySize || tag.size() != kAeadTagSize) {
        // A vector skipped for its sizes must be one the file does not call valid, or a usable
        // case would be passed over silently.
        EXPECT_FALSE(valid);
        ++checked;
        continue;
      }
      // Building a fixed-extent span from a pointer needs a count equal to the extent, which the
      // size check above guarantees. The spans only view key, iv and tag, which live to the end of
      // the round.
      std::span<const uint8_t, kAeadKeySize> k(key.data(), kAeadKeySize);
      std::span<const uint8_t, kAeadNonceSize> n(iv.data(), kAeadNonceSize);
      std::span<const uint8_t, kAeadTagSize> tg(tag.data(), kAeadTagSize);
      if (valid) {
        // A peek at the first bytes, without the tag, gives the message's first bytes.
        const size_t n_peek = std::min<size_t>(ct.size(), 70);
        // ChaCha20 produces 64-byte blocks, so a 70-byte peek takes six bytes from a second block.
        // Shorter messages are peeked whole, and an empty one gives an empty peek.
        std::vector<uint8_t> peeked(n_peek, 0xa5);
        ASSERT_TRUE(aead_peek(k, n, std::span(ct).first(n_peek), peeked).has_value());
        EXPECT_EQ(peeked,
                  std::vector<uint8_t>(msg.begin(), msg.begin() + static_cast<ptrdiff_t>(n_peek)));
        Sealed s{msg};
        ASSERT_TRUE(aead_seal_in_place(k, n, aad, s.data, s.tag).has_value());
        EXPECT_EQ(s.data, ct);
        EXPECT_EQ(std::vector<uint8_t>(s.tag.begin(), s.tag.end()), tag);
      }
      // Opening overwrites its buffer, so it works on a copy. ct itself stays intact as the
      // reference for a refused tag and as the input of the out-of-place call below.
      auto data = ct;
      auto r = aead_open_in_place(k, n, aad, data, tg);
      if (valid) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(data, msg);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CryptoError::AuthenticationFailed);
        EXPECT_EQ(data, ct);  // nothing decrypted
      }
      // Out of place: the same verdict, and a refused tag leaves the destination untouched.
      std::vector<uint8_t> out(ct.size(), 0xa5);
      auto o = aead_open(k, n, aad, ct, tg, out);
      if (valid) {
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(out, msg);
      } else {
        ASSERT_FALSE(o.has_value());
        EXPECT_EQ(o.error(), CryptoError::AuthenticationFailed);
        EXPECT_EQ(out, std::vector<uint8_t>(ct.size(), 0xa5));
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 300u);
}

// Long messages cross many keystream blocks and the libraries' internal chunk sizes.
TEST(Aead, LongMessagesMatchIndependentImplementation) {
  auto doc = primitives_test::load_vectors("chacha20_poly1305_long.json");
  // Generates byte i as (i * mul + add) % 251, so the vector file needs only a length and two
  // factors for each text. With mul 3 and add 5, byte 0 is 5 and byte 82 is 251 % 251 = 0. The
  // result always fits a byte, and a period of 251 does not line up with 64-byte cipher blocks.
  auto pattern = [](size_t length, size_t mul, size_t add) {
    std::vector<uint8_t> v(length);
    for (size_t i = 0; i < length; ++i)
      v[i] = static_cast<uint8_t>((i * mul + add) % 251);
    return v;
  };
  for (const auto& t : doc["tests"]) {
    auto key = hex(t["key"].get<std::string>());
    auto nonce = hex(t["nonce"].get<std::string>());
    auto aad = pattern(t["aad_length"].get<size_t>(), t["aad_mul"].get<size_t>(),
                       t["aad_add"].get<size_t>());
    auto msg = pattern(t["msg_length"].get<size_t>(), t["msg_mul"].get<size_t>(),
                       t["msg_add"].get<size_t>());
    std::span<const uint8_t, kAeadKeySize> k(key.data(), kAeadKeySize);
    std::span<const uint8_t, kAeadNonceSize> n(nonce.data(), kAeadNonceSize);
    Sealed s{msg};
    ASSERT_TRUE(aead_seal_in_place(k, n, aad, s.data, s.tag).has_value());
    // The hash must be taken before the opening below turns s.data back into plaintext. It also
    // serves as the expected ciphertext for every gathered layout.
    auto ct_hash = sha256(s.data);
    EXPECT_EQ(std::vector<uint8_t>(ct_hash.begin(), ct_hash.end()),
              hex(t["ct_sha256"].get<std::string>()));
    EXPECT_EQ(std::vector<uint8_t>(s.tag.begin(), s.tag.end()), hex(t["tag"].get<std::string>()));
    ASSERT_TRUE(aead_open_in_place(k, n, aad, s.data, s.tag).has_value());
    EXPECT_EQ(s.data, msg);

    // Gathered from elsewhere at offsets that split keystream and Poly1305 blocks: the same
    // ciphertext and tag, whether a piece's first bytes may be copied in (plain pieces) or
    // not (secret ones). Bytes under a piece start as garbage and must be overwritten.
    const size_t len = msg.size();
    // Each pair is an offset and a size. The third layout ends 39 bytes before the end of the
    // message; the fourth has two touching pieces, then a gap from byte 8 to 99. A message of 200
    // bytes or more keeps 100 + len / 2 within the output and len - 100 from wrapping.
    const std::vector<std::vector<std::pair<size_t, size_t>>> layouts = {
        {{0, len}}, {{1, len - 1}}, {{61, len - 100}}, {{0, 7}, {7, 1}, {100, len / 2}}};
    for (const auto& layout : layouts) {
      for (bool secret : {false, true}) {
        // Bytes outside the pieces are sealed from data itself, so it starts as the full message.
        // Only the ranges under a piece are spoiled, while the pieces read from msg, which is
        // separate memory.
        std::vector<uint8_t> data(msg);
        std::vector<AeadGatherPiece> pieces;
        for (auto [offset, size] : layout) {
          pieces.push_back({offset, std::span<const uint8_t>(msg).subspan(offset, size), secret});
          std::fill_n(data.begin() + static_cast<ptrdiff_t>(offset), size, uint8_t{0xee});
        }
        std::array<uint8_t, kAeadTagSize> tag{};
        ASSERT_TRUE(aead_seal_gather(k, n, aad, data, pieces, tag).has_value());
        EXPECT_EQ(sha256(data), ct_hash) << secret;
        EXPECT_EQ(tag, s.tag) << secret;
      }
    }
  }
}

TEST(Aead, SplitOpeningGivesThePlaintextInTwoPartsOnlyWhenTheTagVerifies) {
  std::array<uint8_t, kAeadKeySize> key{};
  std::array<uint8_t, kAeadNonceSize> nonce{};
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<uint8_t>(i * 3 + 1);
  std::vector<uint8_t> msg(1000);
  for (size_t i = 0; i < msg.size(); ++i)
    msg[i] = static_cast<uint8_t>(i * 13);
  const std::vector<uint8_t> aad{1, 2, 3};
  Sealed s{msg};
  ASSERT_TRUE(aead_seal_in_place(key, nonce, aad, s.data, s.tag).has_value());
  // Lengths 0 and 1000 leave one part empty, and 64 cuts exactly between two cipher blocks. Every
  // round opens the same s.data, so a call that changed its ciphertext would make the next round
  // fail.
  for (size_t head_len : {size_t{0}, size_t{1}, size_t{57}, size_t{64}, size_t{999}, msg.size()}) {
    std::vector<uint8_t> head(head_len, 0xaa);
    std::vector<uint8_t> rest(msg.size() - head_len, 0xbb);
    ASSERT_TRUE(aead_open_split(key, nonce, aad, s.data, s.tag, head, rest).has_value());
    head.insert(head.end(), rest.begin(), rest.end());
    EXPECT_EQ(head, msg) << head_len;
  }
  // Fresh marker bytes are needed here, because a refused tag must leave both parts as they were,
  // not just the first.
  std::vector<uint8_t> head(57, 0xaa);
  std::vector<uint8_t> rest(msg.size() - 57, 0xbb);
  auto bad_tag = s.tag;
  bad_tag[0] ^= 1;
  EXPECT_EQ(aead_open_split(key, nonce, aad, s.data, bad_tag, head, rest).error(),
            CryptoError::AuthenticationFailed);
  EXPECT_EQ(head, std::vector<uint8_t>(57, 0xaa));
  EXPECT_EQ(rest, std::vector<uint8_t>(msg.size() - 57, 0xbb));
  // 57 + 942 is 999, one less than the ciphertext. The tag is the correct one this time, so only
  // the lengths can cause the refusal.
  std::vector<uint8_t> short_rest(rest.size() - 1);
  EXPECT_EQ(aead_open_split(key, nonce, aad, s.data, s.tag, head, short_rest).error(),
            CryptoError::InvalidLength);
}

TEST(Aead, GatherRefusesPiecesOutOfOrderOutsideOrOverlappingTheOutput) {
  std::array<uint8_t, kAeadKeySize> key{};
  std::array<uint8_t, kAeadNonceSize> nonce{};
  std::array<uint8_t, kAeadTagSize> tag{};
  std::vector<uint8_t> src(64, 1);
  std::vector<uint8_t> data(128, 2);
  const std::span<const uint8_t> s(src);
  // Views bytes 80 to 87 of the output buffer, so a piece with this source would read memory that
  // the seal writes.
  const std::span<const uint8_t> inside(data.data() + 80, 8);
  // In the first case the pieces cover 10 to 17 and 12 to 19; in the third, 100 + 29 is 129 in a
  // 128-byte output.
  const std::vector<std::vector<AeadGatherPiece>> bad = {
      {{10, s.first(8)}, {12, s.first(8)}},  // overlapping each other
      {{20, s.first(8)}, {0, s.first(8)}},   // out of order
      {{100, s.first(29)}},                  // past the end
      {{0, inside}},                         // reads the output itself
  };
  for (const auto& pieces : bad) {
    // The first two cases begin with a piece that is fine by itself. Comparing with this copy
    // shows that it was not written before the second piece was refused.
    auto before = data;
    auto r = aead_seal_gather(key, nonce, {}, data, pieces, tag);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CryptoError::InvalidLength);
    EXPECT_EQ(data, before);
  }
}

TEST(Aead, AnyChangedByteFailsAndLeavesDataUnchanged) {
  std::array<uint8_t, kAeadKeySize> key{};
  std::array<uint8_t, kAeadNonceSize> nonce{};
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < nonce.size(); ++i)
    nonce[i] = static_cast<uint8_t>(0x40 + i);
  std::vector<uint8_t> aad(48, 0x5a);
  for (size_t length : {size_t{0}, size_t{1}, size_t{64}, size_t{1000}}) {
    std::vector<uint8_t> plain(length, 0x33);
    Sealed s{plain};
    ASSERT_TRUE(aead_seal_in_place(key, nonce, aad, s.data, s.tag).has_value());
    if (length > 0) {
      EXPECT_NE(s.data, plain);
    }
    enum class Part { Aad, Nonce, Ciphertext, Tag, Key };
    for (Part part : {Part::Aad, Part::Nonce, Part::Ciphertext, Part::Tag, Part::Key}) {
      // There is no byte to change in an empty ciphertext, and length - 1 would wrap to a huge
      // index.
      if (part == Part::Ciphertext && length == 0) continue;
      // Fresh copies for each part, so exactly one bit of one input differs from what was sealed.
      auto k = key;
      auto n = nonce;
      auto a = aad;
      auto c = s;
      switch (part) {
        case Part::Aad:
          a[17] ^= 0x01;
          break;
        case Part::Nonce:
          n[11] ^= 0x80;
          break;
        case Part::Ciphertext:
          c.data[length - 1] ^= 0x01;
          break;
        case Part::Tag:
          c.tag[0] ^= 0x01;
          break;
        case Part::Key:
          k[31] ^= 0x01;
          break;
      }
      const auto before = c.data;
      auto r = aead_open_in_place(k, n, a, c.data, c.tag);
      ASSERT_FALSE(r.has_value()) << length << " " << static_cast<int>(part);
      EXPECT_EQ(r.error(), CryptoError::AuthenticationFailed);
      EXPECT_EQ(c.data, before);
    }
    // The untouched original still opens, which ties the failures above to the changed bit and not
    // to a bad seal.
    ASSERT_TRUE(aead_open_in_place(key, nonce, aad, s.data, s.tag).has_value());
    EXPECT_EQ(s.data, plain);
  }
}

// A destination of another size, or one shifted against the source (which a stream cipher
// would read after overwriting), is refused before anything is written.
TEST(Aead, OpenOutOfPlaceRefusesBadDestinations) {
  std::array<uint8_t, kAeadKeySize> key{};
  std::array<uint8_t, kAeadNonceSize> nonce{};
  key[0] = 7;
  std::vector<uint8_t> plain(300);
  for (size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<uint8_t>(i);
  Sealed s{plain};
  ASSERT_TRUE(aead_seal_in_place(key, nonce, {}, s.data, s.tag).has_value());

  std::vector<uint8_t> short_out(plain.size() - 1, 0);
  EXPECT_EQ(aead_open(key, nonce, {}, s.data, s.tag, short_out).error(),
            CryptoError::InvalidLength);
  EXPECT_EQ(short_out, std::vector<uint8_t>(plain.size() - 1, 0));

  // The ciphertext sits at bytes 32 to 331 of a 364-byte buffer. Shifts 31 and 33 miss it by one
  // byte to either side, and shift 64 ends exactly at 364, so each destination stays inside the
  // buffer while overlapping the source.
  std::vector<uint8_t> wide(s.data.size() + 64);
  std::copy(s.data.begin(), s.data.end(), wide.begin() + 32);
  std::span<const uint8_t> in(wide.data() + 32, s.data.size());
  const auto before = wide;
  for (size_t shift : {size_t{0}, size_t{31}, size_t{33}, size_t{64}}) {
    std::span<uint8_t> out(wide.data() + shift, s.data.size());
    EXPECT_EQ(aead_open(key, nonce, {}, in, s.tag, out).error(), CryptoError::InvalidLength)
        << shift;
    EXPECT_EQ(wide, before);
  }
  // The same memory is the in-place form.
  std::span<uint8_t> same(wide.data() + 32, s.data.size());
  // This has to come last, since it replaces the ciphertext in wide that the refused calls needed.
  ASSERT_TRUE(aead_open(key, nonce, {}, in, s.tag, same).has_value());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), same.begin()));
}

}  // namespace
}  // namespace tarnel::crypto
