/*
 * Generates ML-DSA-65 keys, signs and verifies. Key generation expands a seed into a public matrix
 * and small secret vectors, then packs both keys. Signing decodes the private key, hashes the
 * message into mu and repeats masked attempts until one passes the norm and hint limits.
 * Verification rebuilds the commitment from the signature and public key and compares hashes.
 * Polynomial products go through ntt, a pointwise product and inv_ntt, with Montgomery factors
 * that cancel only in that order. The public functions are thin wrappers that choose the prefix,
 * the randomness or a ready-made mu.
 */
#include "crypto/ml_dsa.h"

#include <array>
#include <cstring>

#include "crypto/keccak.h"
#include "crypto/little_endian.h"
#include "crypto/ml_common.h"
#include "crypto/random.h"
#include "page_api/wipe.h"

namespace tarnel::crypto::ml_dsa65 {
namespace {

using page_api::wipe_bytes;

constexpr size_t kN = 256;
constexpr size_t kK = 6;
constexpr size_t kL = 5;
// q = 2^23 - 2^13 + 1; the reductions below rely on its closeness to 2^23.
constexpr int32_t kQ = 8380417;
constexpr int32_t kEta = 4;
constexpr int32_t kTau = 49;
// 196, the largest absolute coefficient of c times a secret polynomial: 49 terms of ±1, each times
// a value of at most 4.
constexpr int32_t kBeta = kTau * kEta;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int32_t kGamma2 = (kQ - 1) / 32;
constexpr size_t kOmega = 55;
constexpr int kD = 13;
constexpr size_t kCTildeSize = 48;
constexpr size_t kTrSize = 64;

// 256 coefficients of b bits take 32 * b bytes, so 10 bits give 320.
constexpr size_t kT1PolyBytes = 320;   // 10 bits per coefficient
constexpr size_t kEtaPolyBytes = 128;  // 4 bits
constexpr size_t kT0PolyBytes = 416;   // 13 bits
constexpr size_t kZPolyBytes = 640;    // 20 bits
constexpr size_t kW1PolyBytes = 128;   // 4 bits

// Offsets into the packed private key: rho, key and tr fill the first 128 bytes, s1 starts at 128,
// s2 at 768 and t0 at 1536.
constexpr size_t kSkS1 = 32 + 32 + kTrSize;
constexpr size_t kSkS2 = kSkS1 + kL * kEtaPolyBytes;
constexpr size_t kSkT0 = kSkS2 + kK * kEtaPolyBytes;
static_assert(kSkT0 + kK * kT0PolyBytes == kPrivateKeySize);
static_assert(32 + kK * kT1PolyBytes == kPublicKeySize);
constexpr size_t kSigZ = kCTildeSize;
constexpr size_t kSigH = kSigZ + kL * kZPolyBytes;
static_assert(kSigH + kOmega + kK == kSignatureSize);

using Poly = std::array<int32_t, kN>;
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;
using Matrix = std::array<VecL, kK>;

constexpr int32_t centered(int64_t v) {
  v %= kQ;
  if (v < 0) v += kQ;
  if (v > kQ / 2) v -= kQ;
  return static_cast<int32_t>(v);
}

// Each step doubles the number of correct low bits. An odd q makes 1 correct to one bit, so five
// steps reach 32.
constexpr uint32_t kQInv = [] {
  uint32_t x = 1;  // Newton's iteration for q^-1 mod 2^32
  for (int i = 0; i < 5; ++i)
    x *= 2u - static_cast<uint32_t>(kQ) * x;
  return x;
}();
static_assert(static_cast<uint32_t>(kQ) * kQInv == 1u);

constexpr int64_t kR = int64_t{1} << 32;
// Powers of 1753 in bit-reversed order, so the transforms walk the table linearly; entry 1 is the
// power 128. The extra factor R cancels the R^-1 that mul() introduces.
constexpr std::array<int32_t, kN> kZetas = [] {
  std::array<int32_t, kN> z{};
  for (size_t i = 0; i < kN; ++i) {
    size_t r = 0;
    for (size_t b = 0; b < 8; ++b)
      r |= ((i >> b) & 1) << (7 - b);
    z[i] = centered(ml_detail::pow_mod(1753, static_cast<int64_t>(r), kQ) * (kR % kQ));
  }
  return z;
}();
// Undoes the R^-1 of the pointwise products and scales by 1/256 at the end of the inverse.
constexpr int32_t kInvNttFactor =
    centered(ml_detail::pow_mod(kR % kQ, 2, kQ) * ml_detail::pow_mod(256, kQ - 2, kQ) % kQ);

// Returns a * 2^-32 modulo q, below q in absolute value when |a| < 2^31 * q. t is chosen so that t
// * q matches the low 32 bits of a, which makes the shift exact.
inline int32_t montgomery_reduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) * kQInv);
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

