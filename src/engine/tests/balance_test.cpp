#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "balance.hpp"
#include "rng.hpp"

namespace larkspur {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using Vec = std::vector<double>;
using Flags = std::vector<bool>;

Result<Flags> cube(const Vec& x, std::uint64_t p, const Vec& pi, std::uint64_t seed) {
  return cube_sample(x, p, pi, seed);
}
Result<double> balance(const Vec& coords, std::uint64_t d, const Vec& pi, const Flags& s) {
  return spatial_balance(coords, d, pi, s);
}
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message;
}

// ---- Cube method ----

// The cube method written out step by step as defined, without any of the
// engine's shortcuts: a queue rebuilt from all positions every pass, the
// matrix divided afresh at every step, a deque for the queue. It draws from
// its own generator, so equal samples also mean equal draw order.
Flags cube_reference(const Vec& x, std::size_t p, const Vec& pi, std::uint64_t seed) {
  const std::size_t n = pi.size();
  EngineRng rng = EngineRng::from_seed(seed);
  std::vector<std::size_t> perm(n);
  for (std::size_t t = 0; t < n; ++t) perm[t] = t;
  if (n >= 2) rng.shuffle(perm);
  std::vector<Vec> xs(n);
  Vec pi0(n), pw(n);
  for (std::size_t t = 0; t < n; ++t) {
    xs[t] = Vec(x.begin() + perm[t] * p, x.begin() + (perm[t] + 1) * p);
    pi0[t] = pw[t] = pi[perm[t]];
  }
  auto open = [&](std::size_t t) { return 1e-9 < pw[t] && pw[t] < 0.999999999; };
  std::size_t q = p;
  for (;;) {
    std::deque<std::size_t> queue;
    for (std::size_t t = 0; t < n; ++t) {
      if (open(t)) queue.push_back(t);
    }
    std::vector<std::size_t> batch;
    for (;;) {
      while (batch.size() < q + 1 && !queue.empty()) {
        batch.push_back(queue.front());
        queue.pop_front();
      }
      if (batch.empty()) break;
      const std::size_t m = batch.size();
      std::vector<Vec> a(q, Vec(m));
      for (std::size_t j = 0; j < q; ++j) {
        for (std::size_t c = 0; c < m; ++c) a[j][c] = xs[batch[c]][j] / pi0[batch[c]];
      }
      std::vector<std::size_t> pivot_of_row;
      std::vector<bool> pivoted(m, false);
      std::size_t r = 0;
      for (std::size_t c = 0; c < m; ++c) {
        if (r >= q) break;
        std::size_t i_best = r;
        for (std::size_t i = r + 1; i < q; ++i) {
          if (std::fabs(a[i][c]) > std::fabs(a[i_best][c])) i_best = i;
        }
        if (std::fabs(a[i_best][c]) <= 1e-12) continue;
        std::swap(a[i_best], a[r]);
        const double piv = a[r][c];
        for (double& e : a[r]) e = e / piv;
        for (std::size_t k = 0; k < q; ++k) {
          if (k == r || a[k][c] == 0) continue;
          const double f = a[k][c];
          for (std::size_t col = 0; col < m; ++col) a[k][col] = a[k][col] - f * a[r][col];
        }
        pivot_of_row.push_back(c);
        pivoted[c] = true;
        ++r;
      }
      std::size_t f = 0;
      while (f < m && pivoted[f]) ++f;
      if (f == m) break;
      Vec u(m, 0.0);
      u[f] = 1;
      for (std::size_t row = 0; row < pivot_of_row.size(); ++row) u[pivot_of_row[row]] = -a[row][f];
      double l1 = kInf, l2 = kInf;
      for (std::size_t c = 0; c < m; ++c) {
        const double w = pw[batch[c]];
        if (u[c] > 1e-15) {
          l1 = std::min(l1, (1 - w) / u[c]);
          l2 = std::min(l2, w / u[c]);
        } else if (u[c] < -1e-15) {
          l1 = std::min(l1, w / std::fabs(u[c]));
          l2 = std::min(l2, (1 - w) / std::fabs(u[c]));
        }
      }
      if (!std::isfinite(l1) || !std::isfinite(l2)) break;
      const double v = rng.next_f64();
      const double step = (l2 / (l1 + l2) > v) ? l1 : -l2;
      std::vector<std::size_t> still;
      for (std::size_t c = 0; c < m; ++c) {
        double& w = pw[batch[c]];
        w = u[c] * step + w;
        if (w < 1e-9) w = 0;
        if (w > 0.999999999) w = 1;
        if (open(batch[c])) still.push_back(batch[c]);
      }
      batch = still;
      if (queue.empty() && batch.size() <= q) break;
    }
    bool any_open = false;
    for (std::size_t t = 0; t < n; ++t) any_open = any_open || open(t);
    if (!any_open || q == 0) break;
    --q;
  }
  for (std::size_t t = 0; t < n; ++t) {
    if (open(t)) pw[t] = rng.next_f64() < pw[t] ? 1 : 0;
  }
  Flags out(n);
  for (std::size_t t = 0; t < n; ++t) out[perm[t]] = pw[t] >= 0.5;
  return out;
}

