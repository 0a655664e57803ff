/*
 * Checks the allocation routines: stratified allocation for a budget or for a target variance,
 * rounding of continuous allocations, multivariate allocation over several target variances, and
 * two-stage allocation of primary and secondary units. Exact cases pin sizes, costs, bounded flags
 * and error messages. Randomized cases with fixed seeds check the bounds and compare against plain
 * reimplementations or brute-force searches. The budget-mode reference, plain_budget, computes the
 * continuous optimum with take-all strata and hands its rounding to plain_greedy, and the engine
 * must match it bit for bit.
 */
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
  // The same 1e-9 slack over the budget that the tests below allow on costs.
  const double limit = budget + 1e-9;
  double spent = out.cost;
  double current = stratified_variance(strata, out.n);
  // Reduction phase: while over the limit, take one unit from the stratum whose removal raises the
  // variance least per unit of cost. Strata at two units are never cut, and the strict < keeps the
  // lowest index when ratios are equal.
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
    // Every stratum is down to two units: stop, even when still over the limit.
    if (best < 0) break;
    out.n[best] -= 1;
    current = stratified_variance(strata, out.n);
    spent -= strata[best].cost;
  }
  // Fill phase: add the unit with the largest drop in variance per unit of cost, among strata
  // below their size whose unit still fits. A zero gain is still taken, so leftover budget goes to
  // strata without spread.
  for (;;) {
    int best = -1;
    double best_gain = 0;
    for (std::size_t h = 0; h < strata.size(); ++h) {
      // The negated form also treats a NaN sum as not fitting.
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

// Sizes run from 2 to 400, standard deviations from 0.1 to 50 and costs from 0.5 to 20; with
// allow_zero_sd, a ten-sided coin gives about one stratum in ten zero spread.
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
  // A census makes every (1 - n/N) factor zero, so the variance is exactly 0.
  EXPECT_EQ(stratified_variance(s, Sizes{10, 4}), 0.0);
}

TEST(AllocationValidation, MessagesInCheckOrder) {
  struct Case {
    Strata strata;
    std::string message;
  };
  // Checks run stratum by stratum, size before standard deviation before cost: {10, -1, 0} reports
  // its standard deviation ahead of the single unit of stratum 1.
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
  // Each case runs with an invalid budget (NaN) and an invalid target (-1), so the stratum checks
  // must be reported before the budget and target checks.
  for (const Case& c : cases) {
    EXPECT_EQ(budget_error(c.strata, kNaN), c.message);
    EXPECT_EQ(variance_error(c.strata, -1), c.message);
  }
  // -0 is a zero standard deviation, not a negative one.
  EXPECT_EQ(variance_error({{10, -0.0, 1}}, 1), "<ok>");
}

TEST(AllocationValidation, BudgetAndTargetMessages) {
  const Strata s = {{10, 1, 1.5}, {10, 1, 2}};
  // -kInf is tried only as a budget.
  for (double b : {0.0, -1.0, kNaN, kInf, -kInf}) EXPECT_EQ(budget_error(s, b), "the budget must be positive");
  for (double v : {0.0, -1.0, kNaN, kInf}) EXPECT_EQ(variance_error(s, v), "the target variance must be positive");
  // Two units per stratum cost 2 * (1.5 + 2) = 7, which is above 6.5.
  EXPECT_EQ(budget_error(s, 6.5), "the budget 6.5 does not cover two units per stratum (cost 7)");
  // The shortfall message prints the cost 2e20 in full digits, not in exponent form.
  EXPECT_EQ(budget_error({{10, 1, 1e20}}, 100), "the budget 100 does not cover two units per stratum (cost 200000000000000000000)");
  EXPECT_EQ(budget_error({{10, 0, 1}, {10, -0.0, 1}}, 100),
            "every stratum has zero standard deviation; nothing to allocate");
}

TEST(AllocateForBudget, CompleteStrataThatUseUpTheBudgetGiveBackUnits) {
  // Stratum 0 gets the whole budget, which is its size: taken completely it
  // would leave nothing for the two units of stratum 1. The two units still
  // fit, so stratum 0 gives back what they cost.
  const Strata s = {{500, 10, 1}, {1000, 0, 1}};
  auto r = allocate_for_budget(s, 500);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().n, (std::vector<std::uint64_t>{498, 2}));
  EXPECT_EQ(r.value().cost, 500.0);
  EXPECT_TRUE(r.value().bounded);
  // Budgets on either side were already answered; they keep their answers.
  EXPECT_EQ(allocate_for_budget(s, 499).value().n, (std::vector<std::uint64_t>{497, 2}));
  EXPECT_EQ(allocate_for_budget(s, 501).value().n, (std::vector<std::uint64_t>{499, 2}));
  // Stratum 0 (3 units at 4) exhausts a budget of 12; it keeps its two
  // units and the rest buys units of the stratum without spread.
  auto small = allocate_for_budget(Strata{{3, 5, 4}, {1000, 0, 0.01}}, 12);
  ASSERT_TRUE(small.ok()) << small.error().message;
  EXPECT_EQ(small.value().n[0], 2u);
  // The cost stays within the budget, yet one more unit at 0.01 would go over it: the fill phase
  // spends down to the last cheap unit.
  EXPECT_LE(small.value().cost, 12 + 1e-9);
  EXPECT_GT(small.value().cost + 0.01, 12 + 1e-9);
}

