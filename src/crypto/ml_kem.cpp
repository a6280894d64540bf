#include "crypto/ml_kem.h"

#include <array>
#include <cstring>

#include "crypto/keccak.h"
#include "crypto/little_endian.h"
#include "crypto/ml_common.h"
#include "crypto/random.h"
#include "page_api/wipe.h"

namespace tarnel::crypto::ml_kem768 {
namespace {

using page_api::wipe_bytes;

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

// fqmul in the form a vector unit computes: the high halves of a * b and of t * q, with t the
// low half of a * (b q^-1). Both halves of a * b - t * q agree in their low 16 bits, so this
// is exactly montgomery_reduce(a * b).
inline int16_t fqmul_high(int16_t a, int16_t b, int16_t b_qinv) {
  const auto t = static_cast<int16_t>(a * b_qinv);
  const auto ab_high = static_cast<int16_t>((int32_t{a} * b) >> 16);
  const auto tq_high = static_cast<int16_t>((int32_t{t} * kQ) >> 16);
  return static_cast<int16_t>(ab_high - tq_high);
}

inline int16_t times_qinv(int16_t zeta) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(zeta) * kQInv));
}

// One layer of the forward transform; len is a constant so that the compiler can vectorise
// the butterflies of the wide layers.
template <size_t kLen>
inline void ntt_layer(Poly& f, size_t& k) {
  for (size_t start = 0; start < kN; start += 2 * kLen) {
    const int16_t zeta = kZetas[k++];
    const int16_t zeta_qinv = times_qinv(zeta);
    int16_t* lo = f.data() + start;
    int16_t* hi = lo + kLen;
    for (size_t j = 0; j < kLen; ++j) {
      const int16_t t = fqmul_high(hi[j], zeta, zeta_qinv);
      hi[j] = static_cast<int16_t>(lo[j] - t);
      lo[j] = static_cast<int16_t>(lo[j] + t);
    }
  }
}

template <size_t kLen>
inline void inv_ntt_layer(Poly& f, size_t& k) {
  for (size_t start = 0; start < kN; start += 2 * kLen) {
    const int16_t zeta = kZetas[k--];
    const int16_t zeta_qinv = times_qinv(zeta);
    int16_t* lo = f.data() + start;
    int16_t* hi = lo + kLen;
    for (size_t j = 0; j < kLen; ++j) {
      const int16_t t = lo[j];
      lo[j] = barrett_reduce(static_cast<int16_t>(t + hi[j]));
      hi[j] = fqmul_high(static_cast<int16_t>(hi[j] - t), zeta, zeta_qinv);
    }
  }
}

void ntt(Poly& f) {
  size_t k = 1;
  ntt_layer<128>(f, k);
  ntt_layer<64>(f, k);
  ntt_layer<32>(f, k);
  ntt_layer<16>(f, k);
  ntt_layer<8>(f, k);
  ntt_layer<4>(f, k);
  ntt_layer<2>(f, k);
  for (auto& c : f)
    c = barrett_reduce(c);
}

void inv_ntt(Poly& f) {
  size_t k = 127;
  inv_ntt_layer<2>(f, k);
  inv_ntt_layer<4>(f, k);
  inv_ntt_layer<8>(f, k);
  inv_ntt_layer<16>(f, k);
  inv_ntt_layer<32>(f, k);
  inv_ntt_layer<64>(f, k);
  inv_ntt_layer<128>(f, k);
  const int16_t factor_qinv = times_qinv(kInvNttFactor);
  for (auto& c : f)
    c = fqmul_high(c, kInvNttFactor, factor_qinv);
}

void reduce(Poly& f) {
  for (auto& c : f)
    c = barrett_reduce(c);
}

// Inner product of two vectors in the NTT domain, reduced (with the factor R^-1 of the
// Montgomery products). The products of each degree are summed in 32 bits over the vector
// and reduced once: with |a|, |b| < q the sums stay far below the q * 2^15 that a Montgomery
// reduction takes.
void inner_product(Poly& r, const PolyVec& a, const PolyVec& b) {
  static_assert(int64_t{2} * kK * kQ * kQ < (int64_t{kQ} << 15));
  for (size_t i = 0; i < kN / 4; ++i) {
    const int16_t zeta = kZetas[64 + i];
    for (size_t h = 0; h < 2; ++h) {
      const size_t o = 4 * i + 2 * h;
      const int16_t z = h == 0 ? zeta : static_cast<int16_t>(-zeta);
      int32_t even = 0;
      int32_t odd = 0;
      int32_t cross = 0;
      for (size_t k = 0; k < kK; ++k) {
        const Poly& x = a[k];
        const Poly& y = b[k];
        even += int32_t{x[o]} * y[o];
        odd += int32_t{x[o + 1]} * y[o + 1];
        cross += int32_t{x[o]} * y[o + 1] + int32_t{x[o + 1]} * y[o];
      }
      r[o] = static_cast<int16_t>(montgomery_reduce(even) + fqmul(montgomery_reduce(odd), z));
      r[o + 1] = montgomery_reduce(cross);
    }
  }
  reduce(r);
}

