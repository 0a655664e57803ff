/*
 * Checks inclusion_probabilities, which turns unit sizes and a sample size n into per-unit
 * probabilities. The worked cases show each unit at n times its share of the total size, with any
 * unit that reaches 1 capped there and the rest rescaled over what remains. Zero sizes stay at 0,
 * and the error messages cover invalid input.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sampling.hpp"

namespace larkspur {
namespace {

std::vector<double> v(std::initializer_list<double> x) { return std::vector<double>(x); }

// Take {1, 2, 3} with n = 2: unit 2 gets 2·3/6 = 1, and units 0 and 1 then share the remaining 1
// over their total of 3. With {10, 1, 1}, 10·2/12 exceeds 1, so that unit is capped and the other
// two split 1 evenly. A size of -0.0 counts as zero, not as negative.
TEST(InclusionProbabilities, WorkedCases) {
  struct Case {
    std::vector<double> size;
    std::uint64_t n;
    std::vector<double> pi;
  } cases[] = {
      {v({1, 2, 3}), 2, v({1.0 * 1 / 3, 1.0 * 2 / 3, 1})},
      {v({10, 9, 1}), 2, v({1, 9.0 * 1 / 10, 1.0 * 1 / 10})},
      {v({10, 1, 1}), 2, v({1, 0.5, 0.5})},
      {v({1, 2, 3}), 3, v({1, 1, 1})},
      {v({0, 5, 5}), 2, v({0, 1, 1})},
      {v({-0.0, 1, 1}), 1, v({0, 0.5, 0.5})},
  };
  for (const Case& c : cases) {
    auto res = inclusion_probabilities(c.size, c.n);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.value(), c.pi);
  }
}

TEST(InclusionProbabilities, SecondPassUsesOneConsistentShare) {
  // After unit 2 is capped, the others share remaining = 1 over h = 3.
  auto pi = inclusion_probabilities(v({1, 2, 3}), 2).value();
  // Exact equality pins the arithmetic: one share of 1/3 is computed once and then multiplied by
  // each size.
  EXPECT_EQ(pi[0], 1.0 * 1.0 / 3.0);
  EXPECT_EQ(pi[1], 2.0 * 1.0 / 3.0);
}

TEST(InclusionProbabilities, Errors) {
  EXPECT_EQ(inclusion_probabilities(v({1, 2, 3}), 0).error().message,
            "sample size 0 must be between 1 and the population size 3");
  EXPECT_EQ(inclusion_probabilities(v({1, 2, 3}), 4).error().message,
            "sample size 4 must be between 1 and the population size 3");
  // The value 2^64 − 1 appears in full in the message, so the range check does not wrap it.
  EXPECT_EQ(inclusion_probabilities(v({1, 2, 3}), static_cast<std::uint64_t>(-1)).error().message,
            "sample size 18446744073709551615 must be between 1 and the population size 3");
  EXPECT_EQ(inclusion_probabilities({}, 1).error().message,
            "sample size 1 must be between 1 and the population size 0");
  EXPECT_EQ(inclusion_probabilities(v({1, -1e-300}), 1).error().message, "sizes must be finite and non-negative");
  EXPECT_EQ(inclusion_probabilities(v({0, 0, 5}), 2).error().message,
            "only 1 units have a positive size, fewer than the sample size 2");
}

TEST(InclusionProbabilities, SumsToNAndStaysInUnitInterval) {
  std::vector<double> size;
  // Sizes are zero at every seventh unit and at multiples of 101 that are not divisible by 3,
  // where k·37 % 101 is 0. Every third unit gets 5000 more, so the larger n force caps.
  for (int k = 0; k < 500; ++k) size.push_back(k % 7 == 0 ? 0.0 : (k * 37 % 101) + (k % 3 == 0 ? 5000 : 0));
  for (std::uint64_t n : {1u, 10u, 100u, 300u}) {
    auto pi = inclusion_probabilities(size, n).value();
    double total = 0;
    for (std::size_t k = 0; k < pi.size(); ++k) {
      ASSERT_GE(pi[k], 0.0);
      ASSERT_LE(pi[k], 1.0);
      if (size[k] == 0) {
        ASSERT_EQ(pi[k], 0.0);
      }
      total += pi[k];
    }
    EXPECT_NEAR(total, static_cast<double>(n), 1e-9);
  }
}

}  // namespace
}  // namespace larkspur
