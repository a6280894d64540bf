#pragma once

// The canaries around each secure allocation, derived from a per-process seed.

#include <cstdint>

namespace tarnel::page_api {

// The two 64-bit words of one canary, in memory order.
struct Canary {
  uint64_t w1;
  uint64_t w2;
};

// The domain words that keep a front canary from ever equalling a back one.
inline constexpr uint64_t kFrontCanaryDomain = 0x7461726e656c4643ULL;  // "tarnelFC"
inline constexpr uint64_t kBackCanaryDomain = 0x7461726e656c4243ULL;   // "tarnelBC"

// The per-process random seed of every canary, drawn once from the system entropy source. A
// failing entropy source aborts the process: canaries without a secret seed protect nothing.
uint64_t canary_seed() noexcept;

// One SplitMix64 output for the given state.
uint64_t splitmix64(uint64_t state) noexcept;

// The canary in front of (back = false) or behind (back = true) an allocation, derived from the
// seed and the allocation's identity so that a canary copied from another slot never matches.
Canary expected_canary(uint64_t arena, uint64_t slot, uint64_t generation, uint64_t size_class,
                       bool back) noexcept;

}  // namespace tarnel::page_api
