/*
 * Derives each canary on demand from one process-wide random seed and the slot's identity, so
 * expected_canary gives the same words whenever it gets the same arguments within a process.
 */
#include "page_api/canary.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tarnel::page_api {

namespace {

uint64_t draw_seed() noexcept {
  uint8_t bytes[sizeof(uint64_t)];
  if (getentropy(bytes, sizeof bytes) != 0) std::abort();
  uint64_t seed = 0;
  std::memcpy(&seed, bytes, sizeof seed);
  return seed;
}

}  // namespace

uint64_t canary_seed() noexcept {
  // A function-local static is initialised once even when threads race, so all of them see one
  // seed.
  static const uint64_t seed = draw_seed();
  return seed;
}

uint64_t splitmix64(uint64_t state) noexcept {
  uint64_t z = state + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Canary expected_canary(uint64_t arena, uint64_t slot, uint64_t generation, uint64_t size_class,
                       bool back) noexcept {
  const uint64_t x = canary_seed() ^ (arena << 48) ^ (slot << 24) ^ generation ^ size_class ^
                     (back ? kBackCanaryDomain : kFrontCanaryDomain);
  // splitmix64 is invertible, so the front and back canaries of one slot, whose x differ, differ
  // in w1 too.
  const uint64_t w1 = splitmix64(x);
  return Canary{w1, splitmix64(w1)};
}

}  // namespace tarnel::page_api
