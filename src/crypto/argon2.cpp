/*
 * Derives Argon2id output by the first of three routes that accepts the input: the AVX2 filling,
 * then libsodium, then libargon2. Length checks come before routing, because the routes narrow
 * sizes to 32 bits. The one-call form and the two-step form make the same AVX2 test, so equal
 * input takes the same route in both. In the two-step form a pending object carries either a
 * prehash or a complete output from begin to finish. That object holds secret bytes, so moving,
 * finishing and destroying it all wipe them, and an output size of zero marks it as holding
 * nothing to finish.
 */
#include "crypto/argon2.h"

#include <argon2.h>
#include <sodium.h>

#include <cstring>
#include <limits>

#include "crypto/argon2_avx2.h"
#include "crypto/sodium_support.h"
#include "page_api/wipe.h"

namespace tarnel::crypto {
namespace {

// libsodium's Argon2id runs the same function about twice as fast as Debian's libargon2
// (vectorised block fill), but takes only 16-byte salts, one lane, outputs of at least 16
// bytes and no secret or associated data: exactly what new password slots use. Its working
// memory is unmapped when it returns, so none of it stays readable in the process.
bool sodium_can_derive(std::span<const uint8_t> salt, std::span<uint8_t> out,
                       const Argon2Params& params, std::span<const uint8_t> secret,
                       std::span<const uint8_t> associated_data) noexcept {
  // The products are taken in 64 bits: 65536 KiB gives 67108864 bytes, but 4194304 KiB would wrap
  // to 0 in 32 bits. ensure_sodium comes last, so it runs only when the rest fits; if it fails,
  // the caller goes on to libargon2.
  return salt.size() == crypto_pwhash_argon2id_SALTBYTES && params.lanes == 1 &&
         params.passes >= crypto_pwhash_argon2id_OPSLIMIT_MIN &&
         uint64_t{params.memory_kib} * 1024 >= crypto_pwhash_argon2id_MEMLIMIT_MIN &&
         uint64_t{params.memory_kib} * 1024 <= crypto_pwhash_argon2id_MEMLIMIT_MAX &&
         out.size() >= crypto_pwhash_argon2id_BYTES_MIN && secret.empty() &&
         associated_data.empty() && ensure_sodium();
}

// Guards the later casts to uint32_t: a length of 2^32 + 5 would otherwise be hashed as 5.
bool sizes_fit(std::span<const uint8_t> password, std::span<const uint8_t> salt,
               std::span<uint8_t> out, std::span<const uint8_t> secret,
               std::span<const uint8_t> associated_data) noexcept {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  return password.size() <= kMax && salt.size() <= kMax && out.size() <= kMax &&
         secret.size() <= kMax && associated_data.size() <= kMax;
}

// libargon2's largest lane count.
constexpr uint32_t kMaxLanes = 0xFFFFFF;

// Inside libargon2's ranges, with outputs that BLAKE2b gives directly: the AVX2 filling.
bool avx2_fills(std::span<const uint8_t> salt, size_t out_size,
                const Argon2Params& params) noexcept {
  // Tested once per process, on the first call.
  static const bool avx2 = argon2_detail::argon2id_avx2_available();
  // Each lane needs 8 KiB, two 1 KiB blocks in each of its four slices, so 4 lanes need at least
  // 32 KiB. The 16-byte minimum is the shortest output blake2b_long takes.
  return avx2 && salt.size() >= 8 && out_size >= 16 && params.passes >= 1 && params.lanes >= 1 &&
         params.lanes <= kMaxLanes && params.memory_kib >= 8 * uint64_t{params.lanes};
}

}  // namespace

Argon2idPending::Argon2idPending(Argon2idPending&& other) noexcept
    : bytes_(other.bytes_),
      params_(other.params_),
      out_size_(other.out_size_),
      derived_(other.derived_) {
  // Copying the array leaves the secret in the source as well, so it is wiped there; the zero size
  // then makes argon2id_finish refuse the source.
  page_api::wipe_bytes(other.bytes_.data(), other.bytes_.size());
  other.out_size_ = 0;
}

Argon2idPending& Argon2idPending::operator=(Argon2idPending&& other) noexcept {
  // Without this test a self-move would wipe the state it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    params_ = other.params_;
    out_size_ = other.out_size_;
    derived_ = other.derived_;
    page_api::wipe_bytes(other.bytes_.data(), other.bytes_.size());
    other.out_size_ = 0;
  }
  return *this;
}

Argon2idPending::~Argon2idPending() {
  page_api::wipe_bytes(bytes_.data(), bytes_.size());
}

