#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "column_layout.hpp"
#include "rng.hpp"
#include "sampling.hpp"

namespace larkspur {
namespace {

template <class T>
std::string error_of(const Result<T>& res) {
  return res.ok() ? std::string("<ok>") : res.error().message;
}

std::uint64_t count(const std::vector<bool>& v) {
  std::uint64_t c = 0;
  for (bool b : v) c += b;
  return c;
}

std::vector<double> uniform_points(EngineRng& rng, std::uint64_t n, std::uint64_t d) {
  std::vector<double> c(n * d);
  for (double& v : c) v = rng.next_f64();
  return c;
}

// Probabilities that sum to `total` with every value strictly inside (0, 1).
std::vector<double> probabilities(EngineRng& rng, std::uint64_t n, std::uint64_t total) {
  std::vector<double> size(n);
  for (double& s : size) s = 0.2 + rng.next_f64();
  return inclusion_probabilities(size, total).value();
}

// The same points with a zero third coordinate: distances are bit for bit
// those of the plane, but the search scans the active list instead of the
// grid index.
std::vector<double> lift(const std::vector<double>& planar) {
  std::vector<double> out;
  for (std::size_t k = 0; k < planar.size(); k += 2) {
    out.push_back(planar[k]);
    out.push_back(planar[k + 1]);
    out.push_back(0.0);
  }
  return out;
}

// The plane's sample against the tree's (the same points lifted into three
// coordinates), draw for draw, for each seed.
void expect_tree_sample(const std::vector<double>& planar, const std::vector<double>& pi,
                        std::initializer_list<std::uint64_t> seeds, const std::string& what) {
  const std::vector<double> lifted = lift(planar);
  for (std::uint64_t seed : seeds) {
    const auto in_plane = local_pivotal(planar, 2, pi, seed);
    const auto tree = local_pivotal(lifted, 3, pi, seed);
    ASSERT_TRUE(in_plane.ok()) << what;
    ASSERT_TRUE(tree.ok()) << what;
    EXPECT_EQ(in_plane.value(), tree.value()) << what << ", seed " << seed;
  }
}

TEST(LocalPivotal, ChecksItsInputsInOrder) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const std::vector<double> c6 = {0, 0, 1, 1, 2, 2};
  const std::vector<double> pi3 = {0.5, 0.5, 0.5};
  struct Case {
    std::vector<double> coords;
    std::uint64_t d;
    std::vector<double> pi;
    const char* message;
  };
  const std::vector<Case> cases = {
      {c6, 0, {nan, 2, 3}, "coords must be an 3 x 0 matrix (got 6 values)"},
      {{0, 0, 1, 1, 2}, 2, pi3, "coords must be an 3 x 2 matrix (got 5 values)"},
      {c6, 4, pi3, "coords must be an 3 x 4 matrix (got 6 values)"},
      {c6, std::numeric_limits<std::uint64_t>::max(), pi3,
       "coords must be an 3 x 18446744073709551615 matrix (got 6 values)"},
      {{0, 0, 1, nan, 2, 2}, 2, {0.5, 1.5, 0.5}, "inclusion probabilities must lie in [0, 1]"},
      {c6, 2, {0.5, nan, 0.5}, "inclusion probabilities must lie in [0, 1]"},
      {c6, 2, {0.5, inf, 0.5}, "inclusion probabilities must lie in [0, 1]"},
      {c6, 2, {-1e-300, 0.5, 0.5}, "inclusion probabilities must lie in [0, 1]"},
      {{0, 0, 1, nan, 2, 2}, 2, pi3, "coordinates must be finite"},
      {{0, 0, 1, 1, -inf, 2}, 3, {0.5, 0.5}, "coordinates must be finite"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(local_pivotal(c.coords, c.d, c.pi, 1)), c.message);
    EXPECT_EQ(error_of(local_pivotal_columns(c.coords, c.d, c.pi, 1)), c.message);
  }
  // No units: nothing to draw.
  auto empty = local_pivotal(std::vector<double>{}, 2, std::vector<double>{}, 1);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(LocalPivotal, DecidedProbabilitiesNeedNoDraws) {
  const std::vector<double> coords = {0, 0, 1, 0, 2, 0, 3, 0, 4, 0};
  const std::vector<double> pi = {0.0, 1.0, 1e-12, 0.999999999999, -0.0};
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    auto res = local_pivotal(coords, 2, pi, seed);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.value(), (std::vector<bool>{false, true, false, true, false}));
  }
}

