/*
 * Computes SHA-256 in one shot or incrementally, and HMAC-SHA256 on top of the same low-level
 * calls. The Sha256 class keeps a SHA256_CTX inside its own byte array, which the constructor
 * initialises and the other members reach through ctx_of. The one-shot functions use a context on
 * the stack and wipe it before returning.
 */
#include "crypto/sha256.h"

// The low-level SHA-256 interface runs the same CPU-accelerated code as EVP without a
// per-call allocation or algorithm fetch, which matters for the many small hashes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "page_api/wipe.h"

namespace tarnel::crypto {

namespace {

// Valid only once the constructor has placed a SHA256_CTX in these bytes.
SHA256_CTX* ctx_of(unsigned char* state) noexcept {
  return reinterpret_cast<SHA256_CTX*>(state);
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) noexcept {
  Sha256Digest out;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  if (!data.empty()) SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
  page_api::wipe_bytes(&ctx, sizeof ctx);
  return out;
}

Sha256::Sha256() noexcept {
  static_assert(sizeof(SHA256_CTX) <= kStateSize && alignof(SHA256_CTX) <= 8);

  // Placement new starts the context's lifetime inside state_, so no heap memory is involved.
  SHA256_Init(new (state_) SHA256_CTX);
}

Sha256::~Sha256() {
  page_api::wipe_bytes(state_, sizeof state_);
}

Sha256::Sha256(Sha256&& other) noexcept {
  std::memcpy(state_, other.state_, sizeof state_);
  other.reset();
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check a self-move would reset the object and lose the message hashed so far.
  if (this != &other) {
    std::memcpy(state_, other.state_, sizeof state_);
    other.reset();
  }
  return *this;
}

void Sha256::update(std::span<const uint8_t> data) noexcept {
  if (!data.empty()) SHA256_Update(ctx_of(state_), data.data(), data.size());
}

Sha256Digest Sha256::finish() noexcept {
  Sha256Digest out;
  SHA256_Final(out.data(), ctx_of(state_));
  // SHA256_Final ends the message, so the context needs a new start before the next update.
  SHA256_Init(ctx_of(state_));
  return out;
}

void Sha256::reset() noexcept {
  SHA256_Init(ctx_of(state_));
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept {
  // Built on the low-level hash rather than HMAC(), whose per-call fetch and allocation can
  // fail; this form cannot.
  constexpr size_t kBlock = SHA256_CBLOCK;
  // The zero fill pads short keys to the block size. A key of exactly 64 bytes is used as it is;
  // one of 65 is replaced by its 32-byte digest.
  uint8_t block[kBlock] = {};
  if (key.size() > kBlock) {
    Sha256Digest hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), block);
    page_api::wipe_bytes(hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), block);
  }
  SHA256_CTX ctx;
  uint8_t pad[kBlock];
  // The inner hash covers this padded key and then the data; the outer hash below covers the key
  // under the other pad and then the inner digest.
  for (size_t i = 0; i < kBlock; ++i)
    pad[i] = static_cast<uint8_t>(block[i] ^ 0x36);
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, kBlock);
  if (!data.empty()) SHA256_Update(&ctx, data.data(), data.size());
  Sha256Digest inner;
  SHA256_Final(inner.data(), &ctx);
  for (size_t i = 0; i < kBlock; ++i)
    pad[i] = static_cast<uint8_t>(block[i] ^ 0x5c);
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, kBlock);
  SHA256_Update(&ctx, inner.data(), inner.size());
  Sha256Digest out;
  SHA256_Final(out.data(), &ctx);
  // The key can be recovered from block, and from pad by undoing the XOR, so both are wiped along
  // with the intermediate digest and context.
  page_api::wipe_bytes(block, sizeof block);
  page_api::wipe_bytes(pad, sizeof pad);
  page_api::wipe_bytes(inner.data(), inner.size());
  page_api::wipe_bytes(&ctx, sizeof ctx);
  return out;
}

}  // namespace tarnel::crypto