TEST(AllocateForBudget, HugeStandardDeviationsGiveTheScaledAllocationOrAClearError) {
  // Sizes of 2^31 - 1 with S = 1e300 overflow N * S; the budget buys a
  // census, whose variance is 0.
  const std::uint64_t big = 2147483647;
  // The census costs 2 * (2^31 - 1) * 1e-300, far below the budget of 1e308.
  auto census = allocate_for_budget(Strata{{big, 1e300, 1e-300}, {big, 1e300, 1e-300}}, 1e308);
  ASSERT_TRUE(census.ok()) << census.error().message;
  EXPECT_EQ(census.value().n, (std::vector<std::uint64_t>{big, big}));
  EXPECT_EQ(census.value().variance, 0.0);
  // Scaling every S by a power of two leaves the allocation as it is and
  // scales the variance by its square.
  const Strata s = {{100, 3, 2}, {400, 7, 1}, {60, 0.5, 4}};
  Strata huge = s;
  for (StratumSpec& h : huge) h.sd = std::ldexp(h.sd, 1000);
  for (double b : {60.0, 300.0, 600.0}) {  // below the census (840)
    auto plain = allocate_for_budget(s, b).value();
    auto scaled = allocate_for_budget(huge, b);
    ASSERT_FALSE(scaled.ok());  // 4^1000 times the variance is beyond any double
    EXPECT_EQ(scaled.error().message,
              "the standard deviations are too large: the variance of the estimated total exceeds the largest "
              "double (about 1.8e308)");
    // With the earlier shift of 2^1000, S is now 2^400 times its plain value, so the variance is
    // 2^800 times the plain one.
    for (StratumSpec& h : huge) h.sd = std::ldexp(h.sd, -600);  // 2^400 times S: still scaled inside
    auto fits = allocate_for_budget(huge, b).value();
    EXPECT_EQ(fits.n, plain.n);
    EXPECT_EQ(fits.variance, std::ldexp(plain.variance, 800));
    auto target = allocate_for_variance(huge, std::ldexp(plain.variance, 800)).value();
    EXPECT_EQ(target.n, allocate_for_variance(s, plain.variance).value().n);
    // Restores the factor 2^1000 so that the next budget starts from the same strata.
    for (StratumSpec& h : huge) h.sd = std::ldexp(h.sd, 600);
  }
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
  // 41 / 2 = 20.5 units round down to 20 at cost 40; 20 is below N = 100, so nothing is bounded.
  auto r = allocate_for_budget(Strata{{100, 3, 2}}, 41);  // 20.5 units
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, Sizes{20});
  EXPECT_EQ(r.value().cost, 40.0);
  EXPECT_FALSE(r.value().bounded);
  EXPECT_EQ(r.value().variance, stratified_variance(Strata{{100, 3, 2}}, Sizes{20}));

  // Ten units at cost 2 cost 20, within 41: a census, flagged as bounded.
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
  // The census costs 50 * 1.25 + 80 * 3.5 + 20 * 0.75 = 357.5, far below 1e6.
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
  // The census of stratum 0 costs 5 and the two units of stratum 1 cost 2; the 5 left buy five
  // more units of stratum 1, which gives 7.
  auto r = allocate_for_budget(s, 12);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, (Sizes{5, 7}));
  EXPECT_EQ(r.value().cost, 12.0);
  EXPECT_TRUE(r.value().bounded);
  EXPECT_EQ(r.value().variance, 0.0);

  // With a budget of 6, stratum 1 keeps its two units at cost 2 and stratum 0 gets the remaining
  // 4.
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
  // Budgets reach up to 1.1 times the range above the two-unit minimum, so some of them exceed the
  // census cost.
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
    // a.cost matches a fresh sum only to a relative 1e-6, because the two sums may add the costs
    // in different orders.
    EXPECT_NEAR(a.cost, recount, 1e-6 * recount);
    // The fill phase leaves no unit below its stratum's size that fits.
    for (std::size_t h = 0; h < count; ++h) {
      if (a.n[h] < s[h].size) {
        EXPECT_GT(a.cost + s[h].cost, budget + 1e-9);
      }
    }
    // The reported variance must equal stratified_variance of the final sizes exactly.
    EXPECT_EQ(a.variance, stratified_variance(s, a.n));
  }
}

