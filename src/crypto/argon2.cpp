#include "crypto/argon2.h"

#include <argon2.h>

#include <limits>

namespace tarnel::crypto {

CryptoResult<void> argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                            std::span<uint8_t> out, const Argon2Params& params,
                            std::span<const uint8_t> secret,
                            std::span<const uint8_t> associated_data) noexcept {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (password.size() > kMax || salt.size() > kMax || out.size() > kMax || secret.size() > kMax ||
      associated_data.size() > kMax)
    return std::unexpected(CryptoError::InvalidLength);
  // libargon2 takes mutable pointers but only writes to them when asked to clear inputs,
  // which these flags do not ask.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = const_cast<uint8_t*>(secret.data());
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = const_cast<uint8_t*>(associated_data.data());
  ctx.adlen = static_cast<uint32_t>(associated_data.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.version = ARGON2_VERSION_13;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return {};
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL)
    return std::unexpected(CryptoError::Internal);
  return std::unexpected(CryptoError::InvalidLength);
}

}  // namespace tarnel::crypto
