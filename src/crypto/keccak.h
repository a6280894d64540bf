#pragma once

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
