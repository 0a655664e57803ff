#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "allocation.hpp"

namespace larkspur {
namespace {

using Strata = std::vector<StratumSpec>;
using Sizes = std::vector<std::uint64_t>;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string budget_error(const Strata& s, double b) {
  auto r = allocate_for_budget(s, b);
  return r.ok() ? std::string("<ok>") : r.error().message;
}

std::string variance_error(const Strata& s, double v) {
  auto r = allocate_for_variance(s, v);
  return r.ok() ? std::string("<ok>") : r.error().message;
}

// The greedy phases written the plain way: copy the allocation for each
// candidate and sum the whole variance again. The engine keeps prefix sums
// instead; both must agree to the last bit.
StratifiedAllocation plain_greedy(const Strata& strata, double budget, StratifiedAllocation out) {
  const double limit = budget + 1e-9;
  double spent = out.cost;
  double current = stratified_variance(strata, out.n);
  while (spent > limit) {
    int best = -1;
    double best_ratio = 0;
    for (std::size_t h = 0; h < strata.size(); ++h) {
      if (out.n[h] <= 2) continue;
      Sizes trial = out.n;
      trial[h] -= 1;
      const double ratio = (stratified_variance(strata, trial) - current) / strata[h].cost;
      if (best < 0 || ratio < best_ratio) {
        best = static_cast<int>(h);
        best_ratio = ratio;
      }
    }
    if (best < 0) break;
    out.n[best] -= 1;
    current = stratified_variance(strata, out.n);
    spent -= strata[best].cost;
  }
  for (;;) {
    int best = -1;
    double best_gain = 0;
    for (std::size_t h = 0; h < strata.size(); ++h) {
      if (out.n[h] >= strata[h].size || !(spent + strata[h].cost <= limit)) continue;
      Sizes trial = out.n;
      trial[h] += 1;
      const double gain = (current - stratified_variance(strata, trial)) / strata[h].cost;
      if (best < 0 || gain > best_gain) {
        best = static_cast<int>(h);
        best_gain = gain;
      }
    }
    if (best < 0) break;
    out.n[best] += 1;
    current = stratified_variance(strata, out.n);
    spent += strata[best].cost;
  }
  out.cost = spent;
  out.variance = current;
  return out;
}

Strata random_strata(std::mt19937_64& gen, std::size_t count, bool allow_zero_sd) {
  std::uniform_int_distribution<int> size(2, 400);
  std::uniform_real_distribution<double> sd(0.1, 50.0);
  std::uniform_real_distribution<double> cost(0.5, 20.0);
  std::uniform_int_distribution<int> coin(0, 9);
  Strata s(count);
  for (auto& st : s) {
    st.size = static_cast<std::uint64_t>(size(gen));
    st.sd = allow_zero_sd && coin(gen) == 0 ? 0.0 : sd(gen);
    st.cost = cost(gen);
  }
  return s;
}

TEST(StratifiedVariance, SumsTermsInStratumOrder) {
  const Strata s = {{10, 2.0, 1.0}, {4, 3.0, 1.0}};
  // (1 - 5/10) * 100*4/5 + (1 - 2/4) * 16*9/2
  EXPECT_EQ(stratified_variance(s, Sizes{5, 2}), 40.0 + 36.0);
  EXPECT_EQ(stratified_variance(s, Sizes{10, 4}), 0.0);
}

TEST(AllocationValidation, MessagesInCheckOrder) {
  struct Case {
    Strata strata;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "at least one stratum is needed"},
      {{{10, 1, 1}, {1, 1, 1}}, "stratum 1 has fewer than two units"},
      {{{10, 1, 1}, {0, kNaN, 0}}, "stratum 1 has fewer than two units"},
      {{{10, -1, 0}, {1, 1, 1}}, "stratum 0 has an invalid standard deviation"},
      {{{10, kNaN, 1}}, "stratum 0 has an invalid standard deviation"},
      {{{10, kInf, 1}}, "stratum 0 has an invalid standard deviation"},
      {{{10, 1, 1}, {10, 1, 0}}, "stratum 1 must have a positive cost"},
      {{{10, 1, -0.0}}, "stratum 0 must have a positive cost"},
      {{{10, 1, kInf}}, "stratum 0 must have a positive cost"},
      {{{10, 1, kNaN}}, "stratum 0 must have a positive cost"},
      {{{10, 1, -2}}, "stratum 0 must have a positive cost"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(budget_error(c.strata, kNaN), c.message);
    EXPECT_EQ(variance_error(c.strata, -1), c.message);
  }
  // -0 is a zero standard deviation, not a negative one.
  EXPECT_EQ(variance_error({{10, -0.0, 1}}, 1), "<ok>");
}

TEST(AllocationValidation, BudgetAndTargetMessages) {
  const Strata s = {{10, 1, 1.5}, {10, 1, 2}};
  for (double b : {0.0, -1.0, kNaN, kInf, -kInf}) EXPECT_EQ(budget_error(s, b), "the budget must be positive");
  for (double v : {0.0, -1.0, kNaN, kInf}) EXPECT_EQ(variance_error(s, v), "the target variance must be positive");
  EXPECT_EQ(budget_error(s, 6.5), "the budget 6.5 does not cover two units per stratum (cost 7)");
  EXPECT_EQ(budget_error({{10, 1, 1e20}}, 100), "the budget 100 does not cover two units per stratum (cost 200000000000000000000)");
  EXPECT_EQ(budget_error({{10, 0, 1}, {10, -0.0, 1}}, 100),
            "every stratum has zero standard deviation; nothing to allocate");
}

TEST(AllocationValidation, TakeAllExhaustsBudget) {
  // Stratum 1 has no spread, so stratum 0 gets the whole budget: 12/4 = 3
  // units, its size. Taking it completely spends everything and leaves
  // nothing for the two units of stratum 1.
  const Strata s = {{3, 5, 4}, {1000, 0, 0.01}};
  EXPECT_EQ(budget_error(s, 12), "the budget does not cover the strata that must be taken completely");
}

TEST(AllocateForBudget, BudgetOfExactlyTheCensusCost) {
  // Every stratum is taken completely and the census costs exactly the
  // budget: that is a census, not a budget that falls short.
  auto r = allocate_for_budget(Strata{{10, 3, 4}}, 40);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().n, Sizes{10});
  EXPECT_EQ(r.value().cost, 40.0);
  EXPECT_EQ(r.value().variance, 0.0);
  EXPECT_TRUE(r.value().bounded);
}

TEST(AllocateForBudget, OneStratumTakesWhatTheBudgetBuys) {
  auto r = allocate_for_budget(Strata{{100, 3, 2}}, 41);  // 20.5 units
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, Sizes{20});
  EXPECT_EQ(r.value().cost, 40.0);
  EXPECT_FALSE(r.value().bounded);
  EXPECT_EQ(r.value().variance, stratified_variance(Strata{{100, 3, 2}}, Sizes{20}));