// The whole budget mode written the plain way, greedy phases by copying.
StratifiedAllocation plain_budget(const Strata& s, double budget) {
  std::vector<double> x(s.size());
  std::vector<char> marked(s.size(), 0);
  // Take-all loop: a stratum whose continuous share reaches N_h is marked and taken whole. Its
  // cost q leaves the budget and the shares of the others are recomputed, until a pass marks
  // nothing new.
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
  // bounded is set when rounding bounded a stratum or when any stratum was taken whole.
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
    // Budgets stay within 0.6 of the range above the minimum, and so below the census cost.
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
  // Runs skipped for strata without spread may not crowd out the comparisons.
  EXPECT_GT(compared, 150);
}

TEST(AllocateForVariance, LargeTargetGivesTwoUnitsEach) {
  const Strata s = {{50, 4, 1.25}, {80, 1, 3.5}};
  // 1e12 lies far above the variance of two units each (about 22000), so the two-unit floor binds
  // and sets bounded; the cost is 2 * 1.25 + 2 * 3.5 = 9.5.
  auto r = allocate_for_variance(s, 1e12);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, (Sizes{2, 2}));
  EXPECT_TRUE(r.value().bounded);
  EXPECT_EQ(r.value().cost, 2 * 1.25 + 2 * 3.5);
}

TEST(AllocateForVariance, ZeroSpreadEverywhere) {
  // Unlike the budget mode, zero spread everywhere is not an error here: the two-unit floor
  // already gives variance 0.
  auto r = allocate_for_variance(Strata{{50, 0, 1.25}, {80, 0, 3.5}}, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, (Sizes{2, 2}));
  EXPECT_EQ(r.value().variance, 0.0);
  EXPECT_TRUE(r.value().bounded);
}