// Population of n units: probabilities with an integer sum (or not), and the
// balancing matrix (pi, two uniform coordinates, then `extra` more columns).
struct Population {
  Vec pi;
  Vec x;
  std::size_t p;
};

Population make_population(std::size_t n, std::size_t extra, std::uint64_t seed, bool equal_pi) {
  EngineRng rng = EngineRng::from_seed(seed);
  Population pop;
  pop.p = 3 + extra;
  pop.pi.resize(n);
  for (std::size_t i = 0; i < n; ++i) pop.pi[i] = equal_pi ? 0.1 : 0.02 + 0.9 * rng.next_f64();
  for (std::size_t i = 0; i < n; ++i) {
    pop.x.push_back(pop.pi[i]);
    pop.x.push_back(rng.next_f64());
    pop.x.push_back(rng.next_f64());
    for (std::size_t e = 0; e < extra; ++e) pop.x.push_back(rng.next_f64() * 10 - 5);
  }
  return pop;
}

TEST(CubeSample, MatchesTheStepByStepDefinition) {
  int compared = 0;
  for (std::size_t n : {1, 2, 3, 7, 40, 300}) {
    for (std::size_t extra : {0, 2}) {
      for (bool equal_pi : {true, false}) {
        Population pop = make_population(n, extra, 1000 + n + extra, equal_pi);
        // Some certain and impossible units, and some decided already.
        if (n >= 7) pop.pi[3] = 1, pop.pi[5] = 0, pop.pi[6] = 1e-10;
        for (std::uint64_t seed = 0; seed < 8; ++seed) {
          auto got = cube(pop.x, pop.p, pop.pi, seed);
          ASSERT_TRUE(got.ok());
          ASSERT_EQ(got.value(), cube_reference(pop.x, pop.p, pop.pi, seed)) << "n " << n << " seed " << seed;
          ++compared;
        }
      }
    }
  }
  // Balancing on the probabilities alone, on a constant column, and on
  // matrices whose batches are rank deficient: a zero column and a repeated
  // column leave free directions in batches smaller than q + 1.
  const Vec pi = {0.2, 0.5, 0.7, 0.6, 0.3, 0.7};
  const Vec ones(6, 1.0);
  Vec with_zero, repeated;
  for (double v : pi) with_zero.insert(with_zero.end(), {v, 0.0, 1.0});
  for (double v : pi) repeated.insert(repeated.end(), {v, v, 2 * v});
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    ASSERT_EQ(cube(pi, 1, pi, seed).value(), cube_reference(pi, 1, pi, seed));
    ASSERT_EQ(cube(ones, 1, pi, seed).value(), cube_reference(ones, 1, pi, seed));
    ASSERT_EQ(cube(with_zero, 3, pi, seed).value(), cube_reference(with_zero, 3, pi, seed)) << "seed " << seed;
    ASSERT_EQ(cube(repeated, 3, pi, seed).value(), cube_reference(repeated, 3, pi, seed)) << "seed " << seed;
    compared += 4;
  }
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    Population pop = make_population(200, 2, 77, false);
    for (std::size_t i = 0; i < 200; ++i) pop.x[5 * i + 3] = 0, pop.x[5 * i + 4] = pop.x[5 * i + 1];
    ASSERT_EQ(cube(pop.x, pop.p, pop.pi, seed).value(), cube_reference(pop.x, pop.p, pop.pi, seed)) << "seed " << seed;
    ++compared;
  }
  // Balancing values so large that x / pi would overflow: such a column is
  // balanced as the same column divided by the power of two that brings its
  // largest magnitude below 1, exactly as the definition does on that copy.
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    Population pop = make_population(60, 0, 91, false);
    for (std::size_t i = 0; i < 60; i += 7) pop.x[3 * i + 1] = (i % 2 ? -1 : 1) * 1.5e307;
    for (std::size_t i = 3; i < 60; i += 11) pop.x[3 * i + 2] = 1e306;
    Vec scaled = pop.x;
    for (std::size_t i = 0; i < 60; ++i) {
      scaled[3 * i + 1] = std::ldexp(scaled[3 * i + 1], -1021);  // 1.5e307 < 2^1021
      scaled[3 * i + 2] = std::ldexp(scaled[3 * i + 2], -1017);  // 1e306 < 2^1017
    }
    ASSERT_EQ(cube(pop.x, pop.p, pop.pi, seed).value(), cube_reference(scaled, pop.p, pop.pi, seed)) << "seed " << seed;
    ++compared;
  }
  EXPECT_EQ(compared, 6 * 2 * 2 * 8 + 100);
}

