#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "crypto/sha256.h"

namespace tarnel::crypto {
namespace {

constexpr size_t kMaxHkdfOutput = 255 * kSha256Size;

// Fetched once: a fetch per call costs a lock and a lookup.
EVP_KDF* hkdf_algorithm() noexcept {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};

// OpenSSL refuses null octet-string parameters; an empty input points at this instead.
constexpr uint8_t kEmpty[1] = {0};

OSSL_PARAM octets(const char* name, std::span<const uint8_t> bytes) noexcept {
  return OSSL_PARAM_construct_octet_string(
      name, const_cast<uint8_t*>(bytes.empty() ? kEmpty : bytes.data()), bytes.size());
}

}  // namespace

CryptoResult<void> hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, std::span<uint8_t> out) noexcept {
  if (out.size() > kMaxHkdfOutput) return std::unexpected(CryptoError::InvalidLength);
  if (out.empty()) return {};
  EVP_KDF* kdf = hkdf_algorithm();
  if (kdf == nullptr) return std::unexpected(CryptoError::Internal);
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return std::unexpected(CryptoError::Internal);
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // An absent salt is the hash-length zero salt, which is what an empty one means too.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return std::unexpected(CryptoError::Internal);
  return {};
}

}  // namespace tarnel::crypto