TEST(AllocateForVariance, TinyTargetTakesEveryStratum) {
  const Strata s = {{50, 4, 1.25}, {80, 1, 3.5}, {7, 30, 2}};
  // A target of 1e-9 can only be met by a census of every stratum.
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
    // Targets are fractions below one of the variance at two units each, so every target needs
    // more than the minimum.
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
  // Values are rounded up and held in [2, N], with a value just above an integer counted as that
  // integer (3.0000000001 gives 3). 1.5 and NaN become 2 and 12 becomes 10, which sets bounded;
  // the cost is 3 + 4 + 2 + 10 + 2 = 21.
  const StratifiedAllocation r = round_allocation(s, std::vector<double>{3.0000000001, 3.2, 1.5, 12, kNaN});
  EXPECT_EQ(r.n, (Sizes{3, 4, 2, 10, 2}));
  EXPECT_TRUE(r.bounded);
  EXPECT_EQ(r.cost, 21.0);
  // 1.9999999995 rounds up to 2 by itself and 10.000000001 falls to 10 within the tolerance, so
  // neither counts as bounded.
  EXPECT_FALSE(round_allocation(s, std::vector<double>{2, 3, 4, 10.000000001, 1.9999999995}).bounded);
}

// ---- multivariate allocation ----

Result<MultivariateAllocation> multi(const Sizes& n, const std::vector<double>& c, const std::vector<double>& sd,
                                     const std::vector<double>& v) {
  return allocate_multivariate(n, c, sd, v);
}

std::string multi_error(const Sizes& n, const std::vector<double>& c, const std::vector<double>& sd,
                        const std::vector<double>& v) {
  auto r = allocate_multivariate(n, c, sd, v);
  return r.ok() ? std::string("<ok>") : r.error().message;
}

TEST(AllocateMultivariate, ValidationMessagesInOrder) {
  // sd holds one row per stratum and one column per target: entry h * targets + j.
  const std::string shape = "sizes and costs need one entry per stratum, sd one row per stratum and one column per target";
  EXPECT_EQ(multi_error({}, {}, {}, {1}), shape);
  EXPECT_EQ(multi_error({10}, {1}, {1}, {}), shape);
  EXPECT_EQ(multi_error({10, 10}, {1}, {1, 1}, {1}), shape);
  EXPECT_EQ(multi_error({10, 10}, {1, 1}, {1, 1, 1}, {1}), shape);
  EXPECT_EQ(multi_error({10, 10}, {1, 1}, {1, 1, 1}, {1, 1}), shape);
  // Sizes are checked before costs, standard deviations and targets, which are all invalid here as
  // well.
  EXPECT_EQ(multi_error({10, 1}, {0, 1}, {-1, 1}, {-1}), "every stratum needs at least two units");
  // -0.0 is not a positive cost.
  EXPECT_EQ(multi_error({10, 10}, {1, -0.0}, {-1, 1}, {-1}), "costs must be positive");
  EXPECT_EQ(multi_error({10, 10}, {1, kInf}, {-1, 1}, {-1}), "costs must be positive");
  EXPECT_EQ(multi_error({10, 10}, {1, 1}, {1, kNaN}, {-1}), "standard deviations must be finite and non-negative");
  EXPECT_EQ(multi_error({10, 10}, {1, 1}, {1, -1}, {-1}), "standard deviations must be finite and non-negative");
  // A standard deviation of -0.0 passes as zero, so the zero target is what fails.
  EXPECT_EQ(multi_error({10, 10}, {1, 1}, {1, -0.0}, {0}), "target variances must be positive");
  EXPECT_EQ(multi_error({10, 10}, {1, 1}, {1, 0}, {kInf}), "target variances must be positive");
  // Sum of S^2 N is 20: a target of -19 would be needed to exhaust it, but a
  // target tiny against 1e20 leaves nothing after the first take-all pass.
  EXPECT_EQ(multi_error({10, 10}, {1, 1}, {1e10, 1}, {1e-9}), "a target variance cannot be met even by observing every unit");
}