TEST(CubeSample, ValidationInOrder) {
  EXPECT_EQ(error_of(cube({0.5, 0.5}, 0, {0.5, 0.5}, 1)), "x must be n x p with p at least 1");
  EXPECT_EQ(error_of(cube({0.5, 0.5, 0.5}, 2, {0.5, 0.5}, 1)), "x must be n x p with p at least 1");
  // Shape comes before finiteness, finiteness before the probabilities.
  EXPECT_EQ(error_of(cube({kNaN}, 2, {0.5, 2}, 1)), "x must be n x p with p at least 1");
  EXPECT_EQ(error_of(cube({1, kInf}, 1, {0.5, 2}, 1)), "balancing variables must be finite");
  EXPECT_EQ(error_of(cube({1, 1}, 1, {0.5, 1.5}, 1)), "inclusion probabilities must lie in [0, 1]");
  EXPECT_EQ(error_of(cube({1, 1}, 1, {-0.1, 0.5}, 1)), "inclusion probabilities must lie in [0, 1]");
  EXPECT_EQ(error_of(cube({1, 1}, 1, {kNaN, 0.5}, 1)), "inclusion probabilities must lie in [0, 1]");
  // A negative p from R arrives as a huge count; a p whose product with n
  // wraps around to the length of x must fail too.
  EXPECT_EQ(error_of(cube({1, 1}, 18446744073709551615ULL, {0.5, 0.5}, 1)), "x must be n x p with p at least 1");
  EXPECT_EQ(error_of(cube({}, 9223372036854775808ULL, {0.5, 0.5}, 1)), "x must be n x p with p at least 1");
}

TEST(CubeSample, EmptyPopulationAndDecidedProbabilities) {
  EXPECT_TRUE(cube({}, 3, {}, 1).value().empty());
  const Vec pi = {1, 0, 0, 1, 1e-12, 0.9999999999};
  for (std::uint64_t seed : {0, 1, 99}) {
    EXPECT_EQ(cube({1, 2, 3, 4, 5, 6}, 1, pi, seed).value(), Flags({true, false, false, true, false, true}));
  }
}

TEST(CubeSample, SameArgumentsAndSeedGiveTheSameSample) {
  const Population pop = make_population(500, 1, 5, false);
  const Flags a = cube(pop.x, pop.p, pop.pi, 123).value();
  EXPECT_EQ(a, cube(pop.x, pop.p, pop.pi, 123).value());
  EXPECT_NE(a, cube(pop.x, pop.p, pop.pi, 124).value());
}

// Binomial tolerance for a frequency over `reps` independent draws.
double tolerance(double p, int reps) { return 4.5 * std::sqrt(p * (1 - p) / reps) + 1e-12; }