// Appends the 12-bit values below q read from buf (whole 3-byte groups) to f from index ctr
// on, up to kN of them, and returns the new count. The stream is public, so this may branch.
size_t rejection_sample(Poly& f, size_t ctr, const uint8_t* buf, size_t len) {
  for (size_t pos = 0; pos + 3 <= len && ctr < kN; pos += 3) {
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) f[ctr++] = static_cast<int16_t>(d1);
    if (d2 < kQ && ctr < kN) f[ctr++] = static_cast<int16_t>(d2);
  }
  return ctr;
}

// Three blocks of SHAKE128 are enough for one matrix entry nearly always; a block is a whole
// number of 3-byte groups, so no group straddles two blocks.
constexpr size_t kMatrixFirstBlocks = 3;
static_assert(kShake128Rate % 3 == 0);

std::array<uint8_t, 34> matrix_seed(std::span<const uint8_t, 32> rho, uint8_t x, uint8_t y) {
  std::array<uint8_t, 34> seed{};
  std::memcpy(seed.data(), rho.data(), 32);
  seed[32] = x;
  seed[33] = y;
  return seed;
}

// SampleNTT: uniform coefficients by rejection from SHAKE128(rho || x || y).
void sample_ntt(Poly& f, std::span<const uint8_t, 32> rho, uint8_t x, uint8_t y) {
  Shake128 xof;
  const auto seed = matrix_seed(rho, x, y);
  xof.absorb(seed);
  std::array<uint8_t, kMatrixFirstBlocks * kShake128Rate> buf;
  xof.squeeze_blocks(buf.data(), kMatrixFirstBlocks);
  size_t ctr = rejection_sample(f, 0, buf.data(), buf.size());
  while (ctr < kN) {
    xof.squeeze_blocks(buf.data(), 1);
    ctr = rejection_sample(f, ctr, buf.data(), kShake128Rate);
  }
}

// SampleNTT for four entries at once on the four-way sponge.
void sample_ntt_x4(const std::array<Poly*, 4>& f, std::span<const uint8_t, 32> rho,
                   const std::array<uint8_t, 4>& x, const std::array<uint8_t, 4>& y) {
  std::array<std::array<uint8_t, 34>, 4> seeds;
  std::array<std::array<uint8_t, kMatrixFirstBlocks * kShake128Rate>, 4> bufs;
  for (size_t j = 0; j < 4; ++j)
    seeds[j] = matrix_seed(rho, x[j], y[j]);
  KeccakSpongeX4 xof(kShake128Rate, 0x1f);
  xof.absorb_final({seeds[0].data(), seeds[1].data(), seeds[2].data(), seeds[3].data()}, 34);
  xof.squeeze_blocks({bufs[0].data(), bufs[1].data(), bufs[2].data(), bufs[3].data()},
                     kMatrixFirstBlocks);
  std::array<size_t, 4> ctr{};
  for (size_t j = 0; j < 4; ++j)
    ctr[j] = rejection_sample(*f[j], 0, bufs[j].data(), bufs[j].size());
  for (;;) {
    std::array<uint8_t*, 4> out{};
    bool more = false;
    for (size_t j = 0; j < 4; ++j)
      if (ctr[j] < kN) {
        out[j] = bufs[j].data();
        more = true;
      }
    if (!more) break;
    xof.squeeze_blocks(out, 1);
    for (size_t j = 0; j < 4; ++j)
      if (out[j] != nullptr) ctr[j] = rejection_sample(*f[j], ctr[j], out[j], kShake128Rate);
  }
}

// The matrix A (or its transpose) in the NTT domain; rho is public, so is A.
void generate_matrix(std::array<PolyVec, kK>& a, std::span<const uint8_t, 32> rho,
                     bool transposed) {
  // Entry e is row e / 3, column e % 3; A[i][j] is sampled from (x, y) = (j, i).
  const auto xy = [transposed](size_t e, bool first) {
    const auto i = static_cast<uint8_t>(e / kK);
    const auto j = static_cast<uint8_t>(e % kK);
    return (first != transposed) ? j : i;
  };
  const auto entry = [&a](size_t e) -> Poly* { return &a[e / kK][e % kK]; };
  for (size_t e = 0; e + 4 <= kK * kK; e += 4)
    sample_ntt_x4({entry(e), entry(e + 1), entry(e + 2), entry(e + 3)}, rho,
                  {xy(e, true), xy(e + 1, true), xy(e + 2, true), xy(e + 3, true)},
                  {xy(e, false), xy(e + 1, false), xy(e + 2, false), xy(e + 3, false)});
  constexpr size_t last = kK * kK - 1;
  static_assert(kK * kK % 4 == 1);
  sample_ntt(*entry(last), rho, xy(last, true), xy(last, false));
}

// SamplePolyCBD with eta = 2 over the 128 bytes of PRF output in buf.
void cbd2(Poly& f, const uint8_t* buf) {
  for (size_t w = 0; w < 32; ++w) {
    uint32_t t = load_u32(buf + 4 * w);
    uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (size_t j = 0; j < 8; ++j) {
      const int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
      const int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      f[8 * w + j] = static_cast<int16_t>(a - b);
    }
    t = 0;
    d = 0;
  }
}

