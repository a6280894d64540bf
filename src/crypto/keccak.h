#pragma once

// The Keccak-f[1600] permutation and sponges over it, one state or four at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnel::crypto {

// The Keccak-f[1600] permutation over 25 little-endian 64-bit lanes.
void keccak_f1600(std::array<uint64_t, 25>& state) noexcept;

// A Keccak sponge with the SHA-3 padding for one rate and domain byte: absorb any number of
// pieces, then squeeze any number of pieces. The state is wiped on destruction because it
// holds secret seeds in key generation and signing.
class KeccakSponge {
 public:
  KeccakSponge(size_t rate_bytes, uint8_t domain) noexcept : rate_(rate_bytes), domain_(domain) {}
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  // Absorbs more input; only valid before the first squeeze.
  void absorb(std::span<const uint8_t> in) noexcept;
  // Squeezes the next out.size() bytes (finishing the absorb phase on the first call).
  void squeeze(std::span<uint8_t> out) noexcept;
  // Squeezes whole blocks of rate() bytes; only valid as the first squeeze or after squeezes
  // that ended on a block boundary.
  void squeeze_blocks(uint8_t* out, size_t blocks) noexcept;
  // Starts over with an empty input.
  void reset() noexcept;

  size_t rate() const noexcept { return rate_; }

 private:
  void finish() noexcept;

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  size_t pos_ = 0;  // bytes absorbed into, or squeezed from, the current block
  uint8_t domain_;
  bool squeezing_ = false;
};

// Four Keccak-f[1600] states side by side: lane i of state j is at index 4 * i + j, the layout
// a four-wide vector unit permutes directly.
using KeccakStateX4 = std::array<uint64_t, 100>;

// The permutation of each of the four states, with AVX2 where the CPU has it.
void keccak_f1600_x4(KeccakStateX4& states) noexcept;

// Four sponges of one rate and domain byte over inputs of the same length, for drawing
// several independent streams at the cost of about one (matrix and noise sampling). The
// states are wiped on destruction because the noise streams are secret.
class KeccakSpongeX4 {
 public:
  KeccakSpongeX4(size_t rate_bytes, uint8_t domain) noexcept : rate_(rate_bytes), domain_(domain) {}
  KeccakSpongeX4(const KeccakSpongeX4&) = delete;
  KeccakSpongeX4& operator=(const KeccakSpongeX4&) = delete;
  ~KeccakSpongeX4();

  // Absorbs the whole input of each sponge (n bytes at each of in[0..3]) and pads; call once.
  void absorb_final(const std::array<const uint8_t*, 4>& in, size_t n) noexcept;
  // The same for inputs of different lengths, each padded with its own domain byte. The
  // inputs must fill the same number of whole blocks (in[j].size() / rate() alike for all j);
  // the sponges share one permutation per block, so otherwise they cannot be run together.
  void absorb_final(const std::array<std::span<const uint8_t>, 4>& in,
                    const std::array<uint8_t, 4>& domains) noexcept;
  // Squeezes the next blocks * rate() bytes of each stream into out[0..3]; a null out[j]
  // drops stream j.
  void squeeze_blocks(const std::array<uint8_t*, 4>& out, size_t blocks) noexcept;

  size_t rate() const noexcept { return rate_; }

 private:
  alignas(32) KeccakStateX4 state_{};
  size_t rate_;
  uint8_t domain_;
  bool fresh_block_ = true;  // the state holds output not yet squeezed
};

namespace keccak_detail {
// The permutation built for the baseline instruction set, which keccak_f1600 uses on CPUs
// without BMI1/BMI2; tests compare it with the dispatched one.
void keccak_f1600_baseline(std::array<uint64_t, 25>& state) noexcept;
// The two implementations behind keccak_f1600_x4, for tests that compare them.
void keccak_f1600_x4_portable(KeccakStateX4& states) noexcept;
bool keccak_x4_avx2_available() noexcept;
void keccak_f1600_x4_avx2(KeccakStateX4& states) noexcept;  // only where available
// Lets tests run the sponges on the portable permutation (false) or back on the run-time
// choice (true).
void use_keccak_x4_avx2(bool enabled) noexcept;
}  // namespace keccak_detail

inline constexpr size_t kShake128Rate = 168;
inline constexpr size_t kShake256Rate = 136;

class Shake128 : public KeccakSponge {
 public:
  Shake128() noexcept : KeccakSponge(kShake128Rate, 0x1f) {}
};

class Shake256 : public KeccakSponge {
 public:
  Shake256() noexcept : KeccakSponge(kShake256Rate, 0x1f) {}
};

class Sha3_256 : public KeccakSponge {
 public:
  Sha3_256() noexcept : KeccakSponge(136, 0x06) {}
  void finish(std::span<uint8_t, 32> out) noexcept { squeeze(out); }
};

class Sha3_512 : public KeccakSponge {
 public:
  Sha3_512() noexcept : KeccakSponge(72, 0x06) {}
  void finish(std::span<uint8_t, 64> out) noexcept { squeeze(out); }
};

void sha3_256(std::span<const uint8_t> in, std::span<uint8_t, 32> out) noexcept;
void sha3_512(std::span<const uint8_t> in, std::span<uint8_t, 64> out) noexcept;
void shake128(std::span<const uint8_t> in, std::span<uint8_t> out) noexcept;
void shake256(std::span<const uint8_t> in, std::span<uint8_t> out) noexcept;

}  // namespace tarnel::crypto