TEST(CubeSample, SingleUnitIsSelectedWithItsProbability) {
  const int reps = 4000;
  int hits = 0;
  for (int seed = 0; seed < reps; ++seed) hits += cube({7.5}, 1, {0.3}, seed).value()[0] ? 1 : 0;
  EXPECT_NEAR(hits / double(reps), 0.3, tolerance(0.3, reps));
}

TEST(CubeSample, FixedSizeWhenBalancedOnTheProbabilities) {
  // Probabilities summing to 11: balancing on pi alone fixes the size.
  EngineRng rng = EngineRng::from_seed(3);
  Vec pi(40);
  double sum = 0;
  for (double& v : pi) sum += (v = 0.05 + 0.5 * rng.next_f64());
  for (double& v : pi) v = v * 11 / sum;
  double total = 0;
  for (double v : pi) total += v;
  ASSERT_NEAR(total, 11, 1e-9);
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    const Flags s = cube(pi, 1, pi, seed).value();
    EXPECT_EQ(std::count(s.begin(), s.end(), true), 11) << "seed " << seed;
  }
}

TEST(CubeSample, SelectionFrequenciesMatchTheProbabilities) {
  Population pop = make_population(30, 0, 11, false);
  // Rescale so that the probabilities sum to 12.
  double sum = 0;
  for (double v : pop.pi) sum += v;
  for (std::size_t i = 0; i < 30; ++i) pop.x[3 * i] = pop.pi[i] = pop.pi[i] * 12 / sum;
  const int reps = 3000;
  std::vector<int> hits(30, 0);
  for (int seed = 0; seed < reps; ++seed) {
    const Flags s = cube(pop.x, pop.p, pop.pi, seed).value();
    for (std::size_t i = 0; i < 30; ++i) hits[i] += s[i] ? 1 : 0;
  }
  for (std::size_t i = 0; i < 30; ++i) {
    EXPECT_NEAR(hits[i] / double(reps), pop.pi[i], tolerance(pop.pi[i], reps)) << "unit " << i;
  }
}

TEST(CubeSample, HorvitzThompsonEstimatesOfTheBalancingTotalsMatch) {
  // 1000 units, n = 100, balanced on (pi, x, y). Under simple random
  // sampling the estimated totals of x and y would have a standard deviation
  // of about 5.5% of the totals; the cube sample keeps them within a few
  // landing units of the totals.
  const Population pop = make_population(1000, 0, 21, true);
  Vec totals(3, 0.0);
  for (std::size_t i = 0; i < 1000; ++i) {
    for (std::size_t j = 0; j < 3; ++j) totals[j] += pop.x[3 * i + j];
  }
  double worst = 0, mean_dev = 0;
  const int reps = 200;
  for (int seed = 0; seed < reps; ++seed) {
    const Flags s = cube(pop.x, 3, pop.pi, seed).value();
    Vec est(3, 0.0);
    for (std::size_t i = 0; i < 1000; ++i) {
      if (!s[i]) continue;
      for (std::size_t j = 0; j < 3; ++j) est[j] += pop.x[3 * i + j] / pop.pi[i];
    }
    EXPECT_NEAR(est[0], totals[0], 1e-6) << "sample size must be fixed, seed " << seed;
    for (std::size_t j = 1; j < 3; ++j) {
      const double rel = std::fabs(est[j] - totals[j]) / totals[j];
      worst = std::max(worst, rel);
      mean_dev += rel / (2 * reps);
    }
  }
  EXPECT_LT(mean_dev, 0.01);
  EXPECT_LT(worst, 0.04);
}

// ---- Spatial balance ----

TEST(SpatialBalance, WorkedExamplesOnALine) {
  const Vec line = {0, 1, 2, 3};
  const Vec half(4, 0.5);
  EXPECT_EQ(balance(line, 1, half, {false, true, false, true}).value(), 0.25);
  EXPECT_EQ(balance(line, 1, half, {true, false, true, false}).value(), 0.0);
  // The same line laid out in the plane uses the grid search.
  const Vec plane = {0, 0, 1, 0, 2, 0, 3, 0};
  EXPECT_EQ(balance(plane, 2, half, {false, true, false, true}).value(), 0.25);
  EXPECT_EQ(balance(plane, 2, half, {true, false, true, false}).value(), 0.0);
}