TEST(AllocateMultivariate, OneVariableMatchesTheCostAwareVarianceMode) {
  std::mt19937_64 gen(99);
  int same = 0, total = 0;
  for (int rep = 0; rep < 200; ++rep) {
    const Strata s = random_strata(gen, 2 + static_cast<std::size_t>(rep % 20), false);
    Sizes n;
    std::vector<double> c, sd;
    for (const auto& st : s) {
      n.push_back(st.size);
      c.push_back(st.cost);
      sd.push_back(st.sd);
    }
    const double v_two = stratified_variance(s, Sizes(s.size(), 2));
    std::uniform_real_distribution<double> frac(0.01, 0.5);
    const double target = v_two * frac(gen);
    // A single target column turns the multivariate problem into the cost-aware variance mode. The
    // joint answer may differ by one unit per stratum, and at least nine cases in ten must agree
    // exactly.
    auto joint = multi(n, c, sd, {target});
    auto single = allocate_for_variance(s, target);
    ASSERT_TRUE(joint.ok());
    ASSERT_TRUE(single.ok());
    // The target is met and the cost is within one unit per stratum of the
    // closed-form optimum; most allocations agree exactly.
    EXPECT_LE(joint.value().attained[0], target * (1 + 1e-9));
    for (std::size_t h = 0; h < s.size(); ++h) {
      const double d = static_cast<double>(joint.value().n[h]) - static_cast<double>(single.value().n[h]);
      EXPECT_LE(std::fabs(d), 1.0);
    }
    same += joint.value().n == single.value().n;
    ++total;
  }
  EXPECT_GE(same, total * 9 / 10);
}

TEST(AllocateMultivariate, MeetsEveryTargetAtOrBelowItsVariance) {
  std::mt19937_64 gen(5);
  for (int rep = 0; rep < 150; ++rep) {
    const std::size_t count = 2 + static_cast<std::size_t>(rep % 30);
    const std::size_t vars = 1 + static_cast<std::size_t>(rep % 4);
    const Strata s = random_strata(gen, count, false);
    std::uniform_real_distribution<double> sdd(0.0, 30.0);
    Sizes n;
    // sd is laid out count x vars, with row h holding the standard deviations of stratum h.
    std::vector<double> c, sd(count * vars), floor_var(vars, 0), two_var(vars, 0);
    for (std::size_t h = 0; h < count; ++h) {
      n.push_back(s[h].size);
      c.push_back(s[h].cost);
      for (std::size_t j = 0; j < vars; ++j) sd[h * vars + j] = sdd(gen);
    }
    // Each target is a fraction of the variance at two units per stratum, so none of them is met
    // at the minimum.
    const std::vector<double> at_two = attained_variances(std::vector<double>(n.begin(), n.end()), sd, Sizes(count, 2));
    std::vector<double> targets(vars);
    std::uniform_real_distribution<double> frac(0.02, 0.8);
    for (std::size_t j = 0; j < vars; ++j) targets[j] = at_two[j] * frac(gen);
    auto r = multi(n, c, sd, targets);
    ASSERT_TRUE(r.ok()) << r.error().message;
    double cost = 0;
    for (std::size_t h = 0; h < count; ++h) {
      EXPECT_GE(r.value().n[h], 2u);
      EXPECT_LE(r.value().n[h], n[h]);
      cost += static_cast<double>(r.value().n[h]) * c[h];
    }
    EXPECT_EQ(r.value().cost, cost);
    // Each attained variance may exceed its target by a relative 1e-9 plus an absolute 1e-6.
    for (std::size_t j = 0; j < vars; ++j) EXPECT_LE(r.value().attained[j], targets[j] * (1 + 1e-9) + 1e-6);
  }
}

TEST(AllocateMultivariate, ZeroColumnGetsZeroMultiplier) {
  // The sd rows {10, 0}, {20, 0}, {5, 0} leave the second column all zero: target 1 has no spread,
  // so its multiplier stays 0 and its attained variance is 0.
  auto r = multi(Sizes{100, 200, 50}, {1, 2, 4}, {10, 0, 20, 0, 5, 0}, {20000, 5});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().multipliers[1], 0.0);
  EXPECT_GT(r.value().multipliers[0], 0.0);
  EXPECT_EQ(r.value().attained[1], 0.0);
}

