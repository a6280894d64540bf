#include "crypto/ml_kem.h"

#include <array>
#include <cstring>

#include "crypto/keccak.h"
#include "crypto/ml_common.h"
#include "crypto/random.h"

namespace tarnel::crypto::ml_kem768 {
namespace {

using ml_detail::wipe;
using ml_detail::wipe_object;

constexpr int kK = 3;
constexpr int kN = 256;
constexpr int16_t kQ = 3329;
constexpr uint32_t kQInv = 62209;  // q^-1 mod 2^16
constexpr size_t kPolyBytes = 384;
constexpr size_t kPolyVecBytes = kK * kPolyBytes;  // 1152
constexpr size_t kU = 320 * kK;                    // compressed u: 10 bits per coefficient

using Poly = std::array<int16_t, kN>;
using PolyVec = std::array<Poly, kK>;

constexpr int bit_reverse7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b)
    r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr int16_t centered(int64_t v) {
  v %= kQ;
  if (v > kQ / 2) v -= kQ;
  return static_cast<int16_t>(v);
}

// zeta^bitrev7(i) with zeta = 17, in the Montgomery domain (times 2^16) and centred.
constexpr std::array<int16_t, 128> kZetas = [] {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i)
    z[static_cast<size_t>(i)] = centered(ml_detail::pow_mod(17, bit_reverse7(i), kQ) * 65536);
  return z;
}();

constexpr int16_t kMontSquared =
    centered(ml_detail::pow_mod(65536, 2, kQ));  // turns x R^-1 into x R
// Undoes the R^-1 of the pointwise products and scales by 1/128 at the end of the inverse.
constexpr int16_t kInvNttFactor =
    centered(ml_detail::pow_mod(65536, 2, kQ) * ml_detail::pow_mod(128, kQ - 2, kQ));

inline int16_t montgomery_reduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<uint32_t>(a) * kQInv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

inline int16_t fqmul(int16_t a, int16_t b) {
  return montgomery_reduce(int32_t{a} * b);
}

// Centred representative of a modulo q, for every int16 a.
inline int16_t barrett_reduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<int16_t>(a - t * kQ);
}

// Maps a centred value in (-q, q) to [0, q).
inline uint16_t to_unsigned(int16_t a) {
  return static_cast<uint16_t>(a + ((a >> 15) & kQ));
}

void ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[static_cast<size_t>(k++)];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = fqmul(zeta, f[static_cast<size_t>(j + len)]);
        f[static_cast<size_t>(j + len)] = static_cast<int16_t>(f[static_cast<size_t>(j)] - t);
        f[static_cast<size_t>(j)] = static_cast<int16_t>(f[static_cast<size_t>(j)] + t);
      }
    }
  }
  for (auto& c : f)
    c = barrett_reduce(c);
}

void inv_ntt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[static_cast<size_t>(k--)];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = f[static_cast<size_t>(j)];
        f[static_cast<size_t>(j)] =
            barrett_reduce(static_cast<int16_t>(t + f[static_cast<size_t>(j + len)]));
        f[static_cast<size_t>(j + len)] =
            fqmul(zeta, static_cast<int16_t>(f[static_cast<size_t>(j + len)] - t));
      }
    }
  }
  for (auto& c : f)
    c = fqmul(c, kInvNttFactor);
}

// r += a * b in the NTT domain (with the factor R^-1 of the Montgomery products).
void basemul_acc(Poly& r, const Poly& a, const Poly& b) {
  for (size_t i = 0; i < 64; ++i) {
    const int16_t zeta = kZetas[64 + i];
    for (size_t h = 0; h < 2; ++h) {
      const size_t o = 4 * i + 2 * h;
      const int16_t z = h == 0 ? zeta : static_cast<int16_t>(-zeta);
      const int16_t c0 =
          static_cast<int16_t>(fqmul(fqmul(a[o + 1], b[o + 1]), z) + fqmul(a[o], b[o]));
      const int16_t c1 = static_cast<int16_t>(fqmul(a[o], b[o + 1]) + fqmul(a[o + 1], b[o]));
      r[o] = static_cast<int16_t>(r[o] + c0);
      r[o + 1] = static_cast<int16_t>(r[o + 1] + c1);
    }
  }
}