TEST(SpatialBalance, AllSampledAndSingleUnitSamples) {
  const Vec coords = {0, 0, 1, 5, 2, 2};
  const Vec pi = {0.2, 0.5, 0.9};
  const double all = ((0.2 - 1) * (0.2 - 1) + (0.5 - 1) * (0.5 - 1) + (0.9 - 1) * (0.9 - 1)) / 3;
  EXPECT_EQ(balance(coords, 2, pi, {true, true, true}).value(), all);
  const double one = (0.2 + 0.5 + 0.9) - 1;
  EXPECT_EQ(balance(coords, 2, pi, {false, true, false}).value(), one * one);
  EXPECT_EQ(balance(coords, 3, {0.2, 0.5}, {false, true}).value(), (0.7 - 1) * (0.7 - 1));
}

TEST(SpatialBalance, ValidationInOrder) {
  EXPECT_EQ(error_of(balance({0, 1}, 0, {0.5, 0.5}, {true, true})), "coords must be n x d, pi and sampled of length n");
  EXPECT_EQ(error_of(balance({0, 1, 2}, 2, {0.5, 0.5}, {true, true})), "coords must be n x d, pi and sampled of length n");
  EXPECT_EQ(error_of(balance({0, 1}, 1, {0.5, 0.5}, {true})), "coords must be n x d, pi and sampled of length n");
  EXPECT_EQ(error_of(balance({}, 9223372036854775808ULL, {0.5, 0.5}, {true, true})),
            "coords must be n x d, pi and sampled of length n");
  EXPECT_EQ(error_of(balance({0, kNaN}, 1, {2, 0.5}, {false, false})), "coordinates must be finite");
  EXPECT_EQ(error_of(balance({0, 1}, 1, {kNaN, 0.5}, {false, false})), "inclusion probabilities must lie in [0, 1]");
  EXPECT_EQ(error_of(balance({0, 1}, 1, {0.5, -1}, {true, false})), "inclusion probabilities must lie in [0, 1]");
  EXPECT_EQ(error_of(balance({0, 1}, 1, {0.5, 0.5}, {false, false})), "the sample is empty");
  EXPECT_EQ(error_of(balance({}, 2, {}, {})), "the sample is empty");
}

// Brute-force assignment as defined for the plane: a sampled unit keeps its
// own pi, others go to the first sample unit at the smallest distance.
double balance_reference(const Vec& coords, const Vec& pi, const Flags& s) {
  std::vector<std::size_t> sample;
  for (std::size_t i = 0; i < pi.size(); ++i) {
    if (s[i]) sample.push_back(i);
  }
  Vec v(sample.size(), 0.0);
  for (std::size_t j = 0; j < pi.size(); ++j) {
    std::size_t arg = 0;
    double best = kInf;
    for (std::size_t k = 0; k < sample.size(); ++k) {
      if (s[j] && sample[k] != j) continue;
      const double dx = coords[2 * sample[k]] - coords[2 * j];
      const double dy = coords[2 * sample[k] + 1] - coords[2 * j + 1];
      const double dist = dx * dx + dy * dy;
      if (dist < best) best = dist, arg = k;
    }
    v[arg] += pi[j];
  }
  double sum = 0;
  for (double e : v) sum += (e - 1) * (e - 1);
  return sum / static_cast<double>(v.size());
}

TEST(SpatialBalance, PlanarGridSearchAgreesWithBruteForce) {
  EngineRng rng = EngineRng::from_seed(8);
  for (int rep = 0; rep < 12; ++rep) {
    const std::size_t n = 50 + 150 * static_cast<std::size_t>(rep % 4);
    const bool lattice = rep % 2 == 1;  // exact ties and duplicate points
    Vec coords(2 * n), pi(n);
    Flags s(n);
    for (std::size_t i = 0; i < n; ++i) {
      coords[2 * i] = lattice ? static_cast<double>(rng.below(12)) : rng.next_f64();
      coords[2 * i + 1] = lattice ? static_cast<double>(rng.below(12)) : rng.next_f64();
      pi[i] = rng.next_f64();
      s[i] = rng.next_f64() < 0.1;
    }
    s[n / 2] = true;
    EXPECT_EQ(balance(coords, 2, pi, s).value(), balance_reference(coords, pi, s)) << "rep " << rep;
    if (!lattice) {
      // Without shared points the search in three dimensions with a
      // constant third coordinate assigns every unit the same way.
      Vec c3;
      for (std::size_t i = 0; i < n; ++i) c3.insert(c3.end(), {coords[2 * i], coords[2 * i + 1], 4.0});
      EXPECT_EQ(balance(c3, 3, pi, s).value(), balance_reference(coords, pi, s)) << "rep " << rep;
    }
  }
}