inline int32_t mul(int32_t a, int32_t b) {
  return montgomery_reduce(int64_t{a} * b);
}

// A representative of a modulo q of absolute value at most 6283008.
inline int32_t reduce32(int32_t a) {
  // Rounds a / 2^23 to the nearest integer as the multiple of q to remove; a = q gives t = 1 and
  // result 0. The input must stay below 2^31 - 2^22 or the addition overflows.
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Maps (-q, q) to [0, q).
inline int32_t caddq(int32_t a) {
  return a + ((a >> 31) & kQ);
}

// The centred representative in (-(q-1)/2, (q-1)/2] of a reduced value.
inline int32_t center(int32_t a) {
  // For example q - 1 reduces to -1, is lifted back to q - 1, and ends as -1 because it exceeds (q
  // - 1) / 2.
  a = caddq(reduce32(a));
  return a - ((((kQ - 1) / 2) - a) >> 31 & kQ);
}

// Without a branch, as it runs on secrets: -5 has s = -1, the xor gives 4, and subtracting s gives
// 5.
inline int32_t abs_value(int32_t a) {
  const int32_t s = a >> 31;
  return (a ^ s) - s;
}

// Nothing is reduced between layers. Each of the 8 layers adds less than q, so input below q ends
// below 9q, well inside int32_t.
void ntt(Poly& w) {
  size_t m = 0;
  for (size_t len = 128; len >= 1; len >>= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int32_t z = kZetas[++m];
      for (size_t j = start; j < start + len; ++j) {
        const int32_t t = mul(z, w[j + len]);
        w[j + len] = w[j] - t;
        w[j] = w[j] + t;
      }
    }
  }
}

// Input coefficients below q in absolute value; output likewise.
void inv_ntt(Poly& w) {
  // The table is walked backwards to undo the forward layers. Taking the difference as upper minus
  // lower supplies the minus sign that the inverse roots need.
  size_t m = kN;
  for (size_t len = 1; len < kN; len <<= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int32_t z = kZetas[--m];
      for (size_t j = start; j < start + len; ++j) {
        const int32_t t = w[j];
        // Sums can double in each layer, so input below q reaches at most 256q = 2145386752, just
        // under 2^31. That is why callers must reduce first.
        w[j] = t + w[j + len];
        w[j + len] = mul(z, w[j + len] - t);
      }
    }
  }
  for (auto& c : w)
    c = mul(c, kInvNttFactor);
}

void reduce(Poly& f) {
  for (auto& c : f)
    c = reduce32(c);
}

// Each product carries a factor R^-1, which the final scaling in inv_ntt removes.
void pointwise(Poly& r, const Poly& a, const Poly& b) {
  for (size_t i = 0; i < kN; ++i)
    r[i] = mul(a[i], b[i]);
}

// r = A * v in the NTT domain, reduced, then brought back by the inverse transform.
void matrix_times(VecK& r, const Matrix& a, const VecL& v) {
  // The rows of r are left in the NTT domain; callers run inv_ntt on them, and verification
  // subtracts another product first.
  for (size_t i = 0; i < kK; ++i) {
    for (size_t n = 0; n < kN; ++n) {
      // Five products are summed before one reduction. With matrix entries below q and vector
      // entries below 9q the sum stays under 45q^2, within the range of montgomery_reduce.
      int64_t acc = 0;
      for (size_t j = 0; j < kL; ++j)
        acc += int64_t{a[i][j][n]} * v[j][n];
      r[i][n] = montgomery_reduce(acc);
    }
    reduce(r[i]);
  }
}

// Little-endian bit packing of 256 values of `bits` bits each.
template <int Bits>
void pack(uint8_t* out, const Poly& v, int32_t offset) {
  // Stores offset - v[i], which must lie in 0 to 2^Bits - 1, since nothing masks it. With offset
  // 4, the values 4 and -4 become 0 and 8. 256 * Bits is a multiple of 8, so no bits remain at the
  // end.
  uint64_t acc = 0;
  int nb = 0;
  size_t o = 0;
  for (size_t i = 0; i < kN; ++i) {
    acc |= static_cast<uint64_t>(static_cast<uint32_t>(offset - v[i])) << nb;
    nb += Bits;
    while (nb >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      nb -= 8;
    }
  }
}

// Packs values as they are (SimpleBitPack).
template <int Bits>
void pack_plain(uint8_t* out, const Poly& v) {
  // Values must be non-negative and fit in Bits bits; a larger one would spill into its
  // neighbours.
  uint64_t acc = 0;
  int nb = 0;
  size_t o = 0;
  for (size_t i = 0; i < kN; ++i) {
    acc |= static_cast<uint64_t>(static_cast<uint32_t>(v[i])) << nb;
    nb += Bits;
    while (nb >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      nb -= 8;
    }
  }
}

