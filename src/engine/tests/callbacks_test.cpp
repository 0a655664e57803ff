// Simulated completing calls and the call-back multipliers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "rng.hpp"
#include "routing.hpp"

namespace larkspur {
namespace {

// NaN compares false against every bound, so this case checks that the [0, 1] test still rejects
// it and does not only catch values below 0 or above 1.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CallbacksSimulate, CertainAndImpossibleContact) {
  // Probability 1 completes on the first call and probability 0 never completes, which the result
  // records as 0. This holds whatever the seed.
  auto res = simulate_calls(std::vector<double>{1.0, 0.0, 1.0}, 4, 9);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), (std::vector<std::uint64_t>{1, 0, 1}));
}

TEST(CallbacksSimulate, FollowsTheGeneratorDrawByDraw) {
  const std::vector<double> p{0.3, 0.7, 0.05, 0.5};
  const std::uint64_t calls = 3, seed = 2024;
  auto res = simulate_calls(p, calls, seed);
  ASSERT_TRUE(res.ok());
  // The same seed is replayed to build the expected answer. Units draw in order, each one using
  // exactly `calls` draws, and the result is the first call j with p > u.
  EngineRng rng = EngineRng::from_seed(seed);
  for (std::size_t i = 0; i < p.size(); ++i) {
    std::uint64_t first = 0;
    for (std::uint64_t j = 1; j <= calls; ++j) {
      const double u = rng.next_f64();
      // Later successes are ignored, but their draws are still taken, so the next unit starts at
      // the same point in the stream.
      if (first == 0 && p[i] > u) first = j;
    }
    EXPECT_EQ(res.value()[i], first) << "unit " << i;
  }
}

TEST(CallbacksSimulate, UnitDependsOnlyOnItsPosition) {
  // Changing the probabilities of earlier units leaves a later unit's
  // outcome alone: every unit consumes max_calls draws.
  auto a = simulate_calls(std::vector<double>{0.0, 0.0, 0.4}, 5, 77);
  auto b = simulate_calls(std::vector<double>{1.0, 0.9, 0.4}, 5, 77);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value()[2], b.value()[2]);
}

TEST(CallbacksSimulate, CompletionRateMatchesTheClosedForm) {
  // 20000 units with p = 0.3 and 3 calls: share completed 1 - 0.7^3 = 0.657.
  std::vector<double> p(20000, 0.3);
  auto res = simulate_calls(p, 3, 5);
  ASSERT_TRUE(res.ok());
  std::vector<double> count(4, 0.0);
  // Each result lies in 0..3 for 3 calls, so it indexes `count` directly.
  for (auto c : res.value()) count[c] += 1.0;
  const double n = 20000.0;
  // Shares of each call: 0.3, 0.21, 0.147, never 0.343; 4 binomial sd each.
  const double expect[4] = {0.343, 0.3, 0.21, 0.147};
  for (int c = 0; c < 4; ++c) {
    // For the never-completed share 0.343, sd = sqrt(0.343 * 0.657 / 20000) ≈ 0.0034, so the
    // allowed error is about 0.013.
    const double sd = std::sqrt(expect[c] * (1 - expect[c]) / n);
    EXPECT_NEAR(count[c] / n, expect[c], 4 * sd) << "call " << c;
  }
}

TEST(CallbacksSimulate, Errors) {
  struct Case {
    std::vector<double> p;
    std::uint64_t calls;
    const char* message;
  };
  // Probabilities are checked before the call count, so {1.5} with 0 calls reports the probability
  // error.
  const Case cases[] = {
      {{0.5, 1.5}, 3, "contact probabilities must be in [0, 1]"},
      {{kNaN}, 3, "contact probabilities must be in [0, 1]"},
      {{-0.0001}, 3, "contact probabilities must be in [0, 1]"},
      {{1.5}, 0, "contact probabilities must be in [0, 1]"},  // probabilities first
      {{0.5}, 0, "at least one call is needed"},
      {{}, 0, "at least one call is needed"},
  };
  for (const Case& c : cases) {
    auto res = simulate_calls(c.p, c.calls, 1);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message, c.message);
  }
  // An empty probability list with a valid call count is not an error; it yields an empty result.
  auto empty = simulate_calls(std::vector<double>{}, 2, 1);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(CallbacksFactors, WorkedValues) {
  auto one = callback_factors(1.0, 5);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value().visits, 1.0);
  EXPECT_EQ(one.value().travel, 1.0);
  EXPECT_EQ(one.value().completed, 1.0);

  auto zero = callback_factors(0.0, 4);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value().visits, 4.0);
  EXPECT_EQ(zero.value().travel, 4.0);
  EXPECT_EQ(zero.value().completed, 0.0);

  // With p = 0.5 and 2 calls, visits are 1 + 0.5 = 1.5, travel is 1 + sqrt(0.5), and the completed
  // share is 1 - 0.5^2 = 0.75.
  auto half = callback_factors(0.5, 2);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half.value().visits, 1.5);
  EXPECT_EQ(half.value().travel, 1.0 + std::sqrt(0.5));
  EXPECT_EQ(half.value().completed, 0.75);
}

TEST(CallbacksFactors, SumsInCallOrder) {
  const double p = 0.37;
  const std::uint64_t c = 6;
  double visits = 0.0, travel = 0.0;
  // EXPECT_EQ needs bitwise equality, so the terms (1-p)^k are added in the same order, k = 0
  // upward, as the function is expected to add them.
  for (std::uint64_t k = 0; k < c; ++k) {
    const double w = std::pow(1.0 - p, static_cast<double>(k));
    visits += w;
    travel += std::sqrt(w);
  }
  auto res = callback_factors(p, c);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value().visits, visits);
  EXPECT_EQ(res.value().travel, travel);
  EXPECT_EQ(res.value().completed, 1.0 - std::pow(1.0 - p, 6.0));
}

TEST(CallbacksFactors, Errors) {
  EXPECT_EQ(callback_factors(-0.1, 3).error().message, "the contact probability must be in [0, 1]");
  EXPECT_EQ(callback_factors(kNaN, 3).error().message, "the contact probability must be in [0, 1]");
  // The probability is checked first here too: 2.0 with 0 calls fails on the probability.
  EXPECT_EQ(callback_factors(2.0, 0).error().message, "the contact probability must be in [0, 1]");
  EXPECT_EQ(callback_factors(0.5, 0).error().message, "at least one call is needed");
}

}  // namespace
}  // namespace larkspur