  auto census = allocate_for_budget(Strata{{10, 3, 2}}, 41);
  ASSERT_TRUE(census.ok());
  EXPECT_EQ(census.value().n, Sizes{10});
  EXPECT_EQ(census.value().variance, 0.0);
  EXPECT_EQ(census.value().cost, 20.0);
  EXPECT_TRUE(census.value().bounded);

  // Never below two units, even when the budget buys fewer.
  auto small = allocate_for_budget(Strata{{10, 3, 2}}, 4);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small.value().n, Sizes{2});
}

TEST(AllocateForBudget, BudgetOfExactlyTwoUnitsPerStratum) {
  const Strata s = {{50, 4, 1.25}, {80, 1, 3.5}, {20, 9, 0.75}};
  auto r = allocate_for_budget(s, 2 * (1.25 + 3.5 + 0.75));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, (Sizes{2, 2, 2}));
  EXPECT_EQ(r.value().cost, 11.0);
  EXPECT_TRUE(r.value().bounded);
}

TEST(AllocateForBudget, BudgetAboveCensusTakesEverything) {
  const Strata s = {{50, 4, 1.25}, {80, 1, 3.5}, {20, 9, 0.75}};
  auto r = allocate_for_budget(s, 1e6);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, (Sizes{50, 80, 20}));
  EXPECT_EQ(r.value().variance, 0.0);
  EXPECT_EQ(r.value().cost, 50 * 1.25 + 80 * 3.5 + 20 * 0.75);
  EXPECT_TRUE(r.value().bounded);
}