TEST(SpatialBalance, OverflowingDistancesGoToTheFirstSampleUnit) {
  // Every distance from unit 0 to the sample overflows to infinity.
  const Vec coords = {-1e300, 0, 1e300, 0, 1e300, 1e300};
  const Vec pi = {0.25, 0.5, 0.5};
  const double expected = ((0.75 - 1) * (0.75 - 1) + (0.5 - 1) * (0.5 - 1)) / 2;
  EXPECT_EQ(balance(coords, 2, pi, {false, true, true}).value(), expected);
  EXPECT_EQ(balance({-1e300, 1e300, 5e299}, 1, pi, {false, true, true}).value(), expected);
}

}  // namespace
}  // namespace larkspur

namespace larkspur {
namespace {

Result<double> split(const std::vector<double>& coords, std::uint64_t d, const std::vector<double>& pi,
                     const std::vector<bool>& s) {
  return spatial_balance_split(coords, d, pi, s);
}

// The same points with the coordinates of each unit repeated in `d` columns
// ({x} in one column, {x, 0} in the plane, {x, 0, 0} in three).
std::vector<double> on_axis(const std::vector<double>& x, std::size_t d) {
  std::vector<double> out;
  for (double v : x) {
    out.push_back(v);
    for (std::size_t c = 1; c < d; ++c) out.push_back(0.0);
  }
  return out;
}

TEST(SpatialBalanceSplit, TiedUnitsAreSharedEquallyAmongTheTiedSampleUnits) {
  struct Case {
    const char* what;
    std::vector<double> x;
    std::vector<double> pi;
    std::vector<bool> sampled;
    double want;
  };
  const std::vector<Case> cases = {
      // Unit 2 lies halfway between sample units 1 and 3: v = [1.25, 0.75].
      {"halfway", {0, 1, 2, 3}, {0.5, 0.5, 0.5, 0.5}, {false, true, false, true}, (0.0625 + 0.0625) / 2},
      // The first rule hides this tie: it gives unit 1 whole to unit 0.
      {"halfway again", {0, 1, 2, 3}, {0.5, 0.5, 0.5, 0.5}, {true, false, true, false}, (0.0625 + 0.0625) / 2},
      {"no ties", {0, 1, 2, 3}, {0.5, 0.5, 0.5, 0.5}, {true, false, false, true}, 0.0},
      // Four units at one point, two sampled: each collects half of 2.
      {"one point", {5, 5, 5, 5}, {0.5, 0.5, 0.5, 0.5}, {false, true, false, true}, 0.0},
      // Two dwellings in one building, both sampled, share the 0.8 of the
      // building and the 0.4 of the unit at 4; the pair at 10 has one sample
      // unit: v = [0.4 + 0.2, 0.4 + 0.2, 0.8].
      {"duplicated pair", {0, 0, 4, 10, 10}, {0.4, 0.4, 0.4, 0.4, 0.4}, {true, true, false, true, false},
       ((0.6 - 1) * (0.6 - 1) + (0.6 - 1) * (0.6 - 1) + (0.8 - 1) * (0.8 - 1)) / 3},
      // The unsampled middle unit of 0, 3, 6 is exactly halfway: v = [0.5, 0.5].
      {"exact tie", {0, 3, 6}, {0.25, 0.5, 0.25}, {true, false, true}, ((0.5 - 1) * (0.5 - 1) * 2) / 2},
  };
  for (const Case& c : cases) {
    for (std::size_t d : {1, 2, 3}) {
      const auto got = split(on_axis(c.x, d), d, c.pi, c.sampled);
      ASSERT_TRUE(got.ok()) << c.what;
      EXPECT_NEAR(got.value(), c.want, 1e-15) << c.what << ", d = " << d;
    }
  }
  // The routine's own rule gives the whole of unit 2 to sample unit 1.
  EXPECT_EQ(balance({0, 1, 2, 3}, 1, {0.5, 0.5, 0.5, 0.5}, {false, true, false, true}).value(), 0.25);
  // All units at one point: the first rule gives both unsampled units to
  // sample unit 1, v = [1.5, 0.5].
  EXPECT_EQ(balance(on_axis({5, 5, 5, 5}, 2), 2, {0.5, 0.5, 0.5, 0.5}, {false, true, false, true}).value(),
            0.25);
}

TEST(SpatialBalanceSplit, AgreesWithTheFirstRuleWithoutTies) {
  EngineRng rng = EngineRng::from_seed(21);
  for (std::size_t d : {1, 2, 3}) {
    const std::size_t n = 400;
    std::vector<double> coords(n * d), pi(n);
    std::vector<bool> s(n);
    for (double& v : coords) v = rng.next_f64();
    for (std::size_t i = 0; i < n; ++i) {
      pi[i] = 0.05 + 0.1 * rng.next_f64();
      s[i] = rng.next_f64() < pi[i];
    }
    s[0] = true;
    const double first = spatial_balance(coords, d, pi, s).value();
    const double shared = split(coords, d, pi, s).value();
    EXPECT_NEAR(shared, first, 1e-12 * first) << "d = " << d;
  }
}

TEST(SpatialBalanceSplit, ValidatesLikeTheMeasure) {
  EXPECT_EQ(error_of(split({0, 1}, 0, {0.5, 0.5}, {true, true})), "coords must be n x d, pi and sampled of length n");
  EXPECT_EQ(error_of(split({0, kNaN}, 1, {0.5, 0.5}, {true, false})), "coordinates must be finite");
  EXPECT_EQ(error_of(split({0, 1}, 1, {0.5, 1.5}, {true, false})), "inclusion probabilities must lie in [0, 1]");
  EXPECT_EQ(error_of(split({0, 1}, 1, {0.5, 0.5}, {false, false})), "the sample is empty");
}

TEST(SpatialBalance, TheValueDoesNotDependOnTheUnitOfTheCoordinates) {
  // Scales from 1e-8 to 1e8 on a uniform and a duplicated layout; with ties
  // judged in a unit-free scale both rules give the value of scale 1.
  EngineRng rng = EngineRng::from_seed(5);
  const std::size_t n = 3000;
  std::vector<double> uniform(2 * n), duplicated(2 * n), pi(n, 0.02);
  for (double& v : uniform) v = rng.next_f64();
  for (std::size_t i = 0; i < n; ++i) {
    duplicated[2 * i] = uniform[2 * (i / 3)];
    duplicated[2 * i + 1] = uniform[2 * (i / 3) + 1];
  }
  std::vector<bool> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = rng.next_f64() < 0.02;
  s[7] = true;
  for (const std::vector<double>* layout : {&uniform, &duplicated}) {
    const double first = spatial_balance(*layout, 2, pi, s).value();
    const double shared = split(*layout, 2, pi, s).value();
    for (int e = -8; e <= 8; ++e) {
      const double scale = std::pow(10.0, e);
      std::vector<double> scaled(*layout);
      for (double& v : scaled) v *= scale;
      EXPECT_NEAR(spatial_balance(scaled, 2, pi, s).value(), first, 1e-12 * first) << "scale 1e" << e;
      EXPECT_NEAR(split(scaled, 2, pi, s).value(), shared, 1e-12 * shared) << "scale 1e" << e;
      std::vector<double> lifted;
      for (std::size_t i = 0; i < n; ++i) lifted.insert(lifted.end(), {scaled[2 * i], scaled[2 * i + 1], 0.0});
      EXPECT_NEAR(split(lifted, 3, pi, s).value(), shared, 1e-12 * shared) << "d = 3, scale 1e" << e;
    }
  }
}

}  // namespace
}  // namespace larkspur