TEST(LocalPivotal, ASingleUndecidedUnitIsSettledByOneFinalDraw) {
  const std::vector<double> coords = {0, 0, 1, 0, 2, 0, 3, 0};
  const std::vector<double> pi = {1.0, 0.0, 0.37, 1.0};
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    auto res = local_pivotal(coords, 2, pi, seed);
    ASSERT_TRUE(res.ok());
    const bool taken = EngineRng::from_seed(seed).next_f64() < 0.37;
    EXPECT_EQ(res.value(), (std::vector<bool>{true, false, taken, true}));
  }
}

TEST(LocalPivotal, TwoHalvesGiveOneUnitInEveryDimension) {
  for (std::uint64_t d : {1, 2, 3}) {
    const std::vector<double> coords(2 * d, 0.0);
    for (std::uint64_t seed = 0; seed < 30; ++seed) {
      auto res = local_pivotal(coords, d, std::vector<double>{0.5, 0.5}, seed);
      ASSERT_TRUE(res.ok());
      EXPECT_EQ(count(res.value()), 1u) << "d " << d << ", seed " << seed;
    }
  }
}

TEST(LocalPivotal, OneIterationFollowsItsThreeDraws) {
  // Two units: i is active[below(2)], j the other (below(1) is still drawn),
  // then u decides: with a = p_i, b = p_j and s = a + b < 1, unit j keeps s
  // when u < b / s. Here s < 1, and a fourth draw settles the survivor.
  const std::vector<double> coords = {0, 0, 1, 1};
  const std::vector<double> pi = {0.3, 0.6};
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    EngineRng rng = EngineRng::from_seed(seed);
    const std::uint64_t i = rng.below(2), j = 1 - i;
    rng.below(1);
    const double u = rng.next_f64();
    const double total = pi[i] + pi[j];
    const std::uint64_t keeper = u < pi[j] / total ? j : i;
    const bool taken = rng.next_f64() < total;
    std::vector<bool> want(2, false);
    want[keeper] = taken;
    EXPECT_EQ(local_pivotal(coords, 2, pi, seed).value(), want) << "seed " << seed;
    EXPECT_EQ(local_pivotal(std::vector<double>{0, 1}, 1, pi, seed).value(), want) << "seed " << seed;
  }
}

TEST(LocalPivotal, TheGridIndexAndTheListScanGiveTheSameSample) {
  EngineRng setup = EngineRng::from_seed(11);
  // Uniform points, then points on a small lattice (many coincident units,
  // so many ties drawn among).
  for (int kind = 0; kind < 2; ++kind) {
    const std::uint64_t n = 1500;
    std::vector<double> coords = uniform_points(setup, n, 2);
    if (kind == 1) {
      for (double& v : coords) v = std::floor(v * 6.0);
    }
    const std::vector<double> pi = probabilities(setup, n, 60);
    const std::vector<double> lifted = lift(coords);
    for (std::uint64_t seed : {0, 1, 99}) {
      auto planar = local_pivotal(coords, 2, pi, seed);
      auto spatial = local_pivotal(lifted, 3, pi, seed);
      ASSERT_TRUE(planar.ok());
      ASSERT_TRUE(spatial.ok());
      EXPECT_EQ(planar.value(), spatial.value()) << "kind " << kind << ", seed " << seed;
      EXPECT_EQ(count(planar.value()), 60u);
    }
  }
}

TEST(LocalPivotal, LargePopulationsGiveTheSameSampleAsTheListScan) {
  // 60000 units, large enough for the planar loop to stage its coming
  // iterations in the cache; only 3000 of them are undecided, so the
  // quadratic list scan stays cheap. Both must agree draw for draw.
  EngineRng setup = EngineRng::from_seed(31);
  const std::uint64_t n = 60000;
  const std::vector<double> coords = uniform_points(setup, n, 2);
  std::vector<double> pi(n);
  for (std::uint64_t k = 0; k < n; ++k) pi[k] = k % 20 == 0 ? 0.5 : (k % 3 == 0 ? 1.0 : 0.0);
  const std::vector<double> lifted = lift(coords);
  for (std::uint64_t seed : {4, 5}) {
    auto planar = local_pivotal(coords, 2, pi, seed);
    auto spatial = local_pivotal(lifted, 3, pi, seed);
    ASSERT_TRUE(planar.ok());
    ASSERT_TRUE(spatial.ok());
    EXPECT_EQ(planar.value(), spatial.value()) << "seed " << seed;
    std::uint64_t fixed = 0, taken = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
      if (k % 20 == 0) {
        taken += planar.value()[k];
      } else {
        fixed += planar.value()[k] != (pi[k] == 1.0);
      }
    }
    EXPECT_EQ(taken, 1500u);
    EXPECT_EQ(fixed, 0u);
  }
}