TEST(AllocateForBudget, ZeroSdStratumGetsTwoAndOnlyZeroGainUnitsLater) {
  // Stratum 1 has no spread: x = 0, raised to two. Budget left over after
  // the census of stratum 0 goes to it, one zero-gain unit at a time.
  const Strata s = {{5, 2, 1}, {100, 0, 1}};
  auto r = allocate_for_budget(s, 12);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, (Sizes{5, 7}));
  EXPECT_EQ(r.value().cost, 12.0);
  EXPECT_TRUE(r.value().bounded);
  EXPECT_EQ(r.value().variance, 0.0);

  auto mid = allocate_for_budget(s, 6);
  ASSERT_TRUE(mid.ok());
  EXPECT_EQ(mid.value().n, (Sizes{4, 2}));
  EXPECT_TRUE(mid.value().bounded);
}

TEST(AllocateForBudget, EqualRatiosGoToTheLowestIndex) {
  // Three identical strata. The optimum 10/3 each rounds up to 4 (cost 12 >
  // 10): the reductions take units from strata 0 and then 1.
  const Strata same = {{20, 1, 1}, {20, 1, 1}, {20, 1, 1}};
  auto r = allocate_for_budget(same, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, (Sizes{3, 3, 4}));
  EXPECT_EQ(r.value().cost, 10.0);
  const Strata two = {{20, 1, 1}, {20, 1, 1}};
  auto s = allocate_for_budget(two, 9);  // 4.5 each -> 5, 5 -> reduce stratum 0
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().n, (Sizes{4, 5}));
}

TEST(AllocateForBudget, StaysWithinBudgetAndStratumSizes) {
  std::mt19937_64 gen(20261213);
  for (int rep = 0; rep < 300; ++rep) {
    const std::size_t count = 1 + static_cast<std::size_t>(rep % 12);
    const Strata s = random_strata(gen, count, rep % 3 == 0);
    double census = 0, minimum = 0;
    for (const auto& st : s) {
      census += static_cast<double>(st.size) * st.cost;
      minimum += 2 * st.cost;
    }
    std::uniform_real_distribution<double> share(0.0, 1.1);
    const double budget = minimum + share(gen) * (census - minimum);
    auto r = allocate_for_budget(s, budget);
    if (!r.ok()) {
      // Only the zero-spread case may fail here.
      EXPECT_EQ(r.error().message, "every stratum has zero standard deviation; nothing to allocate");
      continue;
    }
    const StratifiedAllocation& a = r.value();
    // The mathematics: within budget, at least two and at most N_h units.
    EXPECT_LE(a.cost, budget + 1e-9);
    double recount = 0;
    for (std::size_t h = 0; h < count; ++h) {
      EXPECT_GE(a.n[h], 2u);
      EXPECT_LE(a.n[h], s[h].size);
      recount += static_cast<double>(a.n[h]) * s[h].cost;
    }
    EXPECT_NEAR(a.cost, recount, 1e-6 * recount);
    // The fill phase leaves no unit below its stratum's size that fits.
    for (std::size_t h = 0; h < count; ++h) {
      if (a.n[h] < s[h].size) {
        EXPECT_GT(a.cost + s[h].cost, budget + 1e-9);
      }
    }
    EXPECT_EQ(a.variance, stratified_variance(s, a.n));
  }
}

// The whole budget mode written the plain way, greedy phases by copying.
StratifiedAllocation plain_budget(const Strata& s, double budget) {
  std::vector<double> x(s.size());
  std::vector<char> marked(s.size(), 0);
  for (bool changed = true; changed;) {
    changed = false;
    double q = 0, hh = 0;
    for (std::size_t h = 0; h < s.size(); ++h) {
      if (marked[h]) q += static_cast<double>(s[h].size) * s[h].cost;
    }
    for (std::size_t h = 0; h < s.size(); ++h) {
      if (!marked[h]) hh += std::sqrt(s[h].cost) * (static_cast<double>(s[h].size) * s[h].sd);
    }
    for (std::size_t h = 0; h < s.size(); ++h) {
      const double big = static_cast<double>(s[h].size);
      x[h] = marked[h] ? big
                       : (hh > 0 ? ((((budget - q) * big) * s[h].sd) / std::sqrt(s[h].cost)) / hh : 2.0);
      if (!marked[h] && x[h] >= big) marked[h] = 1, changed = true;
    }
  }
  StratifiedAllocation start = round_allocation(s, x);
  for (char m : marked) start.bounded = start.bounded || m;
  return plain_greedy(s, budget, start);
}

