/*
 * Tests two sampling tools: systematic replicate selection over a line of inclusion probabilities,
 * and the Hilbert curve ordering of 2-D points. For systematic_replicates, the tests check the
 * validation messages first. They then rebuild the expected selection by seeding EngineRng the
 * same way, so they rely on the function taking its starts from that stream in replicate order.
 * Last come selection frequencies and reproducibility. For hilbert_order, the tests cover
 * hand-traced grids, degenerate and tied inputs, and rounding and scaling. They also compare
 * against a sort by a textbook curve index, check that the column form agrees with the row form,
 * and check validation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "rng.hpp"
#include "sampling.hpp"
#include "spatial.hpp"

namespace larkspur {
namespace {

// Used as an oversized replicate count and, less 2^31 − 1, as an order entry far outside the unit
// range.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The natural unit order 0..n−1, also used as the expected permutation when every unit ties.
std::vector<std::uint64_t> identity(std::uint64_t n) {
  std::vector<std::uint64_t> v(n);
  std::iota(v.begin(), v.end(), std::uint64_t{0});
  return v;
}

template <class T>
std::string error_of(const Result<T>& res) {
  // Gives "<ok>" for a success, so an input that is wrongly accepted fails the comparison instead
  // of reading an absent error.
  return res.ok() ? std::string("<ok>") : res.error().message;
}

// ---- systematic replicates ----

TEST(SystematicReplicates, ChecksItsInputsInOrder) {
  // half sums to 2, a sample size of 2; bad puts 1.5 at unit 1.
  const std::vector<double> half = {0.5, 0.5, 0.5, 0.5};
  const std::vector<double> bad = {0.5, 1.5, 0.5, 0.5};
  struct Case {
    std::vector<std::uint64_t> order;
    std::vector<double> pi;
    std::uint64_t r;
    const char* message;
  };
  // Each case fails one check while passing the ones before it, so the order is length,
  // permutation, replicate count, probability range, then sample size against r. For example, {0,
  // 1, 2} with bad and r = 0 still reports the length.
  const std::vector<Case> cases = {
      {{0, 1, 2}, half, 1, "order and pi must have the same length"},
      {{0, 1, 2}, bad, 0, "order and pi must have the same length"},
      {{1, 1, 0, 2}, half, 1, "order must be a permutation of the unit indices"},
      {{0, 4, 1, 2}, half, 1, "order must be a permutation of the unit indices"},
      {{0, 1, 2, U64_MAX - 2147483647}, half, 0, "order must be a permutation of the unit indices"},  // an R NA
      {{0, 1, 2, 3}, bad, 0, "at least one replicate is needed"},
      {{0, 1, 2, 3}, bad, 1, "inclusion probabilities must lie in [0, 1]"},
      {{0, 1, 2, 3}, {0.5, std::nan(""), 0.5, 0.5}, 1, "inclusion probabilities must lie in [0, 1]"},
      {{0, 1, 2, 3}, {0.5, -1e-300, 0.5, 0.5}, 1, "inclusion probabilities must lie in [0, 1]"},
      {{0, 1, 2, 3}, half, 3, "the sample size 2.00 is smaller than the number of replicates 3"},
      {{0, 1, 2}, {0.5, 0.5, 0.5}, 2, "the sample size 1.50 is smaller than the number of replicates 2"},
      {{0, 1, 2, 3}, half, U64_MAX,
       "the sample size 2.00 is smaller than the number of replicates 18446744073709551615"},
  };
  for (const Case& c : cases) {
    // The seed is fixed because validation does not depend on it.
    EXPECT_EQ(error_of(systematic_replicates(c.order, c.pi, c.r, 1)), c.message);
  }
  // Two replicates from a sample size a hair below 2 are accepted.
  EXPECT_TRUE(systematic_replicates(std::vector<std::uint64_t>{0, 1}, std::vector<double>{1.0, 1.0 - 5e-10}, 2, 1).ok());
  // Probabilities of 0 and 1 are valid; -0.0 is a zero.
  EXPECT_TRUE(systematic_replicates(std::vector<std::uint64_t>{0, 1}, std::vector<double>{1.0, -0.0}, 1, 1).ok());
}

TEST(SystematicReplicates, OneReplicateTakesEveryUnitWhoseStretchHoldsAPoint) {
  // pi = 0.5 each, r = 1: points u and u + 1 on the line [0, 2).
  const std::vector<double> pi = {0.5, 0.5, 0.5, 0.5};
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    // With r = 1 the start is this first draw u in [0, 1), and the points are u and u + 1. The
    // stretches are [0, .5), [.5, 1), [1, 1.5) and [1.5, 2). For example, u = 0.3 hits units 0 and
    // 2.
    const double u = EngineRng::from_seed(seed).next_f64();
    auto res = systematic_replicates(identity(4), pi, 1, seed);
    ASSERT_TRUE(res.ok());
    const std::vector<bool> want = {u < 0.5, u >= 0.5, u < 0.5, u >= 0.5};
    EXPECT_EQ(res.value(), want) << "seed " << seed;
  }
}

TEST(SystematicReplicates, ReplicatesShareTheIntervalWithTheirOwnStarts) {
  // r = 2: starts in [0, 2), interval 2; each replicate holds one unit, the
  // one whose stretch of width 0.5 holds its start. Rows are in unit order
  // although the line runs along `order`.
  const std::vector<double> pi = {0.5, 0.5, 0.5, 0.5};
  const std::vector<std::uint64_t> order = {2, 0, 3, 1};
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    EngineRng rng = EngineRng::from_seed(seed);
    // One draw per replicate, in replicate order, scaled by r = 2.
    const double s0 = rng.next_f64() * 2.0;
    const double s1 = rng.next_f64() * 2.0;
    auto res = systematic_replicates(order, pi, 2, seed);
    ASSERT_TRUE(res.ok());
    std::vector<bool> want(8, false);
    // The matrix is unit-major: the cell for unit k, replicate j is k * r + j. For example, s0 =
    // 1.3 gives position 2, which is unit order[2] = 3 and cell 6.
    want[order[static_cast<std::size_t>(s0 / 0.5)] * 2 + 0] = true;
    want[order[static_cast<std::size_t>(s1 / 0.5)] * 2 + 1] = true;
    EXPECT_EQ(res.value(), want) << "seed " << seed;
  }
}

TEST(SystematicReplicates, UnitsWithProbabilityZeroOrOne) {
  const std::vector<double> pi = {0.0, 1.0, 0.0, 1.0, 1.0, 0.0};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    // Zero-probability units have stretches of width zero and are never hit. With r = 1 each unit
    // of probability 1 covers a whole interval, so it is always hit, even in reversed order.
    auto res = systematic_replicates(std::vector<std::uint64_t>{5, 4, 3, 2, 1, 0}, pi, 1, seed);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.value(), (std::vector<bool>{false, true, false, true, true, false}));
  }
}

// Probabilities that sum to `total` with every value inside (0, 1).
std::vector<double> probabilities(EngineRng& rng, std::uint64_t n, std::uint64_t total) {
  // Sizes lie in [0.2, 1.2), all positive; .value() assumes inclusion_probabilities accepts them.
  std::vector<double> size(n);
  for (double& s : size) s = 0.2 + rng.next_f64();
  auto pi = inclusion_probabilities(size, total);
  return pi.value();
}

TEST(SystematicReplicates, SelectionFrequenciesMatchTheProbabilities) {
  EngineRng setup = EngineRng::from_seed(77);
  // A total of 9 over r = 3 gives an interval of 3, so each replicate takes exactly 3 units, as
  // checked below.
  const std::uint64_t n = 30, r = 3, seeds = 3000;
  const std::vector<double> pi = probabilities(setup, n, 9);
  std::vector<std::uint64_t> order = identity(n);
  setup.shuffle(order);
  std::vector<double> count(n, 0.0);
  for (std::uint64_t seed = 0; seed < seeds; ++seed) {
    auto res = systematic_replicates(order, pi, r, seed);
    ASSERT_TRUE(res.ok());
    const std::vector<bool>& m = res.value();
    for (std::uint64_t j = 0; j < r; ++j) {
      std::uint64_t size = 0;
      for (std::uint64_t k = 0; k < n; ++k) size += m[k * r + j];
      ASSERT_EQ(size, 3u) << "seed " << seed << ", replicate " << j;  // 9 / 3 units in every replicate
    }
    for (std::uint64_t k = 0; k < n; ++k) {
      for (std::uint64_t j = 0; j < r; ++j) count[k] += m[k * r + j];
    }
  }
  // Unit k appears in each of the seeds * r replicates with probability pi_k / r.
  for (std::uint64_t k = 0; k < n; ++k) {
    // A binomial bound. For pi = 0.3: q = 0.1 and trials = 9000, so the mean is 900 and sd ≈ 28.5,
    // which allows about ±142.
    const double trials = static_cast<double>(seeds * r), q = pi[k] / static_cast<double>(r);
    const double sd = std::sqrt(trials * q * (1 - q));
    EXPECT_NEAR(count[k], trials * q, 5 * sd) << "unit " << k;
  }
}

TEST(SystematicReplicates, EqualArgumentsAndSeedGiveEqualMatrices) {
  EngineRng setup = EngineRng::from_seed(5);
  const std::vector<double> pi = probabilities(setup, 200, 40);
  const std::vector<std::uint64_t> order = identity(200);
  const auto a = systematic_replicates(order, pi, 4, 123).value();
  EXPECT_EQ(a, systematic_replicates(order, pi, 4, 123).value());
  // A different seed is expected to change the matrix.
  EXPECT_NE(a, systematic_replicates(order, pi, 4, 124).value());
}

// ---- Hilbert order ----

TEST(HilbertOrder, CornersOfTheUnitSquare) {
  // Units are 0 (1,1), 1 (0,0), 2 (1,0) and 3 (0,1). At bits 1 the curve runs (0,0), (0,1), (1,1),
  // (1,0), unlike the 4 x 4 curve below, which steps right first.
  const std::vector<double> corners = {1, 1, 0, 0, 1, 0, 0, 1};
  auto res = hilbert_order(corners, 1);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), (std::vector<std::uint64_t>{1, 3, 0, 2}));
}

TEST(HilbertOrder, FollowsTheCurveThroughAFourByFourGrid) {
  // The 16 cells in curve order; the points are given in another order.
  const std::vector<std::pair<int, int>> curve = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 2}, {0, 3}, {1, 3}, {1, 2},
                                                  {2, 2}, {2, 3}, {3, 3}, {3, 2}, {3, 1}, {2, 1}, {2, 0}, {3, 0}};
  std::vector<double> coords;
  // Rows are written from the top, so unit u sits at (u % 4, 3 − u / 4) and index order is not
  // curve order.
  for (int y = 3; y >= 0; --y) {
    for (int x = 0; x < 4; ++x) {
      coords.push_back(x);
      coords.push_back(y);
    }
  }
  auto res = hilbert_order(coords, 2);
  ASSERT_TRUE(res.ok());
  for (std::size_t k = 0; k < 16; ++k) {
    const std::uint64_t u = res.value()[k];
    EXPECT_EQ(coords[2 * u], curve[k].first) << "position " << k;
    EXPECT_EQ(coords[2 * u + 1], curve[k].second) << "position " << k;
  }
}

TEST(HilbertOrder, ConsecutiveUnitsAreNeighbouringCellsOnAFullGrid) {
  // Every cell of a 32 x 32 grid once, shuffled: the curve visits all cells,
  // each step to an edge-adjacent one.
  EngineRng rng = EngineRng::from_seed(3);
  std::vector<std::uint64_t> cells = identity(1024);
  rng.shuffle(cells);
  std::vector<double> coords;
  for (std::uint64_t c : cells) {
    // Each axis spans 31 * 0.25 = 7.75. With bits 5 (h = 31), x maps back to (c % 32) * 0.25 /
    // 7.75 * 31 = c % 32, one point per cell.
    coords.push_back(static_cast<double>(c % 32) * 0.25 - 3.0);
    coords.push_back(static_cast<double>(c / 32) * 0.25 + 10.0);
  }
  auto res = hilbert_order(coords, 5);
  ASSERT_TRUE(res.ok());
  const std::vector<std::uint64_t>& order = res.value();
  ASSERT_EQ(order.size(), 1024u);
  std::vector<char> seen(1024, 0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    ASSERT_LT(order[k], 1024u);
    EXPECT_FALSE(seen[order[k]]);
    seen[order[k]] = 1;
    if (k > 0) {
      const double step = std::fabs(coords[2 * order[k]] - coords[2 * order[k - 1]]) +
                          std::fabs(coords[2 * order[k] + 1] - coords[2 * order[k - 1] + 1]);
      // The coordinates are quarter steps with exact offsets, so an edge step differs by exactly
      // 0.25.
      EXPECT_EQ(step, 0.25) << "position " << k;
    }
  }
  // cells[unit] is the grid cell a unit was placed on; cell 0 is (−3, 10).
  EXPECT_EQ(cells[order[0]], 0u);  // starts in the corner (min x, min y)
}

TEST(HilbertOrder, DegenerateSetsAndTies) {
  // Both extremes of the allowed bits are included. Zero extent still gives one cell, so ties keep
  // index order.
  for (std::uint32_t bits : {1u, 16u, 31u}) {
    auto one = hilbert_order(std::vector<double>{4.5, -2.0}, bits);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.value(), std::vector<std::uint64_t>{0});
    auto same = hilbert_order(std::vector<double>(10, 7.25), bits);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value(), identity(5));
  }
  // Units on one cell keep their index order.
  auto res = hilbert_order(std::vector<double>{0, 0, 3, 3, 0.1, 0.1, 3, 3, 0, 0}, 1);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), (std::vector<std::uint64_t>{0, 2, 4, 1, 3}));
}

TEST(HilbertOrder, ScalesBothAxesByTheLongerSide) {
  // x spans 4, y spans 1: with bits = 2 (h = 3) y = 1 maps to round(0.75) =
  // 1, not 3, so (4, 1) is cell (3, 1), reached before (3, 0).
  auto res = hilbert_order(std::vector<double>{4, 0, 0, 0, 4, 1, 0, 1}, 2);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), (std::vector<std::uint64_t>{1, 3, 2, 0}));
  // A horizontal line: Y = 0 everywhere, so the order is the bottom row of
  // the curve.
  auto line = hilbert_order(std::vector<double>{3, 5, 0, 5, 2, 5, 1, 5}, 2);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line.value(), (std::vector<std::uint64_t>{1, 3, 2, 0}));
}

TEST(HilbertOrder, HalvesRoundAwayFromZero) {
  // Side 2, bits = 1 (h = 1): x = 1 scales to exactly 0.5 and rounds to cell
  // 1, the cell of x = 2 (index 3), after the cell of x = 0 (index 0).
  auto res = hilbert_order(std::vector<double>{0, 0, 1, 0, 2, 0}, 1);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), (std::vector<std::uint64_t>{0, 1, 2}));
  // The unit at x = 1 now has index 0. It shares cell 1 with x = 2 and comes after the x = 0 unit.
  auto swapped = hilbert_order(std::vector<double>{1, 0, 0, 0, 2, 0}, 1);
  ASSERT_TRUE(swapped.ok());
  EXPECT_EQ(swapped.value(), (std::vector<std::uint64_t>{1, 0, 2}));
}

TEST(HilbertOrder, HugeCoordinateSpreadsStayOnTheGrid) {
  // The spread overflows to infinity; the order is still a permutation.
  auto res = hilbert_order(std::vector<double>{-1e308, 0, 1e308, 0, 0, 1e308}, 4);
  ASSERT_TRUE(res.ok());
  std::vector<std::uint64_t> sorted = res.value();
  std::sort(sorted.begin(), sorted.end());
  // Only a permutation is required here, not a particular order.
  EXPECT_EQ(sorted, identity(3));
}

// The curve index as the textbook loop computes it, with its branches.
std::uint64_t reference_index(std::uint64_t x, std::uint64_t y, std::uint64_t n) {
  std::uint64_t d = 0;
  // s walks the bits of x and y from the highest down.
  for (std::uint64_t s = n / 2; s > 0; s /= 2) {
    const std::uint64_t rx = (x & s) ? 1 : 0;
    const std::uint64_t ry = (y & s) ? 1 : 0;
    // The quadrant adds s² times 0, 1, 2 or 3 for (rx, ry) = (0,0), (0,1), (1,1), (1,0). For
    // example, (1,0) with n = 2 gives 3.
    d += s * s * ((3 * rx) ^ ry);
    // Reflects and transposes so the next, smaller square is read in the canonical orientation.
    if (ry == 0) {
      if (rx == 1) {
        x = n - 1 - x;
        y = n - 1 - y;
      }
      std::swap(x, y);
    }
  }
  return d;
}

TEST(HilbertOrder, MatchesASortOfTheTextbookIndexAtEveryResolution) {
  EngineRng rng = EngineRng::from_seed(12);
  for (std::uint32_t bits : {1u, 3u, 11u, 22u, 31u}) {
    for (int lattice = 0; lattice < 2; ++lattice) {
      // 3000 points: uniform, or on a 7 x 7 lattice (many equal indices).
      std::vector<double> coords(6000);
      // Lattice values are the integers 0..6, giving many equal indices. Sorting (index, unit)
      // pairs then expects ties in unit index order.
      for (double& v : coords) v = lattice ? std::floor(rng.next_f64() * 7.0) : rng.next_f64() * 50.0 - 20.0;
      double min_x = coords[0], max_x = coords[0], min_y = coords[1], max_y = coords[1];
      for (std::size_t k = 0; k < 3000; ++k) {
        min_x = std::min(min_x, coords[2 * k]);
        max_x = std::max(max_x, coords[2 * k]);
        min_y = std::min(min_y, coords[2 * k + 1]);
        max_y = std::max(max_y, coords[2 * k + 1]);
      }
      // Both axes share the longer side, and h = 2^bits − 1 with rounding, which mirrors the
      // mapping the tests above trace.
      const double side = std::max(max_x - min_x, max_y - min_y);
      const std::uint64_t n = std::uint64_t{1} << bits;
      const double h = static_cast<double>(n - 1);
      std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
      for (std::uint64_t k = 0; k < 3000; ++k) {
        const auto gx = static_cast<std::uint64_t>(std::round((coords[2 * k] - min_x) / side * h));
        const auto gy = static_cast<std::uint64_t>(std::round((coords[2 * k + 1] - min_y) / side * h));
        want.emplace_back(reference_index(gx, gy, n), k);
      }
      std::sort(want.begin(), want.end());
      auto res = hilbert_order(coords, bits);
      ASSERT_TRUE(res.ok());
      ASSERT_EQ(res.value().size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(res.value()[k], want[k].second) << "bits " << bits << ", position " << k;
      }
    }
  }
}

TEST(HilbertOrder, ChecksItsInputsInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  // Empty and odd-length inputs are shape errors, reported before the bits check even when bits is
  // 0.
  EXPECT_EQ(error_of(hilbert_order(std::vector<double>{}, 8)), "coords must be an n x 2 matrix");
  EXPECT_EQ(error_of(hilbert_order(std::vector<double>{1, 2, 3}, 0)), "coords must be an n x 2 matrix");
  for (std::uint32_t bits : {0u, 32u, 4294967295u}) {
    // NaN is present but bits is checked first.
    EXPECT_EQ(error_of(hilbert_order(std::vector<double>{1, std::nan("")}, bits)), "bits must lie between 1 and 31");
  }
  // With valid bits the NaN is reported.
  EXPECT_EQ(error_of(hilbert_order(std::vector<double>{1, std::nan("")}, 31)), "coordinates must be finite");
  EXPECT_EQ(error_of(hilbert_order(std::vector<double>{1, 2, -inf, 0}, 1)), "coordinates must be finite");
}

TEST(HilbertOrder, ColumnsGiveTheOrderOfTheRowMajorPoints) {
  // Layouts where the order is decided by many ties, by an outlier or by
  // the resolution: the column form agrees with the row-major form.
  EngineRng rng = EngineRng::from_seed(11);
  // Layouts: uniform; a 20 x 20 lattice of quarter steps; an x spread of 1e-7 at a large offset;
  // one outlier that crowds the rest into a few cells; and a single point.
  std::vector<std::vector<double>> layouts(4);
  for (int k = 0; k < 3000; ++k) {
    const double u = rng.next_f64(), v = rng.next_f64();
    layouts[0].insert(layouts[0].end(), {u, v});
    layouts[1].insert(layouts[1].end(), {std::floor(u * 20) / 4, std::floor(v * 20) / 4});
    layouts[2].insert(layouts[2].end(), {u * 1e-7 + 400000.5, v * 3 - 7});
    layouts[3].insert(layouts[3].end(), {u, k == 1234 ? 1e5 : v});
  }
  layouts.push_back({2.5, -1.0});
  for (const std::vector<double>& rows : layouts) {
    const std::size_t n = rows.size() / 2;
    std::vector<double> x(n), y(n);
    for (std::size_t k = 0; k < n; ++k) {
      x[k] = rows[2 * k];
      y[k] = rows[2 * k + 1];
    }
    for (std::uint32_t bits : {1u, 7u, 16u, 31u}) {
      auto want = hilbert_order(rows, bits);
      auto got = hilbert_order_columns(x, y, bits);
      ASSERT_TRUE(want.ok() && got.ok());
      EXPECT_EQ(got.value(), want.value()) << "n " << n << ", bits " << bits;
    }
  }
}

TEST(HilbertOrder, ColumnsAreCheckedLikeRows) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> none, one = {1}, two = {1, 2}, bad = {1, std::nan("")};
  EXPECT_EQ(error_of(hilbert_order_columns(none, none, 8)), "coords must be an n x 2 matrix");
  // Columns of different length are a shape error.
  EXPECT_EQ(error_of(hilbert_order_columns(one, two, 0)), "coords must be an n x 2 matrix");
  EXPECT_EQ(error_of(hilbert_order_columns(bad, bad, 32)), "bits must lie between 1 and 31");
  EXPECT_EQ(error_of(hilbert_order_columns(two, bad, 31)), "coordinates must be finite");
  EXPECT_EQ(error_of(hilbert_order_columns(std::vector<double>{-inf, 0}, two, 1)), "coordinates must be finite");
}

}  // namespace
}  // namespace larkspur