void reduce(Poly& f) {
  for (auto& c : f)
    c = barrett_reduce(c);
}

// Inner product of two vectors in the NTT domain, reduced.
void inner_product(Poly& r, const PolyVec& a, const PolyVec& b) {
  r.fill(0);
  for (int i = 0; i < kK; ++i)
    basemul_acc(r, a[static_cast<size_t>(i)], b[static_cast<size_t>(i)]);
  reduce(r);
}

// SampleNTT: uniform coefficients by rejection from SHAKE128(rho || x || y).
void sample_ntt(Poly& f, std::span<const uint8_t, 32> rho, uint8_t x, uint8_t y) {
  Shake128 xof;
  std::array<uint8_t, 34> seed{};
  std::memcpy(seed.data(), rho.data(), 32);
  seed[32] = x;
  seed[33] = y;
  xof.absorb(seed);
  std::array<uint8_t, 3 * kShake128Rate> buf{};
  xof.squeeze_blocks(buf.data(), 3);
  size_t len = buf.size();
  size_t pos = 0;
  size_t ctr = 0;
  while (ctr < kN) {
    if (pos + 3 > len) {
      xof.squeeze_blocks(buf.data(), 1);
      len = kShake128Rate;
      pos = 0;
    }
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) f[ctr++] = static_cast<int16_t>(d1);
    if (d2 < kQ && ctr < kN) f[ctr++] = static_cast<int16_t>(d2);
  }
}

// The matrix A (or its transpose) in the NTT domain; rho is public, so is A.
void generate_matrix(std::array<PolyVec, kK>& a, std::span<const uint8_t, 32> rho,
                     bool transposed) {
  for (uint8_t i = 0; i < kK; ++i)
    for (uint8_t j = 0; j < kK; ++j)
      sample_ntt(a[i][j], rho, transposed ? i : j, transposed ? j : i);
}

// SamplePolyCBD with eta = 2 from PRF(seed, nonce) = SHAKE256(seed || nonce, 128).
void sample_cbd(Poly& f, std::span<const uint8_t, 32> seed, uint8_t nonce) {
  std::array<uint8_t, 33> in{};
  std::memcpy(in.data(), seed.data(), 32);
  in[32] = nonce;
  std::array<uint8_t, 128> buf{};
  shake256(in, buf);
  for (size_t w = 0; w < 32; ++w) {
    uint32_t t = static_cast<uint32_t>(buf[4 * w]) | static_cast<uint32_t>(buf[4 * w + 1]) << 8 |
                 static_cast<uint32_t>(buf[4 * w + 2]) << 16 |
                 static_cast<uint32_t>(buf[4 * w + 3]) << 24;
    uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (size_t j = 0; j < 8; ++j) {
      const int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
      const int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      f[8 * w + j] = static_cast<int16_t>(a - b);
    }
    t = 0;
    d = 0;
  }
  wipe(in.data(), in.size());
  wipe(buf.data(), buf.size());
}

void encode12(uint8_t* out, const Poly& f) {
  for (size_t i = 0; i < kN / 2; ++i) {
    const uint16_t a = to_unsigned(barrett_reduce(f[2 * i]));
    const uint16_t b = to_unsigned(barrett_reduce(f[2 * i + 1]));
    out[3 * i] = static_cast<uint8_t>(a);
    out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
  }
}

// ByteDecode12 followed by reduction modulo q (in constant time: the values may be secret).
void decode12(Poly& f, const uint8_t* in) {
  for (size_t i = 0; i < kN / 2; ++i) {
    const int16_t a = static_cast<int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    const int16_t b = static_cast<int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    f[2 * i] = static_cast<int16_t>(a - kQ + (((a - kQ) >> 15) & kQ));
    f[2 * i + 1] = static_cast<int16_t>(b - kQ + (((b - kQ) >> 15) & kQ));
  }
}

void compress_u(uint8_t* out, const Poly& f) {
  for (size_t i = 0; i < kN / 4; ++i) {
    uint16_t t[4];
    for (size_t j = 0; j < 4; ++j) {
      const uint32_t x = to_unsigned(barrett_reduce(f[4 * i + j]));
      t[j] = static_cast<uint16_t>((((x << 10) + kQ / 2) / kQ) & 0x3ff);
    }
    out[5 * i] = static_cast<uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = static_cast<uint8_t>(t[3] >> 2);
  }
}

