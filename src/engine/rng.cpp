/*
 * Turns a double seed into the generator's unsigned 64-bit seed.
 */
#include "rng.hpp"

#include <cmath>

namespace larkspur {

std::uint64_t seed_from_double(double seed) noexcept {
  if (std::isnan(seed) || seed < 0) return 0;
  // This is 2^64; casting it or anything larger would be undefined.
  if (seed >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(seed);
}

}  // namespace larkspur
