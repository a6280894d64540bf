#pragma once

// Page keys, page sealing and opening, and the public checksum.

#include <string.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/aead.h"
#include "crypto/sha256.h"
#include "page_api/secure_vec.h"
#include "page_api/wipe.h"
#include "page_api/zeroizing_buffer.h"
#include "tarnel_api/model/error.h"

namespace tarnel::file_format {

inline constexpr size_t kPageKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kChecksumSize = 32;

// Fixed forever: changing either label makes every existing tarnel unreadable.
inline constexpr std::string_view kPageKeyLabel = "tarnel-v1-page-key/sha256/content-key/0";
inline constexpr std::string_view kStrongChecksumLabel = "tarnel-v1-public-checksum/sha256";
static_assert(kPageKeyLabel.size() == 39);

using Checksum = std::array<uint8_t, kChecksumSize>;
using Nonce = std::array<uint8_t, kNonceSize>;

// A page key held briefly in ordinary memory (on the stack) and wiped when it goes.
class PageKey {
 public:
  PageKey() noexcept = default;
  PageKey(const PageKey&) = delete;
  PageKey& operator=(const PageKey&) = delete;
  ~PageKey() { page_api::wipe_bytes(bytes_.data(), bytes_.size()); }
  std::span<uint8_t, kPageKeySize> span() noexcept { return bytes_; }
  std::span<const uint8_t, kPageKeySize> span() const noexcept { return bytes_; }

 private:
  std::array<uint8_t, kPageKeySize> bytes_{};
};

// Unkeyed damage detection: SHA-256 over the label, the length as u64 LE, then the data.
Checksum strong_checksum(std::span<const uint8_t> data) noexcept;

// The page key of a content key of any length: SHA-256 over the label, the key length as
// u64 LE, then the key.
void derive_content_key(std::span<const uint8_t> content_key,
                        std::span<uint8_t, kPageKeySize> page_key_out) noexcept;
inline void derive_page_content_key(std::span<const uint8_t> content_key,
                                    std::span<uint8_t, kPageKeySize> page_key_out) noexcept {
  derive_content_key(content_key, page_key_out);
}
// The page key of a content key in secure memory, itself in secure memory.
[[nodiscard]] Result<page_api::SecureVec> derive_page_key_secure(
    const page_api::SecureVec& content_key);

struct SealedBytes {
  Nonce nonce{};
  std::vector<uint8_t> sealed;  // ciphertext followed by the 16-byte tag
};

// Seals a copy of plaintext under the page key of content_key with a fresh random nonce.
[[nodiscard]] Result<SealedBytes> seal_with_random_nonce(std::span<const uint8_t> plaintext,
                                                         std::span<const uint8_t> content_key,
                                                         std::span<const uint8_t> aad);
// Opens ciphertext-with-tag; CorruptRecord for a nonce that is not 12 bytes, InvalidKey when
// authentication fails.
[[nodiscard]] Result<page_api::ZeroizingBuffer> open_with_nonce(
    std::span<const uint8_t> sealed, std::span<const uint8_t> content_key,
    std::span<const uint8_t> nonce, std::span<const uint8_t> aad);

// In-place forms over ordinary memory for the page codec, which builds each page in one
// buffer: data is encrypted where it lies and the tag written to tag_out.
[[nodiscard]] Result<Nonce> seal_in_place(std::span<const uint8_t, kPageKeySize> page_key,
                                          std::span<const uint8_t> aad, std::span<uint8_t> data,
                                          std::span<uint8_t, kTagSize> tag_out);
// The same with the plaintext of each piece read from where it lies (see
// crypto::aead_seal_gather for what pieces may be).
[[nodiscard]] Result<Nonce> seal_gather(std::span<const uint8_t, kPageKeySize> page_key,
                                        std::span<const uint8_t> aad, std::span<uint8_t> data,
                                        std::span<const crypto::AeadGatherPiece> pieces,
                                        std::span<uint8_t, kTagSize> tag_out);
// Leaves data unchanged when the tag does not verify (InvalidKey).
[[nodiscard]] Status open_in_place(std::span<const uint8_t, kPageKeySize> page_key,
                                   std::span<const uint8_t, kNonceSize> nonce,
                                   std::span<const uint8_t> aad, std::span<uint8_t> data,
                                   std::span<const uint8_t, kTagSize> tag);

// Verifies the tag over ciphertext and only then decrypts it into plaintext_out (of the same
// size, else CorruptRecord); InvalidKey when the tag does not verify, and plaintext_out is
// then untouched.
[[nodiscard]] Status open_into(std::span<const uint8_t, kPageKeySize> page_key,
                               std::span<const uint8_t, kNonceSize> nonce,
                               std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
                               std::span<const uint8_t, kTagSize> tag,
                               std::span<uint8_t> plaintext_out);

// Seals buffer in place in secure memory and appends the tag; returns the fresh nonce.
// Must not run inside a read access of the calling thread.
[[nodiscard]] Result<Nonce> seal_with_content_key_secure(
    page_api::SecureVec& buffer, std::span<const uint8_t, kPageKeySize> page_key,
    std::span<const uint8_t> aad);
[[nodiscard]] Result<Nonce> seal_with_content_key_secure(page_api::SecureVec& buffer,
                                                         const page_api::SecureVec& page_key,
                                                         std::span<const uint8_t> aad);
// Opens buffer (ciphertext and tag) in place and removes the tag; on failure the buffer keeps
// its ciphertext.
[[nodiscard]] Status open_with_content_key_secure(page_api::SecureVec& buffer,
                                                  std::span<const uint8_t, kPageKeySize> page_key,
                                                  std::span<const uint8_t> nonce,
                                                  std::span<const uint8_t> aad);
[[nodiscard]] Status open_with_content_key_secure(page_api::SecureVec& buffer,
                                                  const page_api::SecureVec& page_key,
                                                  std::span<const uint8_t> nonce,
                                                  std::span<const uint8_t> aad);

// Copies a secure page key onto the stack for one cipher call.
[[nodiscard]] Status load_page_key(const page_api::SecureVec& page_key, PageKey& out);

}  // namespace tarnel::file_format