// Unpacks 256 values of `bits` bits each; the result is offset - value (BitUnpack) when
// subtract is set, the value itself otherwise.
template <int Bits>
void unpack(Poly& v, const uint8_t* in, int32_t offset, bool subtract) {
  uint64_t acc = 0;
  int nb = 0;
  size_t o = 0;
  constexpr uint64_t mask = (uint64_t{1} << Bits) - 1;
  // Consumes exactly 32 * Bits bytes, and any bit pattern is accepted. With 20 bits and offset
  // 2^19 the results run from -524287 to 524288, so range checks are up to the caller.
  for (size_t i = 0; i < kN; ++i) {
    while (nb < Bits) {
      acc |= static_cast<uint64_t>(in[o++]) << nb;
      nb += 8;
    }
    const int32_t x = static_cast<int32_t>(acc & mask);
    acc >>= Bits;
    nb -= Bits;
    v[i] = subtract ? offset - x : x;
  }
}

void seed_with_indices(std::array<uint8_t, 34>& seed, std::span<const uint8_t, 32> rho, uint8_t a,
                       uint8_t b) {
  std::memcpy(seed.data(), rho.data(), 32);
  seed[32] = a;
  seed[33] = b;
}

// RejNTTPoly over SHAKE128(rho || s || r); rho is public.
void rej_ntt_poly(Poly& f, std::span<const uint8_t, 32> rho, uint8_t s, uint8_t r) {
  std::array<uint8_t, 34> seed{};
  seed_with_indices(seed, rho, s, r);
  Shake128 xof;
  xof.absorb(seed);
  // Five blocks hold 280 three-byte candidates for 256 coefficients, and nearly all are accepted,
  // so a refill is rare.
  std::array<uint8_t, 5 * kShake128Rate> buf{};
  xof.squeeze_blocks(buf.data(), 5);
  size_t len = buf.size();
  size_t pos = 0;
  size_t ctr = 0;
  while (ctr < kN) {
    // 840 and 168 are both multiples of 3, so a refill never discards part of a candidate.
    if (pos + 3 > len) {
      xof.squeeze_blocks(buf.data(), 1);
      len = kShake128Rate;
      pos = 0;
    }
    const int32_t t =
        static_cast<int32_t>(buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7f) << 16));
    pos += 3;
    // Dropping values of q and above, rather than reducing them, keeps the coefficients uniform.
    if (t < kQ) f[ctr++] = t;
  }
}