void decompress_u(Poly& f, const uint8_t* in) {
  for (size_t i = 0; i < kN / 4; ++i) {
    const uint8_t* b = in + 5 * i;
    const uint32_t t[4] = {
        static_cast<uint32_t>(b[0] | (b[1] << 8)) & 0x3ff,
        static_cast<uint32_t>((b[1] >> 2) | (b[2] << 6)) & 0x3ff,
        static_cast<uint32_t>((b[2] >> 4) | (b[3] << 4)) & 0x3ff,
        static_cast<uint32_t>((b[3] >> 6) | (b[4] << 2)) & 0x3ff,
    };
    for (size_t j = 0; j < 4; ++j)
      f[4 * i + j] = static_cast<int16_t>((t[j] * static_cast<uint32_t>(kQ) + 512) >> 10);
  }
}

void compress_v(uint8_t* out, const Poly& f) {
  for (size_t i = 0; i < kN / 2; ++i) {
    uint32_t t[2];
    for (size_t j = 0; j < 2; ++j) {
      const uint32_t x = to_unsigned(barrett_reduce(f[2 * i + j]));
      t[j] = (((x << 4) + kQ / 2) / kQ) & 0x0f;
    }
    out[i] = static_cast<uint8_t>(t[0] | (t[1] << 4));
  }
}

void decompress_v(Poly& f, const uint8_t* in) {
  for (size_t i = 0; i < kN / 2; ++i) {
    f[2 * i] = static_cast<int16_t>(((in[i] & 0x0fu) * static_cast<uint32_t>(kQ) + 8) >> 4);
    f[2 * i + 1] = static_cast<int16_t>(((in[i] >> 4) * static_cast<uint32_t>(kQ) + 8) >> 4);
  }
}

// Decompress_1 of the message bits: 0 or round(q / 2), without branching on the bits.
void message_to_poly(Poly& f, const uint8_t* m) {
  for (size_t i = 0; i < 32; ++i)
    for (size_t j = 0; j < 8; ++j) {
      const int16_t mask = static_cast<int16_t>(-static_cast<int16_t>((m[i] >> j) & 1));
      f[8 * i + j] = static_cast<int16_t>(mask & ((kQ + 1) / 2));
    }
}

void poly_to_message(uint8_t* m, const Poly& f) {
  for (size_t i = 0; i < 32; ++i) {
    uint32_t byte = 0;
    for (size_t j = 0; j < 8; ++j) {
      const uint32_t x = to_unsigned(barrett_reduce(f[8 * i + j]));
      byte |= ((((x << 1) + kQ / 2) / kQ) & 1) << j;
    }
    m[i] = static_cast<uint8_t>(byte);
  }
}

void hash_h(std::span<const uint8_t> in, std::span<uint8_t, 32> out) {
  sha3_256(in, out);
}

// K-PKE.Encrypt(ek, m, r) into ct.
void pke_encrypt(std::span<uint8_t, kCiphertextSize> ct, const uint8_t* ek, const uint8_t* m,
                 std::span<const uint8_t, 32> r) {
  std::array<PolyVec, kK> at;
  PolyVec t_hat, y, e1, u;
  Poly e2, mu, v;
  for (size_t i = 0; i < kK; ++i)
    decode12(t_hat[i], ek + i * kPolyBytes);
  generate_matrix(at, std::span<const uint8_t, 32>(ek + kPolyVecBytes, 32), true);
  uint8_t nonce = 0;
  for (auto& p : y)
    sample_cbd(p, r, nonce++);
  for (auto& p : e1)
    sample_cbd(p, r, nonce++);
  sample_cbd(e2, r, nonce);
  for (auto& p : y)
    ntt(p);
  for (size_t i = 0; i < kK; ++i) {
    inner_product(u[i], at[i], y);
    inv_ntt(u[i]);
    for (size_t j = 0; j < kN; ++j)
      u[i][j] = static_cast<int16_t>(u[i][j] + e1[i][j]);
  }
  message_to_poly(mu, m);
  inner_product(v, t_hat, y);
  inv_ntt(v);
  for (size_t j = 0; j < kN; ++j)
    v[j] = static_cast<int16_t>(v[j] + e2[j] + mu[j]);
  for (size_t i = 0; i < kK; ++i)
    compress_u(ct.data() + 320 * i, u[i]);
  compress_v(ct.data() + kU, v);
  wipe_object(y);
  wipe_object(e1);
  wipe_object(e2);
  wipe_object(mu);
  wipe_object(u);
  wipe_object(v);
}

