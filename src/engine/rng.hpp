// The engine's seeded generator: xoshiro256** with SplitMix64 seeding.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common.hpp"

namespace larkspur {

class EngineRng {
 public:
  static EngineRng from_seed(std::uint64_t seed) noexcept {
    constexpr std::uint64_t gamma = 0x9e3779b97f4a7c15ULL;
    EngineRng rng;
    rng.s0 = mix(seed + gamma);
    rng.s1 = mix(seed + 2 * gamma);
    rng.s2 = mix(seed + 3 * gamma);
    rng.s3 = mix(seed + 4 * gamma);
    return rng;
  }

  std::uint64_t next_u64() noexcept {
    const std::uint64_t result = rotl(s1 * 5, 7) * 9;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return result;
  }

  // Uniform in [0, 1): the 53 high bits of one output.
  double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

  // Uniform in [0, n) by one floating-point multiplication; n must be >= 1.
  std::uint64_t below(std::uint64_t n) {
    LARKSPUR_CHECK(n >= 1, "random draw below zero");
    if (n <= EXACT_BELOW) return below_exact(n);
    const double x = next_f64() * static_cast<double>(n);
    std::uint64_t k;
    if (!(x > 0)) {
      k = 0;
    } else if (x >= 18446744073709551616.0) {
      k = UINT64_MAX;
    } else {
      k = static_cast<std::uint64_t>(x);
    }
    // k < n but for rounding at the top of the range; skip the division then.
    return k < n ? k : k % n;
  }

  // Fisher-Yates from the end; a vector of length m consumes m - 1 draws.
  // The state is advanced in a local copy, which the compiler keeps in
  // registers: stores into v could otherwise be the state's own words.
  template <class T>
  void shuffle(std::vector<T>& v) {
    EngineRng g = *this;
    T* data = v.data();
    std::size_t i = v.size();
    for (; i > EXACT_BELOW; --i) {
      const std::size_t j = static_cast<std::size_t>(g.below(static_cast<std::uint64_t>(i)));
      std::swap(data[i - 1], data[j]);
    }
    for (; i > 1; --i) {
      const std::size_t j = static_cast<std::size_t>(g.below_exact(static_cast<std::uint64_t>(i)));
      std::swap(data[i - 1], data[j]);
    }
    *this = g;
  }

  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;

 private:
  // Below 2^53 every value of a draw converts between integer and double
  // exactly through the signed conversions, which take one instruction each:
  // the same numbers as the general path, drawn faster.
  static constexpr std::uint64_t EXACT_BELOW = 1ULL << 53;
  std::uint64_t below_exact(std::uint64_t n) noexcept {
    const double u = static_cast<double>(static_cast<std::int64_t>(next_u64() >> 11)) * 0x1.0p-53;
    const double x = u * static_cast<double>(static_cast<std::int64_t>(n));
    // 0 <= x < 2^53, so the truncation is exact and 0 stays 0.
    const std::uint64_t k = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
    return k < n ? k : k % n;
  }

  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// The double `seed` argument of a routine as an unsigned 64-bit seed:
// NaN and negatives give 0, values at or above 2^64 saturate, others truncate.
std::uint64_t seed_from_double(double seed) noexcept;

}  // namespace larkspur