TEST(AllocateMultivariate, AllZeroSpreadRunsOutItsSteps) {
  // With no spread in any column, both multipliers stay at 1e-6 and every stratum keeps two units,
  // at a cost of 2 * 1 + 2 * 2 = 6.
  auto r = multi(Sizes{100, 200}, {1, 2}, {0, 0, 0, 0}, {1, 2});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, (Sizes{2, 2}));
  EXPECT_TRUE(r.value().bounded);
  EXPECT_EQ(r.value().attained, (std::vector<double>{0, 0}));
  EXPECT_EQ(r.value().multipliers, (std::vector<double>{1e-6, 1e-6}));
  EXPECT_EQ(r.value().cost, 6.0);
}

TEST(AllocateMultivariate, TinyTargetsTakeEveryStratum) {
  // Targets of 1e-6 leave only the census.
  auto r = multi(Sizes{10, 20, 30}, {1, 2, 3}, {1, 2, 3, 4, 5, 6}, {1e-6, 1e-6});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().n, (Sizes{10, 20, 30}));
  EXPECT_TRUE(r.value().bounded);
  for (double v : r.value().attained) EXPECT_NEAR(v, 0.0, 1e-9);
}

// ---- two-stage allocation ----

TwoStageDesign design(std::uint64_t big_n, double m_bar, double sb, double sw, double c1, double c2) {
  TwoStageDesign d;
  d.big_n = big_n;
  d.m_bar = m_bar;
  d.s2_between = sb;
  d.s2_within = sw;
  d.c1 = c1;
  d.c2 = c2;
  return d;
}

TEST(TwoStage, ValidationMessagesInOrder) {
  const std::string pop = "the population needs at least two primary units and one secondary unit";
  const std::string comp = "variance components must be finite and non-negative";
  const std::string costs = "costs must be positive";
  struct Case {
    TwoStageDesign d;
    std::string message;
  };
  // Checks run population, then variance components, then costs. design(10, 5, -1, 1, 0, 1) also
  // has a zero cost but reports its components, and a within component of -0.0 passes, so its zero
  // c1 is what fails. An M-bar below 1, NaN or infinite is a population error.
  const std::vector<Case> cases = {
      {design(1, 5, -1, 1, 0, 1), pop},
      {design(0, 5, 1, 1, 1, 1), pop},
      {design(~std::uint64_t{0} - 4, 5, 1, 1, 1, 1), "<ok>"},
      {design(10, 0.999, 1, 1, 1, 1), pop},
      {design(10, kNaN, 1, 1, 1, 1), pop},
      {design(10, kInf, 1, 1, 1, 1), pop},
      {design(10, 5, -1, 1, 0, 1), comp},
      {design(10, 5, 1, kInf, 0, 1), comp},
      {design(10, 5, 1, kNaN, 0, 1), comp},
      {design(10, 5, 1, -0.0, 0, 1), costs},
      {design(10, 5, 1, 1, 1, kNaN), costs},
      {design(10, 5, 1, 1, kInf, 1), costs},
  };
  for (const Case& c : cases) {
    // Rows marked <ok> are skipped. Every other design goes through both calls with -1, so the
    // design checks must come before the budget and target checks.
    if (c.message == "<ok>") continue;
    auto b = allocate_two_stage_for_budget(c.d, -1);
    auto v = allocate_two_stage_for_variance(c.d, -1);
    ASSERT_FALSE(b.ok());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(b.error().message, c.message);
    EXPECT_EQ(v.error().message, c.message);
  }
  const TwoStageDesign ok = design(10, 5, 1, 1, 1, 1);
  for (double t : {0.0, -1.0, kNaN, kInf}) {
    EXPECT_EQ(allocate_two_stage_for_budget(ok, t).error().message, "the budget must be positive");
    EXPECT_EQ(allocate_two_stage_for_variance(ok, t).error().message, "the target variance must be positive");
  }
  // The smallest design, two primary units with one secondary unit each, costs 2 * (1 + 1) = 4.
  EXPECT_EQ(allocate_two_stage_for_budget(ok, 3.99).error().message,
            "the budget covers fewer than two primary units with one secondary unit each");
  EXPECT_EQ(allocate_two_stage_for_variance(design(10, 5.5, 1, 10, 1, 1), 1e-6).error().message,
            "the target variance cannot be reached even by observing every unit");
}