// SamplePolyCBD with eta = 2 from PRF(seed, nonce) = SHAKE256(seed || nonce, 128) for each
// poly in order, with nonces first_nonce, first_nonce + 1, ...; four at a time.
template <size_t kCount>
void sample_noise(const std::array<Poly*, kCount>& polys, std::span<const uint8_t, 32> seed,
                  uint8_t first_nonce) {
  static_assert(kShake256Rate >= 128);
  std::array<std::array<uint8_t, 33>, 4> in;
  std::array<std::array<uint8_t, kShake256Rate>, 4> buf;
  for (size_t g = 0; g < kCount; g += 4) {
    std::array<uint8_t*, 4> out{};
    for (size_t j = 0; j < 4; ++j) {
      std::memcpy(in[j].data(), seed.data(), 32);
      in[j][32] = static_cast<uint8_t>(first_nonce + g + j);
      if (g + j < kCount) out[j] = buf[j].data();
    }
    KeccakSpongeX4 prf(kShake256Rate, 0x1f);
    prf.absorb_final({in[0].data(), in[1].data(), in[2].data(), in[3].data()}, 33);
    prf.squeeze_blocks(out, 1);
    for (size_t j = 0; j < 4 && g + j < kCount; ++j)
      cbd2(*polys[g + j], buf[j].data());
  }
  wipe_bytes(&in, sizeof(in));
  wipe_bytes(&buf, sizeof(buf));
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
  sample_noise<2 * kK + 1>({&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2}, r, 0);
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
  wipe_bytes(&y, sizeof(y));
  wipe_bytes(&e1, sizeof(e1));
  wipe_bytes(&e2, sizeof(e2));
  wipe_bytes(&mu, sizeof(mu));
  wipe_bytes(&u, sizeof(u));
  wipe_bytes(&v, sizeof(v));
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
  wipe_bytes(&s_hat, sizeof(s_hat));
  wipe_bytes(&w, sizeof(w));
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
  wipe_bytes(g_in.data(), g_in.size());
  wipe_bytes(kr.data(), kr.size());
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
  sample_noise<2 * kK>({&s[0], &s[1], &s[2], &e[0], &e[1], &e[2]}, sigma, 0);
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

  wipe_bytes(g_in.data(), g_in.size());
  wipe_bytes(rho_sigma.data(), rho_sigma.size());
  wipe_bytes(&s, sizeof(s));
  wipe_bytes(&e, sizeof(e));
  wipe_bytes(&t, sizeof(t));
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
  wipe_bytes(m.data(), m.size());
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

  // H(ek) for the hash check and K-bar = J(z || c) for implicit rejection fill the same
  // number of SHA3-256/SHAKE256 blocks, so they share the permutations of one four-way sponge
  // (the two spare streams repeat H).
  std::array<uint8_t, 32 + kCiphertextSize> z_ct;
  std::memcpy(z_ct.data(), z, 32);
  std::memcpy(z_ct.data() + 32, ct.data(), kCiphertextSize);
  static_assert(kEncapsulationKeySize / kShake256Rate == (32 + kCiphertextSize) / kShake256Rate);
  std::array<uint8_t, kShake256Rate> h_block, j_block;
  {
    KeccakSpongeX4 hj(kShake256Rate, 0x06);
    hj.absorb_final({ek, z_ct, ek, ek}, {0x06, 0x1f, 0x06, 0x06});
    hj.squeeze_blocks({h_block.data(), j_block.data(), nullptr, nullptr}, 1);
  }
  std::array<uint8_t, kSharedSecretSize> rejected{};
  std::memcpy(rejected.data(), j_block.data(), kSharedSecretSize);
  wipe_bytes(z_ct.data(), z_ct.size());
  wipe_bytes(j_block.data(), j_block.size());

  // The hash check: H(ek) must equal the stored h (both are public parts of the key).
  if (std::memcmp(h_block.data(), h, 32) != 0) {
    wipe_bytes(rejected.data(), rejected.size());
    return std::unexpected(CryptoError::InvalidKey);
  }

  // m' = Decrypt(dk_pke, c); (K', r') = G(m' || h)
  std::array<uint8_t, 64> g_in{};
  std::array<uint8_t, 64> kr{};
  pke_decrypt(g_in.data(), dk_pke, ct.data());
  std::memcpy(g_in.data() + 32, h, 32);
  sha3_512(g_in, kr);
  std::array<uint8_t, kCiphertextSize> ct_check{};
  pke_encrypt(ct_check, ek.data(), g_in.data(), std::span<const uint8_t, 32>(kr.data() + 32, 32));
  const uint8_t same = ml_detail::equal_mask(ct, ct_check);
  ml_detail::select_bytes(ss_out, std::span<const uint8_t>(kr.data(), 32), rejected, same);

  wipe_bytes(g_in.data(), g_in.size());
  wipe_bytes(kr.data(), kr.size());
  wipe_bytes(rejected.data(), rejected.size());
  wipe_bytes(ct_check.data(), ct_check.size());
  return {};
}

}  // namespace tarnel::crypto::ml_kem768