TEST(LocalPivotal, LargeTreesGiveTheSameSampleAsTheGrid) {
  // 60000 units: the tree (three coordinates, the third zero) must agree
  // draw for draw with the planar grid's staged loop, which compacts its
  // records once half of the undecided units are decided. Uniform points
  // all undecided, then lattice points (units sharing a point) with some
  // units decided from the start, then points in metres far from the
  // origin (where the searches pass over distant cells, rounding in the
  // cell of a point is largest beside the cells).
  EngineRng setup = EngineRng::from_seed(37);
  const std::uint64_t n = 60000;
  for (int lattice = 0; lattice < 3; ++lattice) {
    std::vector<double> coords = uniform_points(setup, n, 2);
    std::vector<double> pi(n, 0.01);
    std::uint64_t expected = 600;
    if (lattice == 2) {
      for (double& v : coords) v = 4.0e6 + 1000.0 * v;
    } else if (lattice) {
      for (double& v : coords) v = std::floor(v * 300.0) / 300.0;
      for (std::uint64_t k = 0; k < n; k += 7) pi[k] = k % 2 ? 1.0 : 0.0;
      // 8572 units decided (4286 of them taken) and 51428 at 0.01.
      expected = 4286 + 514;
    }
    const std::vector<double> lifted = lift(coords);
    for (std::uint64_t seed : {6, 7}) {
      auto planar = local_pivotal(coords, 2, pi, seed);
      auto spatial = local_pivotal(lifted, 3, pi, seed);
      ASSERT_TRUE(planar.ok());
      ASSERT_TRUE(spatial.ok());
      EXPECT_EQ(planar.value(), spatial.value()) << "lattice " << lattice << ", seed " << seed;
      const std::uint64_t got = count(planar.value());
      EXPECT_TRUE(got == expected || got == expected + 1) << got;
    }
  }
}

TEST(LocalPivotal, WideUnitIndicesGiveTheSameSample) {
  // Frames of 2^32 units or more number their units with 64 bits; the
  // draws must not depend on the width. Small and staged frames, uniform
  // and on a lattice (ties), with decided units among them.
  EngineRng setup = EngineRng::from_seed(23);
  for (std::uint64_t n : {40u, 1500u, 60000u}) {
    for (int lattice = 0; lattice < 2; ++lattice) {
      std::vector<double> coords = uniform_points(setup, n, 2);
      if (lattice) {
        for (double& v : coords) v = std::floor(v * 9.0);
      }
      std::vector<double> pi = probabilities(setup, n, n / 20);
      for (std::uint64_t k = 0; k < n; k += 7) pi[k] = k % 2 ? 1.0 : 0.0;
      for (std::uint64_t seed : {3, 8}) {
        const auto narrow = local_pivotal(coords, 2, pi, seed);
        const auto wide = local_pivotal_wide_indices(coords, pi, seed);
        ASSERT_TRUE(narrow.ok());
        ASSERT_TRUE(wide.ok());
        EXPECT_EQ(narrow.value(), wide.value()) << "n = " << n << ", lattice " << lattice << ", seed " << seed;
      }
    }
  }
}

TEST(LocalPivotal, SelectionFrequenciesMatchTheProbabilities) {
  EngineRng setup = EngineRng::from_seed(42);
  const std::uint64_t n = 40, n_sample = 8, seeds = 4000;
  for (std::uint64_t d : {1, 2, 3}) {
    const std::vector<double> coords = uniform_points(setup, n, d);
    const std::vector<double> pi = probabilities(setup, n, n_sample);
    std::vector<double> hits(n, 0.0);
    for (std::uint64_t seed = 0; seed < seeds; ++seed) {
      auto res = local_pivotal(coords, d, pi, seed);
      ASSERT_TRUE(res.ok());
      ASSERT_EQ(count(res.value()), n_sample) << "d " << d << ", seed " << seed;  // fixed size
      for (std::uint64_t k = 0; k < n; ++k) hits[k] += res.value()[k];
    }
    // Unit k is selected with probability pi_k in each independent run.
    for (std::uint64_t k = 0; k < n; ++k) {
      const double sd = std::sqrt(static_cast<double>(seeds) * pi[k] * (1 - pi[k]));
      EXPECT_NEAR(hits[k], static_cast<double>(seeds) * pi[k], 5 * sd) << "d " << d << ", unit " << k;
    }
  }
}