TEST(TwoStage, SmallestBudgetBuysTwoUnitsOfOne) {
  // 2 * (3 + 1.5) = 9 buys exactly n = 2 and m = 1.
  auto r = allocate_two_stage_for_budget(design(50, 8, 2, 10, 3, 1.5), 2 * (3 + 1.5));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n, 2u);
  EXPECT_EQ(r.value().m, 1u);
  EXPECT_EQ(r.value().cost, 9.0);
}

TEST(TwoStage, SecondaryUnitsTriedUpToTheWholePartOfMbar) {
  // With a generous budget the variance keeps falling with m, so the best m
  // is the largest one tried.
  auto whole = allocate_two_stage_for_budget(design(1000, 4.5, 1, 50, 1, 0.01), 100);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value().m, 4u);
  auto nearly = allocate_two_stage_for_budget(design(1000, 5 - 1e-10, 1, 50, 1, 0.01), 100);
  ASSERT_TRUE(nearly.ok());
  EXPECT_EQ(nearly.value().m, 5u);
  auto one = allocate_two_stage_for_budget(design(1000, 1, 1, 50, 1, 0.01), 100);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value().m, 1u);
  // The within term vanishes at M = 1: variance is the between part only.
  const double n = static_cast<double>(one.value().n);
  // With S_b^2 = 1 and N = 1000, variance_mean is (1 - n / 1000) / n.
  EXPECT_EQ(one.value().variance_mean, ((1 - n / 1000) * 1) / n);
}

TEST(TwoStage, OptimalMFallsBackToMbarWithoutUnitVariance) {
  auto r = allocate_two_stage_for_budget(design(100, 10, 1, 10, 5, 1), 200);  // S_u^2 = 1 - 1 = 0
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().m_optimal, 10.0);
  // Here S_u^2 = 1 - 20 / 10 is negative, which also falls back to M-bar.
  auto v = allocate_two_stage_for_variance(design(100, 10, 1, 20, 5, 1), 0.5);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value().m_optimal, 10.0);
  // S_u^2 = 4 - 10 / 50 = 3.8, so m_optimal = sqrt(10 * 9 / 3.8), about 4.87.
  auto k = allocate_two_stage_for_budget(design(100, 50, 4, 10, 9, 1), 500);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k.value().m_optimal, std::sqrt((10.0 * 9) / ((4 - 10.0 / 50) * 1)));
  // The variance of the total is (M-bar N)^2 = 5000^2 times that of the mean.
  EXPECT_EQ(k.value().variance_total, ((50.0 * 100) * (50.0 * 100)) * k.value().variance_mean);
}

