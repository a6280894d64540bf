/*
 * Encrypts and authenticates buffers with ChaCha20-Poly1305 on top of libcrypto, and reverses it.
 * Sealing runs the combined cipher over the data in order, optionally drawing stretches of
 * plaintext from other buffers, and ends with the tag. Opening computes the tag over the untouched
 * ciphertext first, compares it, and only on a match runs plain ChaCha20 to write plaintext.
 * Peeking runs that last step alone. The fetched algorithms are shared between calls, while every
 * call makes its own contexts.
 */
#include "crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "crypto/little_endian.h"
#include "page_api/wipe.h"

namespace tarnel::crypto {
namespace {

constexpr size_t kPoly1305KeySize = 32;
constexpr size_t kChaChaIvSize = 16;  // 32-bit block counter then the 96-bit nonce
// EVP takes int lengths; larger buffers go through in chunks of this (block-aligned) size.
constexpr size_t kMaxChunk = size_t{1} << 30;
constexpr size_t kKeystreamRun = 128;

// Algorithms are fetched once: a fetch per call costs a lock and a lookup.
const EVP_CIPHER* aead_cipher() noexcept {
  static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}
// Plain ChaCha20 without a tag, used to derive the Poly1305 key and to decrypt. If the fetch fails
// the static keeps null, so its users test for that.
const EVP_CIPHER* stream_cipher() noexcept {
  static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return c;
}
EVP_MAC* poly1305_mac() noexcept {
  static EVP_MAC* const m = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return m;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Runs an initialised stream cipher from in to out, which has in's size (out == in allowed).
bool cipher_into(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out) noexcept {
  // Empty input succeeds without touching out, which may then be null. With 2.5 GiB the loop makes
  // steps of 1, 1 and 0.5 GiB, each within the range of int.
  while (!in.empty()) {
    size_t n = std::min(in.size(), kMaxChunk);
    int out_len = 0;
    if (EVP_CipherUpdate(ctx, out, &out_len, in.data(), static_cast<int>(n)) != 1 ||
        static_cast<size_t>(out_len) != n)
      return false;
    in = in.subspan(n);
    out += n;
  }
  return true;
}

// A stream cipher reads ahead of what it writes: out may be in itself or apart, not shifted.
bool partly_overlap(std::span<const uint8_t> in, const uint8_t* out) noexcept {
  // Compared as integers because ordering pointers into unrelated buffers is unspecified. For 64
  // bytes at 1000, out at 1010 is refused, while 1000 (in place) and 1064 (just behind) pass.
  auto a = reinterpret_cast<uintptr_t>(in.data());
  auto b = reinterpret_cast<uintptr_t>(out);
  return a != b && (b < a ? a - b : b - a) < in.size();
}

bool overlaps(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  auto a0 = reinterpret_cast<uintptr_t>(a.data());
  auto b0 = reinterpret_cast<uintptr_t>(b.data());
  // Both ranges are half-open, so buffers that merely touch do not overlap.
  return a0 < b0 + b.size() && b0 < a0 + a.size();
}

bool cipher_in_place(EVP_CIPHER_CTX* ctx, std::span<uint8_t> data) noexcept {
  return cipher_into(ctx, data, data.data());
}

bool feed_aad(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> aad) noexcept {
  while (!aad.empty()) {
    size_t n = std::min(aad.size(), kMaxChunk);
    int out_len = 0;
    // A null output pointer tells EVP that these bytes are additional data. They must all go in
    // before the first byte of plaintext.
    if (EVP_CipherUpdate(ctx, nullptr, &out_len, aad.data(), static_cast<int>(n)) != 1)
      return false;
    aad = aad.subspan(n);
  }
  return true;
}

void chacha_iv(uint32_t counter, std::span<const uint8_t, kAeadNonceSize> nonce,
               uint8_t (&iv)[kChaChaIvSize]) noexcept {
  // The counter goes first in little-endian order: counter 1 gives the bytes 1, 0, 0, 0 and then
  // the 12 nonce bytes.
  store_u32(iv, counter);
  std::copy(nonce.begin(), nonce.end(), iv + 4);
}

// The Poly1305 tag of RFC 8439 section 2.8 over aad and ciphertext, computed without
// touching the ciphertext, so that opening can verify before it decrypts.
bool compute_tag(std::span<const uint8_t, kAeadKeySize> key,
                 std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> ciphertext, uint8_t (&tag)[kAeadTagSize]) noexcept {
  uint8_t iv[kChaChaIvSize];
  chacha_iv(0, nonce, iv);
  // Encrypting zeros yields the bare keystream, so this buffer becomes the first 32 bytes of block
  // 0, the one-time Poly1305 key. The payload starts at block 1 and never shares that block.
  uint8_t poly_key[kPoly1305KeySize] = {};
  bool ok = false;
  {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    ok = ctx && stream_cipher() != nullptr &&
         EVP_EncryptInit_ex2(ctx.get(), stream_cipher(), key.data(), iv, nullptr) == 1 &&
         cipher_in_place(ctx.get(), poly_key);
  }
  MacCtx mac(ok && poly1305_mac() != nullptr ? EVP_MAC_CTX_new(poly1305_mac()) : nullptr);
  ok = mac && EVP_MAC_init(mac.get(), poly_key, sizeof poly_key, nullptr) == 1;
  // The key is wiped as soon as the MAC has taken it in, and also when a step before failed.
  page_api::wipe_bytes(poly_key, sizeof poly_key);
  static constexpr uint8_t kZeros[16] = {};
  auto feed = [&](std::span<const uint8_t> bytes) {
    if (ok && !bytes.empty()) ok = EVP_MAC_update(mac.get(), bytes.data(), bytes.size()) == 1;
  };
  feed(aad);
  // Pads to a multiple of 16: 20 bytes of aad get 12 zeros. The outer remainder turns 16 into 0
  // when the length already fits.
  feed(std::span(kZeros).first((16 - aad.size() % 16) % 16));
  feed(ciphertext);
  feed(std::span(kZeros).first((16 - ciphertext.size() % 16) % 16));
  uint8_t lengths[16];
  // The true lengths are authenticated too; otherwise aad that differs only in trailing zeros
  // could pad to the same input.
  store_u64(lengths, aad.size());
  store_u64(lengths + 8, ciphertext.size());
  feed(lengths);
  size_t tag_len = 0;
  ok = ok && EVP_MAC_final(mac.get(), tag, &tag_len, sizeof tag) == 1 && tag_len == sizeof tag;
  return ok;
}

// Decrypts ciphertext with the keystream from block 1 on, as RFC 8439 encrypts the payload,
// its first head_out.size() bytes into head_out and the rest to rest_out; the tag is not
// looked at.
CryptoResult<void> decrypt_payload(std::span<const uint8_t, kAeadKeySize> key,
                                   std::span<const uint8_t, kAeadNonceSize> nonce,
                                   std::span<const uint8_t> ciphertext, std::span<uint8_t> head_out,
                                   uint8_t* rest_out) noexcept {
  // Nothing to decrypt, so no context is needed. When opening, the tag has been checked by now
  // even for an empty message.
  if (ciphertext.empty()) return {};
  uint8_t iv[kChaChaIvSize];
  chacha_iv(1, nonce, iv);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || stream_cipher() == nullptr ||
      EVP_DecryptInit_ex2(ctx.get(), stream_cipher(), key.data(), iv, nullptr) != 1 ||
      !cipher_into(ctx.get(), ciphertext.first(head_out.size()), head_out.data()) ||
      !cipher_into(ctx.get(), ciphertext.subspan(head_out.size()), rest_out))
    return std::unexpected(CryptoError::Internal);
  return {};
}

}  // namespace

CryptoResult<void> aead_seal_in_place(std::span<const uint8_t, kAeadKeySize> key,
                                      std::span<const uint8_t, kAeadNonceSize> nonce,
                                      std::span<const uint8_t> aad, std::span<uint8_t> data,
                                      std::span<uint8_t, kAeadTagSize> tag_out) noexcept {
  // Without pieces, all of data is the tail that gather encrypts in place.
  return aead_seal_gather(key, nonce, aad, data, {}, tag_out);
}

// Seals data, whose plaintext is partly in place and partly in the pieces. A nonce must not be
// used twice with the same key. After a failure data may be partly encrypted and should be
// discarded.
CryptoResult<void> aead_seal_gather(std::span<const uint8_t, kAeadKeySize> key,
                                    std::span<const uint8_t, kAeadNonceSize> nonce,
                                    std::span<const uint8_t> aad, std::span<uint8_t> data,
                                    std::span<const AeadGatherPiece> pieces,
                                    std::span<uint8_t, kAeadTagSize> tag_out) noexcept {
  size_t at = 0;
  for (const auto& p : pieces) {
    // Pieces must be in ascending order, apart from each other and inside data. The offset is
    // tested before the subtraction so that it cannot wrap: in 100 bytes, a piece of 20 at offset
    // 90 is refused because only 10 remain.
    if (p.offset < at || p.offset > data.size() || p.bytes.size() > data.size() - p.offset ||
        (!p.bytes.empty() && overlaps(p.bytes, data)))
      return std::unexpected(CryptoError::InvalidLength);
    at = p.offset + p.bytes.size();
  }
  const EVP_CIPHER* cipher = aead_cipher();
  if (cipher == nullptr) return std::unexpected(CryptoError::Internal);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::Internal);
  bool ok = EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) == 1 &&
            feed_aad(ctx.get(), aad);
  // One cipher context runs over the whole of data in order; the keystream does not care
  // where each run's plaintext comes from.
  at = 0;
  for (const auto& p : pieces) {
    // libcrypto's vector code runs a long input at full speed only from a keystream position
    // that is a multiple of 128 bytes (a third slower otherwise): a piece's first bytes up to
    // there are copied in and encrypted with the run before it.
    const size_t lead =
        p.secret
            ? 0
            : std::min((kKeystreamRun - p.offset % kKeystreamRun) % kKeystreamRun, p.bytes.size());
    // For a piece at offset 200 with 1000 bytes, 200 % 128 is 72 and lead is 56: the run up to 256
    // is encrypted in place and the other 944 bytes come straight from the piece. A secret piece
    // has lead 0, so its plaintext is never written into data.
    if (lead != 0) std::memcpy(data.data() + p.offset, p.bytes.data(), lead);
    ok = ok && cipher_in_place(ctx.get(), data.subspan(at, p.offset + lead - at)) &&
         cipher_into(ctx.get(), p.bytes.subspan(lead), data.data() + p.offset + lead);
    at = p.offset + p.bytes.size();
  }
  int final_len = 0;
  uint8_t final_block[16];
  // Encrypts what follows the last piece. The tag can be fetched only after the final call, which
  // adds no bytes for a stream cipher.
  ok = ok && cipher_in_place(ctx.get(), data.subspan(at)) &&
       EVP_EncryptFinal_ex(ctx.get(), final_block, &final_len) == 1 && final_len == 0 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag_out.data()) == 1;
  if (!ok) return std::unexpected(CryptoError::Internal);
  return {};
}

