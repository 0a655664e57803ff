/*
 * Checks EngineRng against separately written SplitMix64 seeding and xoshiro256** stepping, then
 * pins exact outputs of below, shuffle and next_f64 for fixed seeds. Many cases run a twin
 * generator from the same seed and compare their next draws, which checks how many raw draws a
 * call consumed. seed_from_double is checked for clamping and truncation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "rng.hpp"

namespace larkspur {
namespace {

// Reference SplitMix64, written independently of EngineRng::from_seed.
struct SplitMix64 {
  // x is the whole state; next adds the increment before mixing, so even seed 0 gives a nonzero
  // first output.
  std::uint64_t x;
  std::uint64_t next() {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// Reference xoshiro256** (Blackman and Vigna's published algorithm).
struct Xoshiro {
  std::uint64_t s[4];
  // k must lie in 1..63, since k of 0 would shift by 64; only 7 and 45 are passed.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    // The result is taken from s[1] before the state update, so the first output depends only on
    // the initial s[1].
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

TEST(EngineRng, SeedZeroHoldsPublishedSplitMixOutputs) {
  EngineRng rng = EngineRng::from_seed(0);
  EXPECT_EQ(rng.s0, 0xe220a8397b1dcdafULL);
  EXPECT_EQ(rng.s1, 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(rng.s2, 0x06c45d188009454fULL);
  EXPECT_EQ(rng.s3, 0xf88bb8a8724c81ecULL);
}

TEST(EngineRng, AgreesWithReferenceImplementationsOutputForOutput) {
  // The last seed is the largest 64-bit value, so SplitMix64's first addition wraps around.
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xdeadbeefULL, 18446744073709551615ULL}) {
    SplitMix64 sm{seed};
    // Braced initialisation evaluates the four next() calls left to right, filling s[0]..s[3] in
    // draw order.
    Xoshiro ref{{sm.next(), sm.next(), sm.next(), sm.next()}};
    EngineRng rng = EngineRng::from_seed(seed);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(rng.next_u64(), ref.next()) << "seed " << seed << " draw " << i;
  }
}

TEST(EngineRng, BelowTenFromSeedZero) {
  EngineRng rng = EngineRng::from_seed(0);
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 10; ++i) got.push_back(rng.below(10));
  EXPECT_EQ(got, (std::vector<std::uint64_t>{6, 7, 1, 4, 7, 9, 4, 5, 8, 9}));
}

TEST(EngineRng, ShuffleReferenceSequences) {
  EngineRng rng0 = EngineRng::from_seed(0);
  std::vector<int> v{0, 1, 2, 3, 4};
  rng0.shuffle(v);
  EXPECT_EQ(v, (std::vector<int>{1, 4, 0, 2, 3}));

  EngineRng rng42 = EngineRng::from_seed(42);
  std::vector<int> w{0, 1, 2, 3, 4};
  rng42.shuffle(w);
  EXPECT_EQ(w, (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(EngineRng, ShuffleConsumesLengthMinusOneDraws) {
  for (std::size_t m : {0u, 1u, 2u, 7u}) {
    EngineRng a = EngineRng::from_seed(9);
    EngineRng b = EngineRng::from_seed(9);
    std::vector<int> v(m, 0);
    a.shuffle(v);
    // A shuffle of length m should take m-1 draws; for lengths 0 and 1 this loop draws nothing.
    for (std::size_t i = 1; i < m; ++i) b.next_u64();
    EXPECT_EQ(a.next_u64(), b.next_u64()) << "length " << m;
  }
}

// below(1) has only one answer but still takes a draw, so the stream stays aligned whatever the
// bound.
TEST(EngineRng, BelowOneIsZeroAndConsumesADraw) {
  EngineRng a = EngineRng::from_seed(3);
  EngineRng b = EngineRng::from_seed(3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.below(1), 0u);
  for (int i = 0; i < 5; ++i) b.next_u64();
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(EngineRng, BelowZeroIsAnInternalFailure) {
  EngineRng rng = EngineRng::from_seed(0);
  EXPECT_THROW(rng.below(0), InternalFailure);
}

TEST(EngineRng, NextF64IsAMultipleOfTwoToMinus53InUnitInterval) {
  EngineRng a = EngineRng::from_seed(5);
  EngineRng b = EngineRng::from_seed(5);
  for (int i = 0; i < 1000; ++i) {
    const double u = a.next_f64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    // Multiplying by 2^53 recovers the top 53 bits, so next_f64 must equal (next_u64() >> 11) /
    // 2^53 exactly.
    ASSERT_EQ(u * 9007199254740992.0, static_cast<double>(b.next_u64() >> 11));
  }
}

TEST(SeedFromDouble, Cases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(seed_from_double(nan), 0u);
  EXPECT_EQ(seed_from_double(-1), 0u);
  EXPECT_EQ(seed_from_double(-0.5), 0u);
  EXPECT_EQ(seed_from_double(-inf), 0u);
  EXPECT_EQ(seed_from_double(1e300), 18446744073709551615ULL);
  EXPECT_EQ(seed_from_double(inf), 18446744073709551615ULL);
  EXPECT_EQ(seed_from_double(18446744073709551616.0), 18446744073709551615ULL);
  EXPECT_EQ(seed_from_double(12.99), 12u);
  EXPECT_EQ(seed_from_double(7.5), 7u);
}

}  // namespace
}  // namespace larkspur