TEST(LocalPivotal, NeighboursRarelyShareTheSampleOnALine) {
  // Twenty units at 0, 1, ..., 19 with pi = 0.5: the method pairs neighbours,
  // so far fewer adjacent pairs are both selected than the 9.5 of a sample
  // drawn independently of position.
  std::vector<double> coords(20);
  for (int k = 0; k < 20; ++k) coords[k] = k;
  const std::vector<double> pi(20, 0.5);
  double adjacent = 0;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    const std::vector<bool> s = local_pivotal(coords, 1, pi, seed).value();
    ASSERT_EQ(count(s), 10u);
    for (int k = 0; k + 1 < 20; ++k) adjacent += s[k] && s[k + 1];
  }
  EXPECT_LT(adjacent / 200.0, 3.0);
}

TEST(LocalPivotal, EqualArgumentsAndSeedGiveEqualSamples) {
  EngineRng setup = EngineRng::from_seed(8);
  const std::vector<double> coords = uniform_points(setup, 500, 2);
  const std::vector<double> pi = probabilities(setup, 500, 50);
  const auto a = local_pivotal(coords, 2, pi, 2026).value();
  EXPECT_EQ(a, local_pivotal(coords, 2, pi, 2026).value());
  EXPECT_NE(a, local_pivotal(coords, 2, pi, 2027).value());
}

}  // namespace
}  // namespace larkspur

#include "balance.hpp"
#include "spatial_index.hpp"

namespace larkspur {
namespace {

std::vector<double> times(std::vector<double> v, double scale) {
  for (double& x : v) x *= scale;
  return v;
}

TEST(LocalPivotal, PowersOfTwoOutsideOrdinaryScalesGiveTheSameSample) {
  // Coordinates far below or above ordinary extents are brought back into
  // them by a power of two, so scaling by 2^-30 or 2^-60 (or 2^50 and 2^80)
  // draws the very same sample; so does any power of two inside them.
  EngineRng setup = EngineRng::from_seed(17);
  for (std::uint64_t d : {1, 2, 3}) {
    const std::vector<double> coords = uniform_points(setup, 800, d);
    const std::vector<double> pi = probabilities(setup, 800, 40);
    for (std::uint64_t seed : {3, 4}) {
      const std::vector<bool> small = local_pivotal(times(coords, std::ldexp(1.0, -30)), d, pi, seed).value();
      EXPECT_EQ(local_pivotal(times(coords, std::ldexp(1.0, -60)), d, pi, seed).value(), small) << "d " << d;
      const std::vector<bool> large = local_pivotal(times(coords, std::ldexp(1.0, 50)), d, pi, seed).value();
      EXPECT_EQ(local_pivotal(times(coords, std::ldexp(1.0, 80)), d, pi, seed).value(), large) << "d " << d;
      // Read column by column, the rescaled points give the same samples.
      EXPECT_EQ(local_pivotal_columns(columns_of(times(coords, std::ldexp(1.0, -60)), d), d, pi, seed).value(),
                small)
          << "d " << d;
      EXPECT_EQ(local_pivotal_columns(columns_of(times(coords, std::ldexp(1.0, 80)), d), d, pi, seed).value(), large)
          << "d " << d;
      const std::vector<bool> plain = local_pivotal(coords, d, pi, seed).value();
      EXPECT_EQ(local_pivotal(times(coords, 8.0), d, pi, seed).value(), plain) << "d " << d;
      EXPECT_EQ(local_pivotal(times(coords, 0.25), d, pi, seed).value(), plain) << "d " << d;
    }
  }
}

TEST(LocalPivotal, ColumnsGiveTheRowsSamplePastTheCaches) {
  // Frames large enough for the planar loop to stage its data and compact
  // its records: uniform points, a far outlier (the grid over the bulk),
  // and a crowded frame that the tree takes, read either way.
  EngineRng setup = EngineRng::from_seed(47);
  const std::uint64_t n = 70000;
  for (const char* kind : {"uniform", "outlier", "crowded"}) {
    std::vector<double> c = uniform_points(setup, n, 2);
    const std::string k = kind;
    if (k == "outlier") c[2 * 11] = c[2 * 11 + 1] = 1e6;
    if (k == "crowded") {
      for (std::uint64_t i = 0; i < 2 * n; ++i) c[i] = std::floor(c[i] * 4.0);
    }
    const std::vector<double> pi(n, 0.02);
    for (std::uint64_t seed : {8, 9}) {
      const std::vector<bool> rows = local_pivotal(c, 2, pi, seed).value();
      EXPECT_EQ(local_pivotal_columns(columns_of(c, 2), 2, pi, seed).value(), rows) << kind << ", seed " << seed;
      EXPECT_EQ(count(rows), 1400u) << kind;
    }
  }
}

TEST(LocalPivotal, SpatialSpreadDoesNotDependOnTheUnitOfTheCoordinates) {
  // Mean balance over 24 seeds of samples drawn at scales 1e-8 .. 1e8 of the
  // same 3000 points, each measured on the original points. Spurious ties
  // at small scales used to double it; the tolerance here is a few standard
  // errors of the mean at scale 1 (about 0.004).
  EngineRng setup = EngineRng::from_seed(23);
  const std::uint64_t n = 3000;
  const std::vector<double> coords = uniform_points(setup, n, 2);
  const std::vector<double> pi(n, 0.02);
  auto mean_balance = [&](double scale) {
    double sum = 0;
    const std::vector<double> scaled = times(coords, scale);
    for (std::uint64_t seed = 0; seed < 24; ++seed) {
      sum += spatial_balance_split(coords, 2, pi, local_pivotal(scaled, 2, pi, seed).value()).value();
    }
    return sum / 24;
  };
  const double base = mean_balance(1.0);
  EXPECT_LT(base, 0.2);
  for (int e = -8; e <= 8; ++e) {
    EXPECT_NEAR(mean_balance(std::pow(10.0, e)), base, 0.015) << "scale 1e" << e;
  }
}

}  // namespace
}  // namespace larkspur