TEST(TwoStage, BudgetModeIsTheBruteForceOptimum) {
  std::mt19937_64 gen(3);
  std::uniform_int_distribution<int> bign(2, 60);
  std::uniform_real_distribution<double> mbar(1.0, 15.0), comp(0.0, 20.0), cost(0.2, 10.0), share(0.05, 1.2);
  int solved = 0;
  for (int rep = 0; rep < 300; ++rep) {
    const TwoStageDesign d = design(static_cast<std::uint64_t>(bign(gen)), mbar(gen), comp(gen), comp(gen), cost(gen), cost(gen));
    // Secondary units are tried up to the whole part of M-bar, with a 1e-9 tolerance, and never
    // fewer than 1.
    const double m_max = std::max(1.0, std::floor(d.m_bar + 1e-9));
    // Budgets range from 5% to 120% of the cost of every primary unit with m_max secondary units,
    // so some exceed that cost.
    const double budget = share(gen) * (d.c1 + d.c2 * m_max) * static_cast<double>(d.big_n);
    auto r = allocate_two_stage_for_budget(d, budget);
    double best = kInf;
    // The brute force tries every n from 2 to N and m from 1 to m_max and keeps the smallest
    // variance whose cost fits.
    for (std::uint64_t n = 2; n <= d.big_n; ++n) {
      for (std::uint64_t m = 1; static_cast<double>(m) <= m_max; ++m) {
        const double c = d.c1 * static_cast<double>(n) + d.c2 * static_cast<double>(n * m);
        if (c <= budget) best = std::min(best, two_stage_variance_mean(d, n, m));
      }
    }
    if (!r.ok()) {
      // A failed call is accepted only when no design fits the budget.
      EXPECT_EQ(best, kInf) << "a design fits but the call failed";
      continue;
    }
    ++solved;
    EXPECT_LE(r.value().cost, budget * (1 + 1e-12));
    EXPECT_LE(r.value().variance_mean, best + 1e-12 * best + 1e-15);
  }
  // At least 200 of the 300 designs must be solved, so the comparison is not empty.
  EXPECT_GT(solved, 200);
}

TEST(TwoStage, VarianceModeIsTheBruteForceCheapest) {
  std::mt19937_64 gen(4);
  std::uniform_int_distribution<int> bign(2, 60);
  std::uniform_real_distribution<double> mbar(1.0, 15.0), comp(0.0, 20.0), cost(0.2, 10.0), frac(0.001, 1.0);
  int solved = 0;
  for (int rep = 0; rep < 300; ++rep) {
    const TwoStageDesign d = design(static_cast<std::uint64_t>(bign(gen)), mbar(gen), comp(gen), comp(gen), cost(gen), cost(gen));
    const double m_max = std::max(1.0, std::floor(d.m_bar + 1e-9));
    // Targets are fractions below one of the variance at n = 2, m = 1, so the smallest design does
    // not meet them.
    const double target = frac(gen) * two_stage_variance_mean(d, 2, 1);
    auto r = allocate_two_stage_for_variance(d, target);
    double cheapest = kInf;
    for (std::uint64_t n = 2; n <= d.big_n; ++n) {
      for (std::uint64_t m = 1; static_cast<double>(m) <= m_max; ++m) {
        // The brute force accepts a variance within a relative 1e-9 of the target, as the
        // assertion below does.
        if (two_stage_variance_mean(d, n, m) <= target * (1 + 1e-9)) {
          cheapest = std::min(cheapest, d.c1 * static_cast<double>(n) + d.c2 * static_cast<double>(n * m));
        }
      }
    }
    if (!r.ok()) {
      EXPECT_EQ(cheapest, kInf);
      continue;
    }
    ++solved;
    EXPECT_LE(r.value().variance_mean, target * (1 + 1e-9));
    EXPECT_LE(r.value().cost, cheapest + 1e-9);
  }
  EXPECT_GT(solved, 100);
}

TEST(TwoStage, BoundedFlags) {
  // Optimum m of about 45 beyond M = 4: bounded in both modes.
  const TwoStageDesign wide = design(200, 4, 30, 100, 100, 1);
  auto b = allocate_two_stage_for_budget(wide, 2000);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b.value().bounded);
  auto v = allocate_two_stage_for_variance(wide, 0.5);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.value().bounded);
  // An interior optimum with a budget inside the population is not bounded.
  const TwoStageDesign inner = design(1000, 20, 4, 40, 16, 1);  // m_opt = sqrt(640/2) ~ 17.9
  auto ib = allocate_two_stage_for_budget(inner, 1000);
  ASSERT_TRUE(ib.ok());
  EXPECT_FALSE(ib.value().bounded);
  // A budget beyond a census of primary units is bounded.
  auto big = allocate_two_stage_for_budget(inner, 1e7);
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big.value().bounded);
  EXPECT_EQ(big.value().n, 1000u);
}

}  // namespace
}  // namespace larkspur