CryptoResult<void> aead_open_in_place(std::span<const uint8_t, kAeadKeySize> key,
                                      std::span<const uint8_t, kAeadNonceSize> nonce,
                                      std::span<const uint8_t> aad, std::span<uint8_t> data,
                                      std::span<const uint8_t, kAeadTagSize> tag) noexcept {
  // Exact in-place use passes the overlap check. If the tag does not match, data still holds the
  // ciphertext.
  return aead_open(key, nonce, aad, data, tag, data);
}

CryptoResult<void> aead_open(std::span<const uint8_t, kAeadKeySize> key,
                             std::span<const uint8_t, kAeadNonceSize> nonce,
                             std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
                             std::span<const uint8_t, kAeadTagSize> tag,
                             std::span<uint8_t> plaintext_out) noexcept {
  // All output is the head and the rest is empty, so plaintext_out must be exactly as long as the
  // ciphertext.
  return aead_open_split(key, nonce, aad, ciphertext, tag, plaintext_out, {});
}

CryptoResult<void> aead_open_split(std::span<const uint8_t, kAeadKeySize> key,
                                   std::span<const uint8_t, kAeadNonceSize> nonce,
                                   std::span<const uint8_t> aad,
                                   std::span<const uint8_t> ciphertext,
                                   std::span<const uint8_t, kAeadTagSize> tag,
                                   std::span<uint8_t> head_out,
                                   std::span<uint8_t> rest_out) noexcept {
  // The two outputs must add up to the ciphertext: 100 bytes with a head of 16 need a rest of 84.
  // The first test keeps the later subtraction and the slicing in range.
  if (head_out.size() > ciphertext.size() ||
      rest_out.size() != ciphertext.size() - head_out.size() ||
      partly_overlap(ciphertext.first(head_out.size()), head_out.data()) ||
      partly_overlap(ciphertext.subspan(head_out.size()), rest_out.data())) {
    return std::unexpected(CryptoError::InvalidLength);
  }
  uint8_t expected[kAeadTagSize];
  if (!compute_tag(key, nonce, aad, ciphertext, expected)) {
    return std::unexpected(CryptoError::Internal);
  }
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a tag was right.
  bool match = CRYPTO_memcmp(expected, tag.data(), kAeadTagSize) == 0;
  page_api::wipe_bytes(expected, sizeof expected);
  if (!match) return std::unexpected(CryptoError::AuthenticationFailed);
  // Only now is plaintext written.
  return decrypt_payload(key, nonce, ciphertext, head_out, rest_out.data());
}

// Decrypts without checking any tag, so the output is unauthenticated and must not be relied on as
// genuine. The ciphertext may be just the start of a message, but it has to begin at the payload's
// first byte, because the keystream starts at block 1.
CryptoResult<void> aead_peek(std::span<const uint8_t, kAeadKeySize> key,
                             std::span<const uint8_t, kAeadNonceSize> nonce,
                             std::span<const uint8_t> ciphertext,
                             std::span<uint8_t> plaintext_out) noexcept {
  if (plaintext_out.size() != ciphertext.size() ||
      partly_overlap(ciphertext, plaintext_out.data())) {
    return std::unexpected(CryptoError::InvalidLength);
  }
  // The head covers everything, so the null rest pointer is never written to.
  return decrypt_payload(key, nonce, ciphertext, plaintext_out, nullptr);
}

}  // namespace tarnel::crypto