namespace larkspur {
namespace {

// The local pivotal method written out with a scan of all undecided units
// for every search and the canonical ties (every unit within 1e-12 of the
// smallest squared distance, by unit index), removing from a plain vector
// the way the engine's active list does.
std::vector<bool> pivotal_reference(const std::vector<double>& c, std::size_t d, std::vector<double> p,
                                    std::uint64_t seed) {
  auto open = [](double v) { return v > 1e-12 && v < 0.999999999999; };
  EngineRng rng = EngineRng::from_seed(seed);
  std::vector<std::uint64_t> active;
  std::vector<std::uint64_t> slot(p.size(), UINT64_MAX);
  for (std::uint64_t i = 0; i < p.size(); ++i) {
    if (open(p[i])) slot[i] = active.size(), active.push_back(i);
  }
  auto drop = [&](std::uint64_t u) {
    const std::uint64_t moved = active.back();
    active[slot[u]] = moved;
    slot[moved] = slot[u];
    active.pop_back();
    slot[u] = UINT64_MAX;
  };
  while (active.size() >= 2) {
    const std::uint64_t i = active[rng.below(active.size())];
    double best = std::numeric_limits<double>::infinity();
    std::vector<double> dist(p.size(), 0.0);
    for (std::uint64_t u : active) {
      if (u == i) continue;
      double s = 0;
      for (std::size_t k = 0; k < d; ++k) s += (c[i * d + k] - c[u * d + k]) * (c[i * d + k] - c[u * d + k]);
      dist[u] = s;
      best = std::min(best, s);
    }
    std::vector<std::uint64_t> ties;
    for (std::uint64_t u : active) {
      if (u != i && dist[u] <= best + 1e-12) ties.push_back(u);
    }
    std::sort(ties.begin(), ties.end());
    const std::uint64_t j = ties[rng.below(ties.size())];
    const double a = p[i], b = p[j], s = a + b, u = rng.next_f64();
    if (s < 1.0) {
      if (u < b / s) p[i] = 0.0, p[j] = s; else p[i] = s, p[j] = 0.0;
    } else {
      if (u < (1.0 - b) / (2.0 - s)) p[i] = 1.0, p[j] = s - 1.0; else p[i] = s - 1.0, p[j] = 1.0;
    }
    if (!open(p[i])) drop(i);
    if (!open(p[j])) drop(j);
  }
  for (double& v : p) {
    if (open(v)) v = rng.next_f64() < v ? 1.0 : 0.0;
  }
  std::vector<bool> out(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) out[k] = p[k] > 0.5;
  return out;
}

TEST(LocalPivotal, AgreesDrawForDrawWithTheFullScanOnAnyLayout) {
  EngineRng setup = EngineRng::from_seed(41);
  for (const char* kind : {"uniform", "outlier", "far points", "many far points", "clustered", "one point",
                           "twenty addresses", "lattice"}) {
    for (std::uint64_t d = 1; d <= 5; ++d) {
      const std::uint64_t n = 700;
      std::vector<double> c = uniform_points(setup, n, d);
      const std::string k = kind;
      for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t a = 0; a < d; ++a) {
          double& v = c[i * d + a];
          if (k == "outlier" && i == 5) v = 1000.0;
          // Far points on every side, some far along one axis only: a few
          // of them (the planar grid covers the bulk), or too many.
          if (k == "far points" && i % 101 == 3) v = (a + i) % 3 == 0 ? v : (i % 2 ? 1e4 : -3e3) * (1.0 + v);
          if (k == "many far points" && i % 20 == 3) v = (i % 2 ? 1e4 : -3e3) * (1.0 + v);
          if (k == "clustered") v = static_cast<double>(i % 6) + 1e-3 * v;
          if (k == "one point") v = 2.5;
          if (k == "twenty addresses") v = c[(i % 20) * d + a];
          if (k == "lattice") v = std::floor(v * 5.0);
        }
      }
      const std::vector<double> pi = probabilities(setup, n, 70);
      for (std::uint64_t seed : {1, 2}) {
        const std::vector<bool> got = local_pivotal(c, d, pi, seed).value();
        EXPECT_EQ(got, pivotal_reference(c, d, pi, seed)) << kind << ", d = " << d << ", seed " << seed;
        EXPECT_EQ(local_pivotal_columns(columns_of(c, d), d, pi, seed).value(), got)
            << "columns, " << kind << ", d = " << d << ", seed " << seed;
        EXPECT_EQ(count(got), 70u) << kind << ", d = " << d;
      }
    }
  }
}

}  // namespace
}  // namespace larkspur