// The seed takes the column index before the row index; swapping them would give the transposed
// matrix and incompatible keys.
void expand_a(Matrix& a, std::span<const uint8_t, 32> rho) {
  for (size_t r = 0; r < kK; ++r)
    for (size_t s = 0; s < kL; ++s)
      rej_ntt_poly(a[r][s], rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
}

// RejBoundedPoly with eta = 4 over SHAKE256(rho' || r as two bytes).
void rej_bounded_poly(Poly& f, std::span<const uint8_t, 64> rho_prime, uint16_t r) {
  std::array<uint8_t, 66> seed{};
  std::memcpy(seed.data(), rho_prime.data(), 64);
  seed[64] = static_cast<uint8_t>(r);
  seed[65] = static_cast<uint8_t>(r >> 8);
  Shake256 xof;
  xof.absorb(seed);
  std::array<uint8_t, kShake256Rate> buf{};
  // Starting at the end of the buffer makes the first pass squeeze.
  size_t pos = buf.size();
  size_t ctr = 0;
  while (ctr < kN) {
    if (pos == buf.size()) {
      xof.squeeze(buf);
      pos = 0;
    }
    const uint32_t b = buf[pos++];
    for (uint32_t half : {b & 15u, b >> 4}) {
      // Which half-bytes are rejected depends only on the sampler's output stream and
      // reveals nothing about the accepted coefficients.
      uint8_t accept = static_cast<uint8_t>(half < 9);
      TARNEL_DECLASSIFY(&accept, 1);
      // Half-bytes 0 to 8 map to 4 down to -4. Byte 0x93 gives 1 from its low half, and its high
      // half is rejected. The count is tested again because the low half may have filled the last
      // slot.
      if (accept && ctr < kN) f[ctr++] = kEta - static_cast<int32_t>(half);
    }
  }
  wipe_bytes(seed.data(), seed.size());
  wipe_bytes(buf.data(), buf.size());
}

// Decompose for gamma2 = (q - 1) / 32 on a in [0, q): a = a1 * 2 gamma2 + a0, in constant time.
inline int32_t decompose(int32_t& a0, int32_t a) {
  // Divides by 2 * gamma2 = 523776 with rounding, using a multiplication and shifts instead of a
  // division whose time could depend on the secret.
  int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  // Near q the quotient is 16 and wraps to 0. For a = q - 1 this gives a1 = 0, and the next step
  // turns a0 from q - 1 into -1.
  a1 &= 15;
  a0 = a - a1 * 2 * kGamma2;
  a0 -= (((kQ - 1) / 2 - a0) >> 31) & kQ;
  return a1;
}

inline int32_t high_bits(int32_t a) {
  int32_t a0;
  return decompose(a0, a);
}

// Moves to the neighbouring high part on the side a0 lies on, modulo 16, so 15 goes up to 0 and 0
// goes down to 15. It branches on its input, which is public in verification.
inline int32_t use_hint(int32_t a, bool hint) {
  int32_t a0;
  const int32_t a1 = decompose(a0, a);
  if (!hint) return a1;
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

// 1 when some coefficient (of any reduced representative) has absolute value >= bound.
inline uint32_t exceeds(const Poly& f, int32_t bound) {
  // The difference turns negative exactly when the bound is reached, and the shift spreads its
  // sign. All coefficients are visited, so timing does not show which one failed.
  uint32_t flag = 0;
  for (int32_t c : f)
    flag |= static_cast<uint32_t>((bound - 1 - abs_value(center(c))) >> 31);
  return flag & 1;
}

void sample_in_ball(Poly& c, std::span<const uint8_t, kCTildeSize> c_tilde) {
  Shake256 xof;
  xof.absorb(c_tilde);
  std::array<uint8_t, kShake256Rate> buf{};
  xof.squeeze(buf);
  // The first 8 bytes supply the signs, of which 49 bits are used; positions are read from byte 8
  // on.
  uint64_t signs = load_u64(buf.data());
  size_t pos = 8;
  c.fill(0);
  for (size_t i = kN - kTau; i < kN; ++i) {
    size_t j;
    do {
      if (pos == buf.size()) {
        xof.squeeze(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    // A shuffle that places exactly 49 values of ±1. The old c[j] must move to c[i] before c[j] is
    // overwritten; when j equals i, the slot simply receives the sign.
    c[i] = c[j];
    c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

void w1_encode(uint8_t* out, const VecK& w1) {
  for (size_t i = 0; i < kK; ++i)
    pack_plain<4>(out + i * kW1PolyBytes, w1[i]);
}

// The vectors start as plain coefficients, and sign_with_key transforms them in place, so a
// decoded key serves one signature.
struct PrivateKey {
  std::array<uint8_t, 32> rho;
  std::array<uint8_t, 32> key;
  std::array<uint8_t, kTrSize> tr;
  VecL s1;
  VecK s2;
  VecK t0;
};

// skDecode with the range check of the secret vectors: every 4-bit field must be at most
// 2 eta, otherwise the key is refused.
CryptoResult<void> decode_private_key(PrivateKey& k, std::span<const uint8_t> sk) {
  if (sk.size() != kPrivateKeySize) return std::unexpected(CryptoError::InvalidLength);
  std::memcpy(k.rho.data(), sk.data(), 32);
  std::memcpy(k.key.data(), sk.data() + 32, 32);
  std::memcpy(k.tr.data(), sk.data() + 64, kTrSize);
  uint32_t bad = 0;
  for (size_t i = kSkS1; i < kSkT0; ++i) {
    const uint32_t b = sk[i];
    // A field above 8 makes the unsigned subtraction wrap and set the top bit: 8 - 9 gives
    // 0xffffffff. The whole range is scanned before branching, so the position of a bad field
    // stays hidden.
    bad |= ((8u - (b & 15u)) | (8u - (b >> 4))) >> 31;
  }
  // Refusing a malformed key says only that the key is malformed.
  TARNEL_DECLASSIFY(&bad, sizeof(bad));
  if (bad != 0) return std::unexpected(CryptoError::InvalidKey);
  for (size_t i = 0; i < kL; ++i)
    unpack<4>(k.s1[i], sk.data() + kSkS1 + i * kEtaPolyBytes, kEta, true);
  for (size_t i = 0; i < kK; ++i)
    unpack<4>(k.s2[i], sk.data() + kSkS2 + i * kEtaPolyBytes, kEta, true);
  for (size_t i = 0; i < kK; ++i)
    unpack<13>(k.t0[i], sk.data() + kSkT0 + i * kT0PolyBytes, 1 << (kD - 1), true);
  return {};
}

// The signing loop of Sign_internal, from the decoded key and mu.
void sign_with_key(PrivateKey& k, std::span<const uint8_t, kMuSize> mu,
                   std::span<const uint8_t, kRandomSize> rnd,
                   std::span<uint8_t, kSignatureSize> sig) {
  // rho is the public matrix seed (it is also in the public key).
  TARNEL_DECLASSIFY(k.rho.data(), k.rho.size());
  Matrix a;
  expand_a(a, k.rho);
  // Transformed once here, because every attempt multiplies by the same vectors.
  for (auto& p : k.s1)
    ntt(p);
  for (auto& p : k.s2)
    ntt(p);
  for (auto& p : k.t0)
    ntt(p);

  // rho'' = H(K || rnd || mu, 64)
  std::array<uint8_t, 64> rho2{};
  {
    Shake256 h;
    h.absorb(k.key);
    h.absorb(rnd);
    h.absorb(mu);
    h.squeeze(rho2);
  }

  VecL y, z;
  VecK w, w1, cs2, ct0, hint;
  Poly c;
  std::array<uint8_t, kK * kW1PolyBytes> w1_bytes{};
  std::array<uint8_t, kCTildeSize> c_tilde{};
  // Each attempt takes five fresh indices, 0 to 4, then 5 to 9, so no mask polynomial repeats
  // within a signature.
  for (uint32_t kappa = 0;; kappa += kL) {
    // y = ExpandMask(rho'', kappa)
    for (size_t r = 0; r < kL; ++r) {
      std::array<uint8_t, 66> seed{};
      std::memcpy(seed.data(), rho2.data(), 64);
      const uint32_t idx = kappa + static_cast<uint32_t>(r);
      seed[64] = static_cast<uint8_t>(idx);
      seed[65] = static_cast<uint8_t>(idx >> 8);
      std::array<uint8_t, kZPolyBytes> buf{};
      shake256(seed, buf);
      unpack<20>(y[r], buf.data(), kGamma1, true);
      wipe_bytes(seed.data(), seed.size());
      wipe_bytes(buf.data(), buf.size());
    }
    // y is kept untransformed because the response is computed from it after c is known.
    z = y;
    for (auto& p : z)
      ntt(p);
    matrix_times(w, a, z);
    for (size_t i = 0; i < kK; ++i) {
      inv_ntt(w[i]);
      for (size_t n = 0; n < kN; ++n) {
        // decompose needs values in [0, q). w is kept for the low-bits check as well.
        w[i][n] = caddq(reduce32(w[i][n]));
        w1[i][n] = high_bits(w[i][n]);
      }
    }
    w1_encode(w1_bytes.data(), w1);
    {
      Shake256 h;
      h.absorb(mu);
      h.absorb(w1_bytes);
      h.squeeze(c_tilde);
    }
    // The commitment hash of each attempt is public (it opens the signature).
    TARNEL_DECLASSIFY(c_tilde.data(), c_tilde.size());
    sample_in_ball(c, c_tilde);
    ntt(c);

    uint32_t reject = 0;
    // z held the transformed mask, which matrix_times has already consumed, so it can now take the
    // response. c * s1 is centred before the addition so that the norm check sees its true small
    // value.
    for (size_t i = 0; i < kL; ++i) {
      pointwise(z[i], c, k.s1[i]);
      inv_ntt(z[i]);
      for (size_t n = 0; n < kN; ++n)
        z[i][n] = y[i][n] + center(z[i][n]);
      reject |= exceeds(z[i], kGamma1 - kBeta);
    }
    for (size_t i = 0; i < kK; ++i) {
      pointwise(cs2[i], c, k.s2[i]);
      inv_ntt(cs2[i]);
      // From here cs2 holds w - c * s2 in [0, q), which the hint step below reads.
      for (size_t n = 0; n < kN; ++n) {
        // r0 = LowBits(w - cs2)
        cs2[i][n] = caddq(reduce32(w[i][n] - cs2[i][n]));
        int32_t r0;
        decompose(r0, cs2[i][n]);
        reject |= static_cast<uint32_t>((kGamma2 - kBeta - 1 - abs_value(r0)) >> 31) & 1;
      }
    }
    // Whether an attempt is rejected is public: rejected attempts are discarded unseen.
    TARNEL_DECLASSIFY(&reject, sizeof(reject));
    if (reject != 0) continue;

    size_t hint_count = 0;
    for (size_t i = 0; i < kK; ++i) {
      pointwise(ct0[i], c, k.t0[i]);
      inv_ntt(ct0[i]);
      for (size_t n = 0; n < kN; ++n)
        ct0[i][n] = center(ct0[i][n]);
      reject |= exceeds(ct0[i], kGamma2);
      for (size_t n = 0; n < kN; ++n) {
        // h = MakeHint(-ct0, w - cs2 + ct0): HighBits(w - cs2 + ct0) != HighBits(w - cs2)
        const int32_t moved = caddq(reduce32(cs2[i][n] + ct0[i][n]));
        hint[i][n] = static_cast<int32_t>(high_bits(moved) != high_bits(cs2[i][n]));
      }
    }
    // The hint is part of the signature.
    TARNEL_DECLASSIFY(hint.data(), sizeof(hint));
    for (const auto& p : hint)
      for (int32_t b : p)
        hint_count += static_cast<size_t>(b);
    TARNEL_DECLASSIFY(&reject, sizeof(reject));
    // The signature has room for only 55 hint positions. Nothing is written to sig until this test
    // passes.
    if (reject != 0 || hint_count > kOmega) continue;

    // sigEncode(c~, z, h)
    std::memcpy(sig.data(), c_tilde.data(), kCTildeSize);
    for (size_t i = 0; i < kL; ++i)
      pack<20>(sig.data() + kSigZ + i * kZPolyBytes, z[i], kGamma1);
    // Positions come first, then a running total per polynomial. If the first polynomial has hints
    // at 3 and 200 and the second none, h starts 3, 200, and h[55] and h[56] are both 2.
    uint8_t* h = sig.data() + kSigH;
    std::memset(h, 0, kOmega + kK);
    size_t index = 0;
    for (size_t i = 0; i < kK; ++i) {
      for (size_t n = 0; n < kN; ++n)
        if (hint[i][n] != 0) h[index++] = static_cast<uint8_t>(n);
      h[kOmega + i] = static_cast<uint8_t>(index);
    }
    break;
  }
  // The mask must not outlive the call: with y, a published z and c would reveal s1. The other
  // buffers come from the same secrets.
  wipe_bytes(rho2.data(), rho2.size());
  wipe_bytes(&y, sizeof(y));
  wipe_bytes(&z, sizeof(z));
  wipe_bytes(&w, sizeof(w));
  wipe_bytes(&w1, sizeof(w1));
  wipe_bytes(&cs2, sizeof(cs2));
  wipe_bytes(&ct0, sizeof(ct0));
  wipe_bytes(&c, sizeof(c));
  wipe_bytes(w1_bytes.data(), w1_bytes.size());
}

// Decodes the key and signs mu = H(tr || prefix || msg) (an external mu when given).
CryptoResult<void> sign_parts(std::span<const uint8_t> sk, const uint8_t* external_mu,
                              std::span<const uint8_t> prefix, std::span<const uint8_t> ctx,
                              std::span<const uint8_t> msg,
                              std::span<const uint8_t, kRandomSize> rnd,
                              std::span<uint8_t, kSignatureSize> sig) {
  PrivateKey k;
  auto decoded = decode_private_key(k, sk);
  if (!decoded) {
    // A refused key has already had rho, key and tr copied in, so this path wipes too.
    wipe_bytes(&k, sizeof(k));
    return decoded;
  }
  std::array<uint8_t, kMuSize> mu{};
  // With an external mu, prefix, ctx and msg are ignored.
  if (external_mu != nullptr) {
    std::memcpy(mu.data(), external_mu, kMuSize);
  } else {
    Shake256 h;
    // tr is the hash of the public key, so mu depends on the key as well as the message.
    h.absorb(k.tr);
    h.absorb(prefix);
    h.absorb(ctx);
    h.absorb(msg);
    h.squeeze(mu);
  }
  sign_with_key(k, mu, rnd, sig);
  wipe_bytes(&k, sizeof(k));
  return {};
}

struct PublicKey {
  std::array<uint8_t, 32> rho;
  VecK t1;
};

CryptoResult<void> verify_parts(std::span<const uint8_t> pk, std::span<const uint8_t> prefix,
                                std::span<const uint8_t> ctx, std::span<const uint8_t> msg,
                                std::span<const uint8_t> sig) {
  // The fixed offsets used below depend on these exact lengths.
  if (pk.size() != kPublicKeySize || sig.size() != kSignatureSize)
    return std::unexpected(CryptoError::InvalidLength);
  const auto fail = std::unexpected(CryptoError::AuthenticationFailed);

  // sigDecode, with every check of the hint encoding.
  VecL z;
  for (size_t i = 0; i < kL; ++i) {
    unpack<20>(z[i], sig.data() + kSigZ + i * kZPolyBytes, kGamma1, true);
    if (exceeds(z[i], kGamma1 - kBeta)) return fail;
  }
  VecK hint{};
  const uint8_t* y = sig.data() + kSigH;
  size_t index = 0;
  for (size_t i = 0; i < kK; ++i) {
    const size_t limit = y[kOmega + i];
    // Running totals may neither fall nor pass 55, which keeps the reads inside the position
    // slots.
    if (limit < index || limit > kOmega) return fail;
    const size_t first = index;
    for (; index < limit; ++index) {
      // Positions must rise strictly within a polynomial. Together with the zero check on unused
      // slots, this leaves one encoding for each hint, so a signature cannot be rewritten into
      // another valid form.
      if (index > first && y[index - 1] >= y[index]) return fail;
      hint[i][y[index]] = 1;
    }
  }
  for (size_t i = index; i < kOmega; ++i)
    if (y[i] != 0) return fail;

  Matrix a;
  expand_a(a, std::span<const uint8_t, 32>(pk.data(), 32));
  VecK t1;
  for (size_t i = 0; i < kK; ++i) {
    unpack<10>(t1[i], pk.data() + 32 + i * kT1PolyBytes, 0, false);
    // Restores the scale dropped by key generation. The largest value, 1023 * 8192, is q - 1, so
    // ntt still gets input below q.
    for (auto& coeff : t1[i])
      coeff *= 1 << kD;
    ntt(t1[i]);
  }
  std::array<uint8_t, kMuSize> mu{};
  {
    std::array<uint8_t, kTrSize> tr{};
    shake256(pk, tr);
    Shake256 h;
    h.absorb(tr);
    h.absorb(prefix);
    h.absorb(ctx);
    h.absorb(msg);
    h.squeeze(mu);
  }
  const std::span<const uint8_t, kCTildeSize> c_tilde(sig.data(), kCTildeSize);
  Poly c;
  sample_in_ball(c, c_tilde);
  ntt(c);
  for (auto& p : z)
    ntt(p);
  VecK w;
  matrix_times(w, a, z);
  VecK w1;
  for (size_t i = 0; i < kK; ++i) {
    Poly ct1;
    // Both terms are in the NTT domain with the same R^-1 factor, so they can be subtracted before
    // a single inverse per row. The reduction brings the difference back under q, as inv_ntt
    // requires.
    pointwise(ct1, c, t1[i]);
    for (size_t n = 0; n < kN; ++n)
      w[i][n] = reduce32(w[i][n] - ct1[n]);
    inv_ntt(w[i]);
    for (size_t n = 0; n < kN; ++n)
      w1[i][n] = use_hint(caddq(reduce32(w[i][n])), hint[i][n] != 0);
  }
  std::array<uint8_t, kK * kW1PolyBytes> w1_bytes{};
  w1_encode(w1_bytes.data(), w1);
  std::array<uint8_t, kCTildeSize> check{};
  Shake256 h;
  h.absorb(mu);
  h.absorb(w1_bytes);
  h.squeeze(check);
  // Both hashes are public, so a comparison that stops early reveals no secret.
  if (std::memcmp(check.data(), c_tilde.data(), kCTildeSize) != 0) return fail;
  return {};
}

// The length is stored in one byte, so kMaxContextSize must not exceed 255. It fixes where the
// context ends and the message begins.
CryptoResult<std::array<uint8_t, 2>> pure_prefix(std::span<const uint8_t> ctx) {
  if (ctx.size() > kMaxContextSize) return std::unexpected(CryptoError::InvalidLength);
  return std::array<uint8_t, 2>{0, static_cast<uint8_t>(ctx.size())};
}

}  // namespace

void keygen_internal(std::span<const uint8_t, kSeedSize> xi,
                     std::span<uint8_t, kPublicKeySize> pk_out,
                     std::span<uint8_t, kPrivateKeySize> sk_out) noexcept {
  // (rho, rho', K) = H(xi || k || l, 128)
  std::array<uint8_t, 128> seeds{};
  {
    Shake256 h;
    h.absorb(xi);
    // Hashing the dimensions in makes one seed give unrelated keys for other parameter sets.
    const std::array<uint8_t, 2> dims{static_cast<uint8_t>(kK), static_cast<uint8_t>(kL)};
    h.absorb(dims);
    h.squeeze(seeds);
  }
  // rho seeds the public matrix and is part of the public key.
  TARNEL_DECLASSIFY(seeds.data(), 32);
  const std::span<const uint8_t, 32> rho(seeds.data(), 32);
  const std::span<const uint8_t, 64> rho_prime(seeds.data() + 32, 64);

  Matrix a;
  expand_a(a, rho);
  VecL s1, s1_hat;
  VecK s2, t;
  for (size_t r = 0; r < kL; ++r)
    rej_bounded_poly(s1[r], rho_prime, static_cast<uint16_t>(r));
  // s1 uses indices 0 to 4 and s2 uses 5 to 10, so no two polynomials share a stream.
  for (size_t r = 0; r < kK; ++r)
    rej_bounded_poly(s2[r], rho_prime, static_cast<uint16_t>(r + kL));
  // The plain s1 is still needed for packing, so a copy is transformed.
  s1_hat = s1;
  for (auto& p : s1_hat)
    ntt(p);
  matrix_times(t, a, s1_hat);

  std::memcpy(pk_out.data(), rho.data(), 32);
  std::memcpy(sk_out.data(), rho.data(), 32);
  std::memcpy(sk_out.data() + 32, seeds.data() + 96, 32);
  Poly t1, t0;
  for (size_t i = 0; i < kK; ++i) {
    inv_ntt(t[i]);
    for (size_t n = 0; n < kN; ++n) {
      // Power2Round of t = A s1 + s2 in [0, q).
      const int32_t v = caddq(reduce32(t[i][n] + s2[i][n]));
      // Rounds so that t0 lies in -4095 to 4096: v = 4096 gives t1 = 0 and t0 = 4096, while v =
      // 4097 gives 1 and -4095. With offset 4096 that range exactly fits 13 bits.
      t1[n] = (v + (1 << (kD - 1)) - 1) >> kD;
      t0[n] = v - t1[n] * (1 << kD);
    }
    pack_plain<10>(pk_out.data() + 32 + i * kT1PolyBytes, t1);
    pack<13>(sk_out.data() + kSkT0 + i * kT0PolyBytes, t0, 1 << (kD - 1));
  }
  // The public key is public.
  TARNEL_DECLASSIFY(pk_out.data(), pk_out.size());
  // Must follow the loop, since it hashes the complete public key.
  shake256(pk_out, std::span<uint8_t>(sk_out.data() + 64, kTrSize));
  for (size_t i = 0; i < kL; ++i)
    pack<4>(sk_out.data() + kSkS1 + i * kEtaPolyBytes, s1[i], kEta);
  for (size_t i = 0; i < kK; ++i)
    pack<4>(sk_out.data() + kSkS2 + i * kEtaPolyBytes, s2[i], kEta);

  wipe_bytes(seeds.data(), seeds.size());
  wipe_bytes(&s1, sizeof(s1));
  wipe_bytes(&s1_hat, sizeof(s1_hat));
  wipe_bytes(&s2, sizeof(s2));
  wipe_bytes(&t, sizeof(t));
  wipe_bytes(&t0, sizeof(t0));
}

// The context length is checked before the key is touched. The same ctx must be passed to verify,
// because it is hashed into mu.
CryptoResult<void> sign(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                        std::span<const uint8_t> ctx, std::span<const uint8_t, kRandomSize> rnd,
                        std::span<uint8_t, kSignatureSize> sig_out) noexcept {
  auto prefix = pure_prefix(ctx);
  if (!prefix) return std::unexpected(prefix.error());
  return sign_parts(sk, nullptr, *prefix, ctx, msg, rnd, sig_out);
}

CryptoResult<void> sign_deterministic(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                      std::span<const uint8_t> ctx,
                                      std::span<uint8_t, kSignatureSize> sig_out) noexcept {
  // With constant randomness the masks depend only on the key and mu, so equal inputs give equal
  // signatures.
  const std::array<uint8_t, kRandomSize> zero{};
  return sign(sk, msg, ctx, zero, sig_out);
}

CryptoResult<void> sign_hedged(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                               std::span<const uint8_t> ctx,
                               std::span<uint8_t, kSignatureSize> sig_out) noexcept {
  std::array<uint8_t, kRandomSize> rnd{};
  // If the random source fails, the call returns before signing and sig_out is untouched.
  if (!fill_random(rnd)) return std::unexpected(CryptoError::RandomFailed);
  auto result = sign(sk, msg, ctx, rnd, sig_out);
  wipe_bytes(rnd.data(), rnd.size());
  return result;
}

// m_prime is hashed right after tr with nothing added, so it must already contain any prefix and
// context.
CryptoResult<void> sign_internal(std::span<const uint8_t> sk, std::span<const uint8_t> m_prime,
                                 std::span<const uint8_t, kRandomSize> rnd,
                                 std::span<uint8_t, kSignatureSize> sig_out) noexcept {
  return sign_parts(sk, nullptr, {}, {}, m_prime, rnd, sig_out);
}

// mu is signed as given; it must have been computed with the tr of this same key, or verification
// will fail.
CryptoResult<void> sign_mu(std::span<const uint8_t> sk, std::span<const uint8_t, kMuSize> mu,
                           std::span<const uint8_t, kRandomSize> rnd,
                           std::span<uint8_t, kSignatureSize> sig_out) noexcept {
  return sign_parts(sk, mu.data(), {}, {}, {}, rnd, sig_out);
}

CryptoResult<void> verify(std::span<const uint8_t> pk, std::span<const uint8_t> msg,
                          std::span<const uint8_t> ctx, std::span<const uint8_t> sig) noexcept {
  auto prefix = pure_prefix(ctx);
  if (!prefix) return std::unexpected(prefix.error());
  return verify_parts(pk, *prefix, ctx, msg, sig);
}

// The counterpart of sign_internal: both hash m_prime without a prefix.
CryptoResult<void> verify_internal(std::span<const uint8_t> pk, std::span<const uint8_t> m_prime,
                                   std::span<const uint8_t> sig) noexcept {
  return verify_parts(pk, {}, {}, m_prime, sig);
}

}  // namespace tarnel::crypto::ml_dsa65