// K-PKE.Decrypt(dk, ct) into the 32-byte message m.
void pke_decrypt(uint8_t* m, const uint8_t* dk_pke, const uint8_t* ct) {
  PolyVec s_hat, u;
  Poly v, w;
  for (size_t i = 0; i < kK; ++i) {
    decompress_u(u[i], ct + 320 * i);
    ntt(u[i]);
    decode12(s_hat[i], dk_pke + i * kPolyBytes);
  }
  decompress_v(v, ct + kU);
  inner_product(w, s_hat, u);
  inv_ntt(w);
  for (size_t j = 0; j < kN; ++j)
    w[j] = static_cast<int16_t>(v[j] - w[j]);
  poly_to_message(m, w);
  wipe_object(s_hat);
  wipe_object(w);
}

CryptoResult<void> encaps_checked(std::span<const uint8_t> ek, const uint8_t* m,
                                  std::span<uint8_t, kCiphertextSize> ct_out,
                                  std::span<uint8_t, kSharedSecretSize> ss_out) {
  if (auto ok = check_encapsulation_key(ek); !ok) return ok;
  // (K, r) = G(m || H(ek))
  std::array<uint8_t, 64> g_in{};
  std::array<uint8_t, 64> kr{};
  std::memcpy(g_in.data(), m, 32);
  hash_h(ek, std::span<uint8_t, 32>(g_in.data() + 32, 32));
  sha3_512(g_in, kr);
  pke_encrypt(ct_out, ek.data(), m, std::span<const uint8_t, 32>(kr.data() + 32, 32));
  std::memcpy(ss_out.data(), kr.data(), 32);
  wipe(g_in.data(), g_in.size());
  wipe(kr.data(), kr.size());
  return {};
}

}  // namespace

void keygen_internal(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z,
                     std::span<uint8_t, kEncapsulationKeySize> ek_out,
                     std::span<uint8_t, kDecapsulationKeySize> dk_out) noexcept {
  // (rho, sigma) = G(d || k)
  std::array<uint8_t, 33> g_in{};
  std::array<uint8_t, 64> rho_sigma{};
  std::memcpy(g_in.data(), d.data(), 32);
  g_in[32] = kK;
  sha3_512(g_in, rho_sigma);
  // rho seeds the public matrix and is part of the encapsulation key.
  TARNEL_DECLASSIFY(rho_sigma.data(), 32);
  const std::span<const uint8_t, 32> rho(rho_sigma.data(), 32);
  const std::span<const uint8_t, 32> sigma(rho_sigma.data() + 32, 32);

  std::array<PolyVec, kK> a;
  generate_matrix(a, rho, false);
  PolyVec s, e, t;
  uint8_t nonce = 0;
  for (auto& p : s)
    sample_cbd(p, sigma, nonce++);
  for (auto& p : e)
    sample_cbd(p, sigma, nonce++);
  for (auto& p : s)
    ntt(p);
  for (auto& p : e)
    ntt(p);
  for (size_t i = 0; i < kK; ++i) {
    inner_product(t[i], a[i], s);
    for (size_t j = 0; j < kN; ++j)
      t[i][j] = static_cast<int16_t>(fqmul(t[i][j], kMontSquared) + e[i][j]);
  }
  for (size_t i = 0; i < kK; ++i) {
    encode12(ek_out.data() + i * kPolyBytes, t[i]);
    encode12(dk_out.data() + i * kPolyBytes, s[i]);
  }
  std::memcpy(ek_out.data() + kPolyVecBytes, rho.data(), 32);
  // The encapsulation key is the public half.
  TARNEL_DECLASSIFY(ek_out.data(), ek_out.size());
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk_out.data() + kPolyVecBytes, ek_out.data(), kEncapsulationKeySize);
  hash_h(ek_out, std::span<uint8_t, 32>(dk_out.data() + kPolyVecBytes + kEncapsulationKeySize, 32));
  std::memcpy(dk_out.data() + kDecapsulationKeySize - 32, z.data(), 32);

  wipe(g_in.data(), g_in.size());
  wipe(rho_sigma.data(), rho_sigma.size());
  wipe_object(s);
  wipe_object(e);
  wipe_object(t);
}