namespace larkspur {
namespace {

TEST(LocalPivotal, OnALineAgreesDrawForDrawWithTheTree) {
  // Units on a line search their neighbours along it; the same points with
  // a zero second coordinate (too crowded for the planar grid) go to the
  // tree. Uniform points and points in threes at one place, past the
  // caches, with every unit undecided.
  EngineRng setup = EngineRng::from_seed(43);
  for (int triples = 0; triples < 2; ++triples) {
    const std::uint64_t n = 60000;
    std::vector<double> line = uniform_points(setup, n, 1);
    if (triples) {
      for (std::uint64_t i = 0; i < n; ++i) line[i] = line[i / 3];
    }
    std::vector<double> plane;
    for (double x : line) {
      plane.push_back(x);
      plane.push_back(0.0);
    }
    const std::vector<double> pi(n, 0.01);
    for (std::uint64_t seed : {5, 6}) {
      const auto along = local_pivotal(line, 1, pi, seed);
      const auto tree = local_pivotal(plane, 2, pi, seed);
      ASSERT_TRUE(along.ok());
      ASSERT_TRUE(tree.ok());
      EXPECT_EQ(along.value(), tree.value()) << "triples " << triples << ", seed " << seed;
      EXPECT_EQ(count(along.value()), 600u);
    }
  }
}

}  // namespace
}  // namespace larkspur

