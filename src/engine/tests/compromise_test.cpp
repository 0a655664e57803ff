/*
 * Tests the multi-variable compromise allocation under its minimax, weighted and average criteria,
 * and compares its results with a plain version written out in this file. The tests cover the
 * validation messages and their order, census and minimum budgets, the one-variable case, weight
 * normalisation, and integer results that stay within bounds and budget. Plain holds one problem
 * in flat arrays. plain_compromise fills a Plain, solves each variable's own budget optimum to get
 * vstar, and picks a continuous allocation by criterion. It then rounds that allocation down, adds
 * whole units greedily and swaps units between strata while the objective improves.
 * random_instance draws strata whose budget lies between the cost of two units per stratum and the
 * cost of a census.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "allocation.hpp"
#include "compromise.hpp"

namespace larkspur {
namespace {

using Sizes = std::vector<std::uint64_t>;
using Vec = std::vector<double>;
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every engine call in these tests goes through this one forwarding helper.
Result<CompromiseAllocation> run(const Sizes& n, const Vec& c, const Vec& sd, double b, const Vec& w,
                                 CompromiseCriterion k) {
  return allocate_compromise(n, c, sd, b, w, k);
}

// Returns the engine's error message, or "<ok>" on success, so an expected message compares as a
// plain string.
std::string error_of(const Sizes& n, const Vec& c, const Vec& sd, double b, const Vec& w,
                     CompromiseCriterion k = CompromiseCriterion::weighted) {
  auto r = run(n, c, sd, b, w, k);
  return r.ok() ? std::string("<ok>") : r.error().message;
}

// The whole operation written plainly: every objective is recomputed from
// scratch, every bisection runs its 200 steps. The engine prunes and caches;
// its results must agree to the last bit.
struct Plain {
  // H counts strata and J counts variables.
  std::size_t H, J;
  // a is H x J row-major with a[h*J+j] = S^2 N^2, and e[j] sums S^2 N over strata, so sum_h a/x -
  // e is variable j's variance at sizes x. lo holds 2 for every stratum and up holds N.
  Vec a, e, vstar, w, c, lo, up;
  CompromiseCriterion crit;

  // Minimises sum coef_h / x_h at cost B within [lo, up]. Each x_h is sqrt(coef_h / (lambda c_h))
  // clamped to its bounds, and the multiplier lambda is found by bisection on its logarithm.
  Vec optimum(const Vec& coef, double B) const {
    auto at = [&](double lambda) {
      Vec x(H);
      for (std::size_t h = 0; h < H; ++h) {
        // A stratum with a non-positive coefficient gains nothing from extra units, so it stays at
        // its lower bound.
        if (coef[h] <= 0) {
          x[h] = lo[h];
          continue;
        }
        double v = std::sqrt(coef[h] / (lambda * c[h]));
        // Written as a negated comparison so a NaN square root also falls back to the lower bound.
        if (!(v >= lo[h])) v = lo[h];
        if (v > up[h]) v = up[h];
        x[h] = v;
      }
      return x;
    };
    auto cost = [&](const Vec& x) {
      double s = 0;
      for (std::size_t h = 0; h < H; ++h) s += x[h] * c[h];
      return s;
    };
    bool any = false;
    double low = kInf, high = 0;
    for (std::size_t h = 0; h < H; ++h) {
      if (!(coef[h] > 0)) continue;
      any = true;
      // At lambda l stratum h sits exactly at its upper bound, and at lambda g exactly at its
      // lower one. So low and high bracket every lambda at which some stratum lies strictly
      // between its bounds.
      const double l = coef[h] / ((c[h] * up[h]) * up[h]);
      const double g = coef[h] / ((c[h] * lo[h]) * lo[h]);
      if (l < low) low = l;
      if (g > high) high = g;
    }
    // When no coefficient is positive, every stratum takes its lower bound.
    if (!any) return lo;
    // At the smallest bracket lambda every stratum is at its upper bound, so a budget that covers
    // this cost buys all of it.
    if (B >= cost(at(low))) return at(low);
    double u = std::log(low), v = std::log(high);
    // Cost falls as lambda grows, so u stays on the over-budget side and v on the side within B.
    // After 200 halvings the result is read at v.
    for (int i = 0; i < 200; ++i) {
      const double mid = (u + v) * 0.5;
      if (cost(at(std::exp(mid))) > B) {
        u = mid;
      } else {
        v = mid;
      }
    }
    return at(std::exp(v));
  }

  // Each loss is a variable's variance at x divided by the variance at its own optimum, so 1 means
  // the variable does as well as it can alone.
  Vec losses(const Vec& x) const {
    Vec r(J);
    for (std::size_t j = 0; j < J; ++j) {
      double s = 0;
      for (std::size_t h = 0; h < H; ++h) s += a[h * J + j] / x[h];
      r[j] = (s - e[j]) / vstar[j];
    }
    return r;
  }

  double objective(const Vec& n) const {
    const Vec r = losses(n);
    // Minimax takes the largest loss plus 1e-6 times the mean loss as a tie-break. Because m
    // starts at 0, negative losses never raise the maximum.
    if (crit == CompromiseCriterion::minimax) {
      double m = 0, s = 0;
      for (double v : r) {
        if (v > m) m = v;
        s += v;
      }
      return m + (s * 1e-6) / static_cast<double>(J);
    }
    double s = 0;
    for (std::size_t j = 0; j < J; ++j) s += r[j] * w[j];
    return s;
  }
};

CompromiseAllocation plain_compromise(const Sizes& N, const Vec& c, const Vec& sd, double B, const Vec& weights,
                                      CompromiseCriterion crit) {
  Plain p;
  p.H = N.size();
  p.J = sd.size() / p.H;
  p.crit = crit;
  p.c = c;
  p.lo.assign(p.H, 2);
  for (auto v : N) p.up.push_back(static_cast<double>(v));
  p.a.resize(p.H * p.J);
  p.e.assign(p.J, 0);
  for (std::size_t h = 0; h < p.H; ++h) {
    for (std::size_t j = 0; j < p.J; ++j) {
      const double s = sd[h * p.J + j];
      // Worked example: S = 2 and N = 10 give a = 400 and add 40 to e[j].
      p.a[h * p.J + j] = (s * s) * (p.up[h] * p.up[h]);
      p.e[j] += (s * s) * p.up[h];
    }
  }
  // Weights are equal unless given; given weights are divided by their sum, so {3, 1} becomes
  // {0.75, 0.25}.
  p.w.assign(p.J, 1.0 / static_cast<double>(p.J));
  if (!weights.empty()) {
    double t = 0;
    for (double v : weights) t += v;
    for (std::size_t j = 0; j < p.J; ++j) p.w[j] = weights[j] / t;
  }
  // Greedy steps may overshoot the budget by at most a relative 1e-12.
  const double limit = B * 1.000000000001;
  CompromiseAllocation out;
  std::vector<Vec> own(p.J);
  p.vstar.assign(p.J, 0);
  // Each variable's own optimum uses only its own column of a, and vstar[j] is the variance it
  // reaches there.
  for (std::size_t j = 0; j < p.J; ++j) {
    Vec col(p.H);
    for (std::size_t h = 0; h < p.H; ++h) col[h] = p.a[h * p.J + j];
    own[j] = p.optimum(col, B);
    double s = 0;
    for (std::size_t h = 0; h < p.H; ++h) s += col[h] / own[j][h];
    p.vstar[j] = s - p.e[j];
  }
  Vec x(p.H, 0);
  // Weighted case: the weighted loss equals sum_h b_h / x_h minus a constant, so a single budget
  // optimum on b solves it.
  if (crit == CompromiseCriterion::weighted) {
    Vec b(p.H);
    for (std::size_t h = 0; h < p.H; ++h) {
      double t = 0;
      for (std::size_t j = 0; j < p.J; ++j) t += (p.a[h * p.J + j] * p.w[j]) / p.vstar[j];
      b[h] = t;
    }
    x = p.optimum(b, B);
    out.weights = p.w;
  } else if (crit == CompromiseCriterion::average) {
    for (std::size_t h = 0; h < p.H; ++h) {
      double t = 0;
      for (std::size_t j = 0; j < p.J; ++j) t += p.w[j] * own[j][h];
      x[h] = t;
    }
    out.weights = p.w;
  } else {
    Vec u(p.J, 1.0 / static_cast<double>(p.J)), bx, bu;
    double bm = 0, L = 0, gap = 0;
    bool have = false;
    for (int k = 0; k < 20000; ++k) {
      Vec b(p.H);
      for (std::size_t h = 0; h < p.H; ++h) {
        double t = 0;
        for (std::size_t j = 0; j < p.J; ++j) t += (p.a[h * p.J + j] * u[j]) / p.vstar[j];
        b[h] = t;
      }
      const Vec xx = p.optimum(b, B);
      const Vec r = p.losses(xx);
      double M = 0, A = 0;
      for (std::size_t j = 0; j < p.J; ++j) {
        if (r[j] > M) M = r[j];
        A += u[j] * r[j];
      }
      if (!have || M < bm) {
        have = true;
        bx = xx;
        bu = u;
        bm = M;
      }
      // xx minimises the u-weighted loss, so A cannot exceed the best reachable largest loss, and
      // L is a lower bound for it.
      if (A > L) L = A;
      gap = (bm - L) / bm;
      if (!(gap > 0)) gap = 0;
      if (gap <= 1e-10) break;
      // Worked step size: with k = 0 and M = 1.5, s = 0.5 and eta = 8. eta then shrinks with
      // sqrt(k/200 + 1).
      const double s = std::min(1.0, std::max(0.001, M - 1));
      const double eta = (4 / s) / std::sqrt(k / 200.0 + 1);
      double t = 0;
      for (std::size_t j = 0; j < p.J; ++j) {
        // Variables whose loss is near the current maximum keep the most weight. The 1e-300 floor
        // keeps every weight positive and also replaces NaN.
        double v = std::pow(r[j] / M, eta) * u[j];
        if (!(v >= 1e-300)) v = 1e-300;
        u[j] = v;
        t += v;
      }
      for (auto& v : u) v = v / t;
    }
    x = bx;
    out.weights = bu;
    // Weights below 1e-9 are reported as exactly zero.
    for (auto& v : out.weights) {
      if (v < 1e-9) v = 0;
    }
    out.gap = gap;
  }
  Vec n(p.H);
  double C = 0;
  for (std::size_t h = 0; h < p.H; ++h) {
    // The 1e-9 tolerance makes 4.9999999999 round to 5 rather than 4. The result is then clamped
    // to [2, N].
    double v = std::floor(x[h] + 1e-9);
    if (v < 2) v = 2;
    if (v > p.up[h]) v = p.up[h];
    n[h] = v;
    C += v * c[h];
  }
  // Adds one unit at a time to the stratum with the largest objective drop per unit cost, the
  // first stratum winning ties. This goes on until no stratum fits within its bound and the limit,
  // even when the best drop is not positive.
  for (;;) {
    const double O = p.objective(n);
    int best = -1;
    double bg = 0;
    for (std::size_t h = 0; h < p.H; ++h) {
      if (!(n[h] + 1 <= p.up[h] && C + c[h] <= limit)) continue;
      Vec t = n;
      t[h] += 1;
      const double g = (O - p.objective(t)) / c[h];
      if (best < 0 || g > bg) best = static_cast<int>(h), bg = g;
    }
    if (best < 0) break;
    n[best] += 1;
    C += c[best];
  }
  // Moves one unit from i, which keeps at least 2, to k. Only the best move per pass is taken, and
  // only if it lowers the objective by more than a relative 1e-12. There are at most 20 H^2
  // passes.
  for (double pass = 0; pass < 20.0 * p.H * p.H; ++pass) {
    const double O = p.objective(n);
    const double t = O * 1e-12;
    int bi = -1, bk = -1;
    double bd = 0;
    for (std::size_t i = 0; i < p.H; ++i) {
      if (!(n[i] - 1 >= 2)) continue;
      for (std::size_t k = 0; k < p.H; ++k) {
        if (k == i || !(n[k] + 1 <= p.up[k]) || !((C - c[i]) + c[k] <= limit)) continue;
        Vec tr = n;
        tr[i] -= 1;
        tr[k] += 1;
        const double d = O - p.objective(tr);
        if (d > t && (bi < 0 || d > bd)) bi = static_cast<int>(i), bk = static_cast<int>(k), bd = d;
      }
    }
    if (bi < 0) break;
    n[bi] -= 1;
    n[bk] += 1;
    C = C + (c[bk] - c[bi]);
  }
  for (double v : n) out.n.push_back(static_cast<std::uint64_t>(v));
  out.cost = C;
  out.optimum = p.vstar;
  const Vec r = p.losses(n);
  for (std::size_t j = 0; j < p.J; ++j) {
    double s = 0;
    for (std::size_t h = 0; h < p.H; ++h) s += p.a[h * p.J + j] / n[h];
    double v = s - p.e[j];
    // Negative attained variances, which come from rounding, are reported as zero.
    if (!(v >= 0)) v = 0;
    out.attained.push_back(v);
  }
  return out;
}

struct Instance {
  Sizes N;
  Vec c, sd;
  double budget;
};

// Draws sizes in 3..300, costs in [0.5, 10) and sds in [0.5, 40), with J sds per stratum row by
// row. share 0 gives a budget of exactly two units per stratum, and share 1 gives the census cost.
Instance random_instance(std::mt19937_64& g, std::size_t H, std::size_t J, double share) {
  std::uniform_int_distribution<int> size(3, 300);
  std::uniform_real_distribution<double> cost(0.5, 10), sd(0.5, 40);
  Instance in;
  double minimum = 0, census = 0;
  for (std::size_t h = 0; h < H; ++h) {
    in.N.push_back(static_cast<std::uint64_t>(size(g)));
    in.c.push_back(cost(g));
    minimum += 2 * in.c.back();
    census += static_cast<double>(in.N.back()) * in.c.back();
  }
  for (std::size_t i = 0; i < H * J; ++i) in.sd.push_back(sd(g));
  in.budget = minimum + share * (census - minimum);
  return in;
}

const CompromiseCriterion kAll[] = {CompromiseCriterion::minimax, CompromiseCriterion::weighted,
                                    CompromiseCriterion::average};

// Each call also breaks the checks that come later, so the message shows which check runs first.
TEST(Compromise, ValidationMessagesInOrder) {
  const std::string shape =
      "sizes and costs need one entry per stratum, sd one row per stratum and one column per variable";
  EXPECT_EQ(error_of({}, {}, {}, 10, {}), shape);
  EXPECT_EQ(error_of({10, 10}, {1}, {1, 1}, 10, {}), shape);
  EXPECT_EQ(error_of({10, 10}, {1, 1}, {}, 10, {}), shape);
  EXPECT_EQ(error_of({10, 10}, {1, 1}, {1, 1, 1}, 10, {}), shape);
  EXPECT_EQ(error_of({10, 1}, {0, 1}, {-1, 1}, -1, {-1}), "every stratum needs at least two units");
  EXPECT_EQ(error_of({10, 10}, {1, kNaN}, {-1, 1}, -1, {-1}), "costs must be positive");
  EXPECT_EQ(error_of({10, 10}, {1, 1}, {-1, 1}, -1, {-1}), "standard deviations must be finite and non-negative");
  EXPECT_EQ(error_of({10, 10}, {1, 1}, {1, kInf}, -1, {-1}), "standard deviations must be finite and non-negative");
  EXPECT_EQ(error_of({10, 10}, {1, 1}, {1, 1}, kNaN, {-1}), "the budget must be positive");
  EXPECT_EQ(error_of({10, 10}, {1, 1}, {1, 1}, 0, {-1}), "the budget must be positive");
  EXPECT_EQ(error_of({10, 10}, {1, 1}, {1, 1, 2, 2}, 10, {1}), "weights need one entry per variable");
  EXPECT_EQ(error_of({10, 10}, {1, 1}, {1, 1, 2, 2}, 10, {1, -1}), "weights must be finite and non-negative");
  EXPECT_EQ(error_of({10, 10}, {1, 1}, {1, 1, 2, 2}, 10, {1, kNaN}), "weights must be finite and non-negative");
  EXPECT_EQ(error_of({10, 10}, {1, 1}, {1, 1, 2, 2}, 1, {0, 0}), "at least one weight must be positive");
  // Two units per stratum cost 2 * (1 + 1.5) = 5, which is more than 4.5.
  EXPECT_EQ(error_of({10, 10}, {1, 1.5}, {1, 1, 2, 2}, 4.5, {}),
            "the budget 4.5 does not cover two units per stratum (cost 5)");
  // Column 1 of sd is {0, 0}, so that variable's own optimum variance is zero and its loss would
  // divide by zero.
  EXPECT_EQ(error_of({10, 10}, {1, 1}, {1, 0, 2, 0}, 10, {}),
            "variable 1 has no variance under its own optimum for this budget; its relative loss is undefined");
}

// A budget of 20 equals the census cost. When nothing is left to lose, every loss is reported as 1
// and even minimax reports the normalised given weights. individual holds both variables' own
// optima one after the other.
TEST(Compromise, BudgetOfACensusBuysTheCensus) {
  for (double budget : {20.0, 1000.0}) {
    for (auto k : {CompromiseCriterion::minimax, CompromiseCriterion::weighted, CompromiseCriterion::average}) {
      auto r = allocate_compromise(Sizes{10, 10}, Vec{1, 1}, Vec{1, 1, 2, 2}, budget, Vec{1, 3}, k);
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value().n, (Sizes{10, 10}));
      EXPECT_EQ(r.value().cost, 20.0);
      EXPECT_EQ(r.value().attained, (Vec{0, 0}));
      EXPECT_EQ(r.value().optimum, (Vec{0, 0}));
      EXPECT_EQ(r.value().loss, (Vec{1, 1}));
      EXPECT_EQ(r.value().weights, (Vec{0.25, 0.75}));
      EXPECT_EQ(r.value().individual, (Vec{10, 10, 10, 10}));
      EXPECT_TRUE(r.value().bounded);
    }
  }
  // Just below the census the variables still have variance to lose.
  EXPECT_TRUE(allocate_compromise(Sizes{10, 10}, Vec{1, 1}, Vec{1, 1, 2, 2}, 19, Vec{}, CompromiseCriterion::minimax)
                  .ok());
}

// Two units per stratum cost 2 * (1.5 + 2.5 + 3.5) = 15, which is exactly the budget.
TEST(Compromise, BudgetOfExactlyTwoUnitsPerStratum) {
  for (CompromiseCriterion k : kAll) {
    auto r = run({30, 40, 50}, {1.5, 2.5, 3.5}, {1, 2, 3, 4, 5, 6}, 15, {}, k);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().n, (Sizes{2, 2, 2}));
    EXPECT_EQ(r.value().cost, 15.0);
    EXPECT_TRUE(r.value().bounded);
  }
}

TEST(Compromise, OneVariableGivesItsOwnOptimumUnderEveryCriterion) {
  std::mt19937_64 g(17);
  for (int rep = 0; rep < 30; ++rep) {
    const Instance in = random_instance(g, 3 + static_cast<std::size_t>(rep % 10), 1, 0.1 + 0.02 * rep);
    std::vector<CompromiseAllocation> got;
    for (CompromiseCriterion k : kAll) {
      auto r = run(in.N, in.c, in.sd, in.budget, {}, k);
      ASSERT_TRUE(r.ok()) << r.error().message;
      got.push_back(r.value());
      for (double l : r.value().loss) EXPECT_NEAR(l, 1.0, 0.05);
    }
    // Minimax stops in its first step with weight 1 and no gap.
    EXPECT_EQ(got[0].gap, 0.0);
    EXPECT_EQ(got[0].weights, Vec{1.0});
    EXPECT_EQ(got[1].weights, Vec{1.0});
    EXPECT_EQ(got[0].n, got[1].n);
    EXPECT_EQ(got[1].n, got[2].n);
    // The continuous optimum of one variable is the cost-aware optimum of
    // Part of the budget mode: sizes proportional to N S / sqrt(c).
    double k = -1;
    for (std::size_t h = 0; h < in.N.size(); ++h) {
      const double x = got[0].individual[h];
      // Strata clamped at 2 or at N do not follow the proportional rule, so they are skipped.
      if (x <= 2 + 1e-9 || x >= static_cast<double>(in.N[h]) - 1e-9) continue;
      const double ratio = x / (static_cast<double>(in.N[h]) * in.sd[h] / std::sqrt(in.c[h]));
      if (k < 0) k = ratio;
      EXPECT_NEAR(ratio, k, 1e-9 * k);
    }
  }
}

TEST(Compromise, WeightsAreNormalised) {
  auto r = run({30, 40, 50}, {1.5, 2.5, 3.5}, {1, 2, 3, 4, 5, 6}, 100, {3, 1}, CompromiseCriterion::weighted);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().weights, (Vec{0.75, 0.25}));
  auto eq = run({30, 40, 50}, {1.5, 2.5, 3.5}, {1, 2, 3, 4, 5, 6}, 100, {}, CompromiseCriterion::average);
  ASSERT_TRUE(eq.ok());
  EXPECT_EQ(eq.value().weights, (Vec{0.5, 0.5}));
  // Minimax reports the weights of its best step, not the given ones.
  auto mm = run({30, 40, 50}, {1.5, 2.5, 3.5}, {1, 2, 3, 4, 5, 6}, 100, {3, 1}, CompromiseCriterion::minimax);
  ASSERT_TRUE(mm.ok());
  EXPECT_NEAR(mm.value().weights[0] + mm.value().weights[1], 1.0, 1e-9);
}

TEST(Compromise, ResultsMatchThePlainAlgorithmBitForBit) {
  std::mt19937_64 g(2026);
  for (int rep = 0; rep < 60; ++rep) {
    const std::size_t H = 2 + static_cast<std::size_t>(rep % 14);
    const std::size_t J = 1 + static_cast<std::size_t>(rep % 4);
    const Instance in = random_instance(g, H, J, 0.05 + 0.01 * (rep % 30));
    Vec w;
    // Every third repetition passes weights 1..J instead of equal ones.
    if (rep % 3 == 1) {
      for (std::size_t j = 0; j < J; ++j) w.push_back(1.0 + static_cast<double>(j));
    }
    for (CompromiseCriterion k : kAll) {
      auto r = run(in.N, in.c, in.sd, in.budget, w, k);
      // Instances the engine rejects, for example over a variable with zero variance, have no
      // plain result to compare.
      if (!r.ok()) continue;
      const CompromiseAllocation plain = plain_compromise(in.N, in.c, in.sd, in.budget, w, k);
      EXPECT_EQ(r.value().n, plain.n) << rep;
      EXPECT_EQ(r.value().cost, plain.cost);
      EXPECT_EQ(r.value().attained, plain.attained);
      EXPECT_EQ(r.value().optimum, plain.optimum);
      EXPECT_EQ(r.value().weights, plain.weights);
      EXPECT_EQ(r.value().gap, plain.gap);
    }
  }
}

TEST(Compromise, IntegerAllocationStaysWithinBudgetAndBounds) {
  std::mt19937_64 g(8);
  for (int rep = 0; rep < 60; ++rep) {
    const Instance in = random_instance(g, 2 + static_cast<std::size_t>(rep % 25), 1 + static_cast<std::size_t>(rep % 5), 0.2);
    for (CompromiseCriterion k : kAll) {
      auto r = run(in.N, in.c, in.sd, in.budget, {}, k);
      if (!r.ok()) continue;
      double cost = 0;
      for (std::size_t h = 0; h < in.N.size(); ++h) {
        EXPECT_GE(r.value().n[h], 2u);
        EXPECT_LE(r.value().n[h], in.N[h]);
        cost += static_cast<double>(r.value().n[h]) * in.c[h];
      }
      // Allows the same tiny relative overshoot as the greedy steps.
      EXPECT_LE(cost, in.budget * (1 + 1e-9));
      EXPECT_NEAR(r.value().cost, cost, 1e-9 * cost);
      // No variable does better than its own optimum, up to the rounding of
      // whole units being allowed a little slack above the budget.
      for (double l : r.value().loss) EXPECT_GE(l, 1.0 - 1e-6);
    }
  }
}

TEST(OptimumUnderBudget, SpendsTheBudgetInsideTheBounds) {
  const Vec a = {100, 400, 0, 900};
  const Vec c = {1, 2, 3, 4};
  const Vec lo = {2, 2, 2, 2};
  const Vec up = {50, 50, 50, 50};
  // Worked check: (x1 / x0)^2 = (a1 / c1) / (a0 / c0) = 200 / 100.
  const Vec x = optimum_under_budget(a, c, lo, up, 60);
  double cost = 0;
  for (std::size_t h = 0; h < 4; ++h) cost += x[h] * c[h];
  EXPECT_LE(cost, 60.0);
  EXPECT_NEAR(cost, 60.0, 1e-9);
  EXPECT_EQ(x[2], 2.0);  // no variance: stays at its lower bound
  // x_h proportional to sqrt(a_h / c_h) among the free strata
  EXPECT_NEAR(x[1] / x[0], std::sqrt(200.0 / 100.0), 1e-9);
  // A huge budget puts every stratum at its upper bound, except the zero-coefficient stratum,
  // which keeps its lower bound.
  const Vec all = optimum_under_budget(a, c, lo, up, 1e9);
  EXPECT_EQ(all, (Vec{50, 50, 2, 50}));
  EXPECT_EQ(optimum_under_budget(Vec{0, 0}, Vec{1, 1}, Vec{2, 2}, Vec{5, 5}, 100), (Vec{2, 2}));
}

}  // namespace
}  // namespace larkspur