TEST(AllocateForBudget, PrefixSumsAgreeBitForBitWithPlainGreedy) {
  std::mt19937_64 gen(7);
  int compared = 0;
  for (int rep = 0; rep < 200; ++rep) {
    const std::size_t count = 2 + static_cast<std::size_t>(rep % 40);
    const Strata s = random_strata(gen, count, rep % 4 == 0);
    double census = 0, minimum = 0;
    for (const auto& st : s) {
      census += static_cast<double>(st.size) * st.cost;
      minimum += 2 * st.cost;
    }
    std::uniform_real_distribution<double> share(0.0, 0.6);
    const double budget = minimum + share(gen) * (census - minimum);
    auto r = allocate_for_budget(s, budget);
    if (!r.ok()) continue;
    const StratifiedAllocation plain = plain_budget(s, budget);
    EXPECT_EQ(plain.n, r.value().n);
    EXPECT_EQ(plain.variance, r.value().variance);
    EXPECT_EQ(plain.cost, r.value().cost);
    EXPECT_EQ(plain.bounded, r.value().bounded);
    ++compared;
  }
  EXPECT_GT(compared, 150);
}

TEST(AllocateForVariance, LargeTargetGivesTwoUnitsEach) {
  const Strata s = {{50, 4, 1.25}, {80, 1, 3.5}};
  auto r = allocate_for_variance(s, 1e12);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, (Sizes{2, 2}));
  EXPECT_TRUE(r.value().bounded);
  EXPECT_EQ(r.value().cost, 2 * 1.25 + 2 * 3.5);
}

TEST(AllocateForVariance, ZeroSpreadEverywhere) {
  auto r = allocate_for_variance(Strata{{50, 0, 1.25}, {80, 0, 3.5}}, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, (Sizes{2, 2}));
  EXPECT_EQ(r.value().variance, 0.0);
  EXPECT_TRUE(r.value().bounded);
}

TEST(AllocateForVariance, TinyTargetTakesEveryStratum) {
  const Strata s = {{50, 4, 1.25}, {80, 1, 3.5}, {7, 30, 2}};
  auto r = allocate_for_variance(s, 1e-9);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, (Sizes{50, 80, 7}));
  EXPECT_EQ(r.value().variance, 0.0);
  EXPECT_TRUE(r.value().bounded);
}

TEST(AllocateForVariance, ReachesTheTargetNearlyAtTheContinuousOptimum) {
  std::mt19937_64 gen(11);
  for (int rep = 0; rep < 200; ++rep) {
    const Strata s = random_strata(gen, 1 + static_cast<std::size_t>(rep % 15), false);
    const double v_two = stratified_variance(s, Sizes(s.size(), 2));
    std::uniform_real_distribution<double> frac(0.001, 0.9);
    const double target = v_two * frac(gen);
    auto r = allocate_for_variance(s, target);
    ASSERT_TRUE(r.ok());
    // Rounding up never loses precision: the target is met.
    EXPECT_LE(r.value().variance, target * (1 + 1e-9));
    for (std::size_t h = 0; h < s.size(); ++h) {
      EXPECT_GE(r.value().n[h], 2u);
      EXPECT_LE(r.value().n[h], s[h].size);
    }
  }
}

TEST(RoundAllocation, CeilingWithToleranceAndBounds) {
  const Strata s = {{10, 1, 1}, {10, 1, 1}, {10, 1, 1}, {10, 1, 1}, {10, 1, 1}};
  const StratifiedAllocation r = round_allocation(s, std::vector<double>{3.0000000001, 3.2, 1.5, 12, kNaN});
  EXPECT_EQ(r.n, (Sizes{3, 4, 2, 10, 2}));
  EXPECT_TRUE(r.bounded);
  EXPECT_EQ(r.cost, 21.0);
  EXPECT_FALSE(round_allocation(s, std::vector<double>{2, 3, 4, 10.000000001, 1.9999999995}).bounded);
}

}  // namespace
}  // namespace larkspur