namespace larkspur {
namespace {

// Points around a few centres, each cluster with its own spread: normal-ish
// offsets (a sum of uniforms) of 1e-2, 1e-4 and 1e-6 times the frame, a few
// units doubled onto one point, and one far point. The uniform grid crowds
// and splits its cells, some of them several times over.
std::vector<double> nested_clusters(EngineRng& rng, std::uint64_t n) {
  const double spread[] = {1e-2, 1e-4, 1e-6, 3e-3, 1e-5};
  std::vector<double> centre(10);
  for (double& c : centre) c = rng.next_f64();
  std::vector<double> c(2 * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t k = i % 5;
    for (int a = 0; a < 2; ++a) {
      const double offset = rng.next_f64() + rng.next_f64() + rng.next_f64() - 1.5;
      c[2 * i + a] = centre[2 * k + a] + spread[k] * offset;
    }
    if (i % 97 == 1) {
      c[2 * i] = c[2 * i - 2];
      c[2 * i + 1] = c[2 * i - 1];
    }
  }
  c[2 * (n - 1)] = 40.0;
  return c;
}

TEST(LocalPivotal, NestedCellsAgreeDrawForDrawWithTheFullScanAndTheTree) {
  EngineRng setup = EngineRng::from_seed(47);
  {
    // Small enough for the full scan.
    const std::uint64_t n = 3000;
    const std::vector<double> c = nested_clusters(setup, n);
    const std::vector<double> pi = probabilities(setup, n, 150);
    for (std::uint64_t seed : {1, 2}) {
      const std::vector<bool> got = local_pivotal(c, 2, pi, seed).value();
      EXPECT_EQ(got, pivotal_reference(c, 2, pi, seed)) << "seed " << seed;
      EXPECT_EQ(local_pivotal_columns(columns_of(c, 2), 2, pi, seed).value(), got) << "columns, seed " << seed;
      EXPECT_EQ(count(got), 150u);
    }
  }
  // Past the caches, with compaction, some units decided from the start:
  // against the tree (the same points with a zero third coordinate).
  const std::uint64_t n = 60000;
  const std::vector<double> c = nested_clusters(setup, n);
  std::vector<double> pi(n, 0.01);
  for (std::uint64_t k = 0; k < n; k += 11) pi[k] = k % 2 ? 1.0 : 0.0;
  expect_tree_sample(c, pi, {3, 4}, "past the caches");
}

TEST(LocalPivotal, CellsTooSmallToSplitLeaveTheFrameToTheTree) {
  // Clusters whose units lie within a few units in the last place of each
  // other: no cell is split below the rounding of a point's cell, so the
  // crowded frame goes to the tree; the sample must still be the canonical
  // one.
  EngineRng setup = EngineRng::from_seed(53);
  const std::uint64_t n = 2000;
  std::vector<double> c(2 * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double base = static_cast<double>(i % 4) * 1000.0 + 0.5;
    c[2 * i] = base + static_cast<double>(setup.below(5)) * std::ldexp(base, -50);
    c[2 * i + 1] = base + static_cast<double>(setup.below(5)) * std::ldexp(base, -50);
  }
  const std::vector<double> pi = probabilities(setup, n, 100);
  for (std::uint64_t seed : {1, 2}) {
    const std::vector<bool> got = local_pivotal(c, 2, pi, seed).value();
    EXPECT_EQ(got, pivotal_reference(c, 2, pi, seed)) << "seed " << seed;
    EXPECT_EQ(count(got), 100u);
  }
}

TEST(LocalPivotal, RecordsPlacedRowByRowOrStraightGiveTheTreesSample) {
  // The uniform grid places its records row of cells by row, through a
  // buffer the size of the widest row, unless that row is wider than a
  // sixteenth of the units (and than 4096): then it writes each record
  // straight to its place. Units on a horizontal line fill one row of
  // cells; 5000 of them make it too wide for the buffer, 3000 do not.
  // Either way the sample is the tree's, draw for draw (the same points
  // with a zero third coordinate), with some units decided from the start.
  EngineRng setup = EngineRng::from_seed(59);
  const std::uint64_t n = 40000;
  for (std::uint64_t on_line : {3000u, 5000u}) {
    std::vector<double> c = uniform_points(setup, n, 2);
    // Evenly spaced along the line, so that no cell of its row crowds.
    for (std::uint64_t i = 0; i < on_line; ++i) {
      const std::uint64_t u = i * 7 % n;
      c[2 * u] = (static_cast<double>(i) + 0.5) / static_cast<double>(on_line);
      c[2 * u + 1] = 0.5;
    }
    std::vector<double> pi(n, 0.02);
    for (std::uint64_t k = 0; k < n; k += 13) pi[k] = k % 2 ? 1.0 : 0.0;
    expect_tree_sample(c, pi, {2, 3}, std::to_string(on_line) + " on the line");
  }
}

}  // namespace
}  // namespace larkspur