CryptoResult<Argon2idPending> argon2id_begin(std::span<const uint8_t> password,
                                             std::span<const uint8_t> salt, size_t out_size,
                                             const Argon2Params& params,
                                             std::span<const uint8_t> secret,
                                             std::span<const uint8_t> associated_data) noexcept {
  Argon2idPending pending;
  pending.params_ = params;
  pending.out_size_ = out_size;
  // No output buffer exists yet, so its size is checked as a number and sizes_fit gets an empty
  // span in its place.
  if (out_size > std::numeric_limits<uint32_t>::max() ||
      !sizes_fit(password, salt, {}, secret, associated_data))
    return std::unexpected(CryptoError::InvalidLength);
  if (avx2_fills(salt, out_size, params)) {
    // The output size and the parameters are hashed into the prehash, so finish has to run with
    // the same values; that is why pending stores them.
    argon2_detail::argon2id_prehash(password, salt, static_cast<uint32_t>(out_size),
                                    params.memory_kib, params.passes, params.lanes, secret,
                                    associated_data, std::span<uint8_t, 64>(pending.bytes_));
    return pending;
  }
  // The output has to wait in the 64-byte array: 64 passes, 65 is refused before a span could
  // reach past its end.
  if (out_size > pending.bytes_.size()) return std::unexpected(CryptoError::InvalidLength);
  auto r = argon2_detail::argon2id_library(password, salt,
                                           std::span<uint8_t>(pending.bytes_.data(), out_size),
                                           params, secret, associated_data);
  if (!r) return std::unexpected(r.error());
  pending.derived_ = true;
  return pending;
}

CryptoResult<void> argon2id_finish(Argon2idPending& pending, std::span<uint8_t> out) noexcept {
  // Zero means default-constructed, moved from or already finished. A wrong size returns before
  // the wipe, so the state can still be finished with the right one.
  if (pending.out_size_ == 0 || out.size() != pending.out_size_)
    return std::unexpected(CryptoError::InvalidLength);
  CryptoResult<void> r;
  if (pending.derived_) {
    std::memcpy(out.data(), pending.bytes_.data(), out.size());
  } else {
    static const bool wide = argon2_detail::argon2id_avx512_available();
    r = argon2_detail::argon2id_avx2_from_prehash(
        std::span<const uint8_t, 64>(pending.bytes_), out, pending.params_.memory_kib,
        pending.params_.passes, pending.params_.lanes, wide);
  }
  // Reached after a failed derivation too, so a retry has to start again from argon2id_begin.
  page_api::wipe_bytes(pending.bytes_.data(), pending.bytes_.size());
  pending.out_size_ = 0;
  return r;
}

CryptoResult<void> argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                            std::span<uint8_t> out, const Argon2Params& params,
                            std::span<const uint8_t> secret,
                            std::span<const uint8_t> associated_data) noexcept {
  if (!sizes_fit(password, salt, out, secret, associated_data))
    return std::unexpected(CryptoError::InvalidLength);
  if (avx2_fills(salt, out.size(), params)) {
    static const bool wide = argon2_detail::argon2id_avx512_available();
    return argon2_detail::argon2id_avx2(password, salt, out, params.memory_kib, params.passes,
                                        params.lanes, secret, associated_data, wide);
  }
  return argon2_detail::argon2id_library(password, salt, out, params, secret, associated_data);
}

CryptoResult<void> argon2_detail::argon2id_library(
    std::span<const uint8_t> password, std::span<const uint8_t> salt, std::span<uint8_t> out,
    const Argon2Params& params, std::span<const uint8_t> secret,
    std::span<const uint8_t> associated_data) noexcept {
  // Checked here as well because this function can be called directly, not only through argon2id.
  if (!sizes_fit(password, salt, out, secret, associated_data))
    return std::unexpected(CryptoError::InvalidLength);
  if (sodium_can_derive(salt, out, params, secret, associated_data)) {
    // An empty password may come without storage; libsodium wants a pointer all the same.
    static const char kNoPassword = 0;
    const char* pwd =
        password.empty() ? &kNoPassword : reinterpret_cast<const char*>(password.data());
    // libsodium takes the memory in bytes, libargon2 below in KiB. The parameter ranges were
    // tested by sodium_can_derive, so a failure is reported as Internal rather than as a bad
    // length.
    if (crypto_pwhash_argon2id(out.data(), out.size(), pwd, password.size(), salt.data(),
                               params.passes, size_t{params.memory_kib} * 1024,
                               crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0)
      return std::unexpected(CryptoError::Internal);
    return {};
  }
  // libargon2 takes mutable pointers but only writes to them when asked to clear inputs,
  // which these flags do not ask.
  argon2_context ctx{};
  ctx.out = out.data();
  // The narrowing casts lose nothing after sizes_fit.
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
  // The lane count changes the output; the thread count affects only the speed.
  ctx.threads = params.lanes;
  // With null callbacks libargon2 allocates and frees its working memory itself.
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Has to match the version of the other two routes, since version 0x10 gives different output.
  ctx.version = ARGON2_VERSION_13;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return {};
  // Lack of memory or threads is no fault of the input. Other codes count as refused parameters: a
  // 4-byte salt fails the tests of both other routes, is rejected by libargon2 and becomes
  // InvalidLength.
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL)
    return std::unexpected(CryptoError::Internal);
  return std::unexpected(CryptoError::InvalidLength);
}

}  // namespace tarnel::crypto