CryptoResult<void> check_encapsulation_key(std::span<const uint8_t> ek) noexcept {
  if (ek.size() != kEncapsulationKeySize) return std::unexpected(CryptoError::InvalidLength);
  // ByteEncode12(ByteDecode12(ek)) == ek exactly when every 12-bit value is below q.
  uint32_t bad = 0;
  for (size_t i = 0; i < kPolyVecBytes / 3; ++i) {
    const uint32_t a = ek[3 * i] | ((ek[3 * i + 1] & 0x0fu) << 8);
    const uint32_t b = (ek[3 * i + 1] >> 4) | (static_cast<uint32_t>(ek[3 * i + 2]) << 4);
    bad |= static_cast<uint32_t>(a >= static_cast<uint32_t>(kQ)) |
           static_cast<uint32_t>(b >= static_cast<uint32_t>(kQ));
  }
  if (bad != 0) return std::unexpected(CryptoError::InvalidKey);
  return {};
}

CryptoResult<void> encaps(std::span<const uint8_t> ek, std::span<uint8_t, kCiphertextSize> ct_out,
                          std::span<uint8_t, kSharedSecretSize> ss_out) noexcept {
  std::array<uint8_t, kMessageSize> m{};
  if (auto r = fill_random(m); !r) return std::unexpected(CryptoError::RandomFailed);
  auto result = encaps_checked(ek, m.data(), ct_out, ss_out);
  wipe(m.data(), m.size());
  return result;
}

CryptoResult<void> encaps_internal(std::span<const uint8_t> ek,
                                   std::span<const uint8_t, kMessageSize> m,
                                   std::span<uint8_t, kCiphertextSize> ct_out,
                                   std::span<uint8_t, kSharedSecretSize> ss_out) noexcept {
  return encaps_checked(ek, m.data(), ct_out, ss_out);
}

CryptoResult<void> decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct,
                          std::span<uint8_t, kSharedSecretSize> ss_out) noexcept {
  if (ct.size() != kCiphertextSize || dk.size() != kDecapsulationKeySize)
    return std::unexpected(CryptoError::InvalidLength);
  const uint8_t* dk_pke = dk.data();
  const std::span<const uint8_t> ek = dk.subspan(kPolyVecBytes, kEncapsulationKeySize);
  const uint8_t* h = dk.data() + kPolyVecBytes + kEncapsulationKeySize;
  const uint8_t* z = dk.data() + kDecapsulationKeySize - 32;

  // The hash check: H(ek) must equal the stored h (both are public parts of the key).
  std::array<uint8_t, 32> h_check{};
  hash_h(ek, h_check);
  if (std::memcmp(h_check.data(), h, 32) != 0) return std::unexpected(CryptoError::InvalidKey);

  // m' = Decrypt(dk_pke, c); (K', r') = G(m' || h)
  std::array<uint8_t, 64> g_in{};
  std::array<uint8_t, 64> kr{};
  pke_decrypt(g_in.data(), dk_pke, ct.data());
  std::memcpy(g_in.data() + 32, h, 32);
  sha3_512(g_in, kr);
  // K-bar = J(z || c)
  std::array<uint8_t, kSharedSecretSize> rejected{};
  {
    Shake256 j;
    j.absorb(std::span<const uint8_t>(z, 32));
    j.absorb(ct);
    j.squeeze(rejected);
  }
  std::array<uint8_t, kCiphertextSize> ct_check{};
  pke_encrypt(ct_check, ek.data(), g_in.data(), std::span<const uint8_t, 32>(kr.data() + 32, 32));
  const uint8_t same = ml_detail::equal_mask(ct, ct_check);
  ml_detail::select_bytes(ss_out, std::span<const uint8_t>(kr.data(), 32), rejected, same);

  wipe(g_in.data(), g_in.size());
  wipe(kr.data(), kr.size());
  wipe(rejected.data(), rejected.size());
  wipe(ct_check.data(), ct_check.size());
  return {};
}

}  // namespace tarnel::crypto::ml_kem768
