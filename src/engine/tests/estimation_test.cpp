/*
 * Checks the survey estimators against worked numbers and against a direct reference. The
 * Horvitz-Thompson total and the shared input check are pinned by their exact error messages and
 * checking order. The simple-random-sampling variance is pinned by its formula, evaluated with a
 * fixed grouping of operations. The local-mean variance must equal local_mean_reference bit for
 * bit on random and awkward layouts. Error texts are compared as strings through error_of, so a
 * change in wording or in check order fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <string>
#include <vector>

#include "estimation.hpp"
#include "rng.hpp"

namespace larkspur {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A Status converts to true when it carries an error, so an ok status maps to "<ok>" and compares
// against expected messages like any other text.
std::string error_of(const Status& s) { return s ? s->message : std::string("<ok>"); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message;
}

// Compares object representations, so -0.0 and 0.0 differ and a NaN matches only a NaN with the
// same bits; used wherever the fast estimator must reproduce the reference exactly rather than
// within a tolerance.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Brace-list friendly front ends of the operations under test.
using Vec = std::vector<double>;
using Flags = std::vector<bool>;
Status check(const Vec& y, const Vec& pi, const Flags& s) { return check_sample_inputs(y, pi, s); }
Result<double> ht(const Vec& y, const Vec& pi, const Flags& s) { return ht_total(y, pi, s); }
Result<double> srs(const Vec& y, const Flags& s, std::int64_t big_n) { return srs_variance(y, s, big_n); }
Result<double> lmv(const Vec& coords, std::uint64_t d, const Vec& y, const Vec& pi, const Flags& s, std::uint64_t k) {
  return local_mean_variance(coords, d, y, pi, s, k);
}

// ---- Horvitz-Thompson total and the shared input check ----

TEST(HtTotal, WorkedExample) {
  // 10 / 0.5 + 20 / 0.25 = 20 + 80 = 100; unit 2 is unsampled and adds nothing.
  auto r = ht({10, 20, 30}, {0.5, 0.25, 1}, {true, true, false});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 100.0);
}

TEST(HtTotal, EmptySampleGivesZeroAndCertaintyUnitsAreAccepted) {
  // An all-unsampled sample sums to zero, and the NaN and negative pi are accepted because only
  // sampled units are checked; a pi of exactly 1 lies inside the accepted range.
  EXPECT_EQ(ht({1, 2}, {kNaN, -3}, {false, false}).value(), 0.0);
  EXPECT_EQ(ht({4, 6}, {1, 1}, {true, true}).value(), 10.0);
}

TEST(HtTotal, SumsInUnitOrder) {
  // 1e16 + 1 + 1 loses both ones when added left to right.
  auto r = ht({1e16, 1, 1}, {1, 1, 1}, {true, true, true});
  // The expected value is the plain left-to-right sum, so pairwise, compensated or reordered
  // summation fails this test.
  EXPECT_EQ(r.value(), (1e16 + 1.0) + 1.0);
}

// Each case must give the same message from the input check and from ht, so ht reports the first
// failure in the check's order: lengths first, then units by index, with y before pi within a
// unit.
TEST(CheckSampleInputs, MessagesInOrder) {
  struct Case {
    std::vector<double> y, pi;
    std::vector<bool> sampled;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{1, 2}, {0.5}, {true, true}, "y, pi and sampled must have the same length"},
      {{1, 2}, {0.5, 0.5}, {true}, "y, pi and sampled must have the same length"},
      // Unit 0 is unsampled with a bad pi; unit 1 is sampled with y NaN.
      {{1, kNaN}, {-1, 0.5}, {false, true}, "y[1] of a sampled unit is not finite"},
      {{1, kInf}, {0.5, 0.5}, {true, true}, "y[1] of a sampled unit is not finite"},
      // y of unit i is checked before its pi, and unit order decides.
      {{1, kNaN}, {0, 0.5}, {true, true}, "pi[0] of a sampled unit must lie in (0, 1]"},
      {{1, 2}, {0.5, 0}, {true, true}, "pi[1] of a sampled unit must lie in (0, 1]"},
      {{1, 2}, {0.5, 1.0000001}, {true, true}, "pi[1] of a sampled unit must lie in (0, 1]"},
      {{1, 2}, {0.5, kNaN}, {true, true}, "pi[1] of a sampled unit must lie in (0, 1]"},
      {{1, 2}, {0.5, -0.5}, {true, true}, "pi[1] of a sampled unit must lie in (0, 1]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(check(c.y, c.pi, c.sampled)), c.message);
    EXPECT_EQ(error_of(ht(c.y, c.pi, c.sampled)), c.message);
  }
  // Unsampled units may carry any y and pi, even NaN, without an error.
  EXPECT_FALSE(check({kNaN, 1}, {kNaN, 1}, {false, true}));
}

// ---- SRS variance ----

TEST(SrsVariance, WorkedExamples) {
  // With N equal to the sample size 4, the finite population correction 1 - 4/4 is zero, so the
  // variance is exactly 0.
  EXPECT_EQ(srs({1, 2, 3, 4}, {true, true, true, true}, 4).value(), 0.0);
  const double v = srs({1, 2, 3, 4}, {true, true, true, true}, 8).value();
  // The estimate is (1 - n/N) N^2 s^2 / n. For 1 to 4 the mean is 2.5 and the squared deviations
  // sum to 5, so s^2 = 5/3, and 0.5 * 64 * 5/3 / 4 = 40/3. EXPECT_EQ holds the code to this
  // grouping.
  EXPECT_EQ(v, ((1.0 - 4.0 / 8.0) * 64.0) * ((5.0) / 3.0) / 4.0);
  EXPECT_NEAR(v, 40.0 / 3.0, 1e-12);
}

TEST(SrsVariance, UsesOnlySampledUnits) {
  // Unsampled entries, including a NaN, are skipped, and the sampled values keep their order 1, 2,
  // 3, 4, so the result must match exactly.
  const double v = srs({1, 100, 2, 3, kNaN, 4}, {true, false, true, true, false, true}, 8).value();
  EXPECT_EQ(v, srs({1, 2, 3, 4}, {true, true, true, true}, 8).value());
}

TEST(SrsVariance, Failures) {
  // Failures come in this order: a length mismatch, then fewer than two sampled units (reported
  // even with a negative population size), then a population smaller than the sample, down to the
  // int64 minimum.
  EXPECT_EQ(error_of(srs({1, 2}, {true}, 5)), "y and sampled must have the same length");
  EXPECT_EQ(error_of(srs({1, 2}, {true, false}, 5)), "at least two sampled units are needed");
  EXPECT_EQ(error_of(srs({1, 2}, {true, false}, -5)), "at least two sampled units are needed");
  EXPECT_EQ(error_of(srs({}, {}, 5)), "at least two sampled units are needed");
  EXPECT_EQ(error_of(srs({1, 2}, {true, true}, 1)), "the population size must be at least the sample size");
  EXPECT_EQ(error_of(srs({1, 2}, {true, true}, -1)), "the population size must be at least the sample size");
  EXPECT_EQ(error_of(srs({1, 2}, {true, true}, std::numeric_limits<std::int64_t>::min())),
            "the population size must be at least the sample size");
}

TEST(SrsVariance, NonFiniteSampledValuesPropagate) {
  // Unlike ht, srs does not reject non-finite sampled values; a NaN or an infinity yields a NaN
  // estimate.
  EXPECT_TRUE(std::isnan(srs({1, kNaN, 3}, {true, true, true}, 10).value()));
  EXPECT_TRUE(std::isnan(srs({1, kInf, 3}, {true, true, true}, 10).value()));
}

// ---- Local-mean variance ----

// The estimator exactly as defined: for each sampled unit a stable sort of
// the distances to all other sampled units, then the widened k-th distance.
double local_mean_reference(const std::vector<double>& coords, std::size_t d, const std::vector<double>& y,
                            const std::vector<double>& pi, const std::vector<bool>& sampled, std::size_t k) {
  // Sampled indices in ascending order. Ties in distance keep this order through the stable sort,
  // and unsampled units never enter a neighbourhood.
  std::vector<std::size_t> sample;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (sampled[i]) sample.push_back(i);
  }
  const std::size_t m = sample.size();
  double total = 0;
  for (std::size_t i : sample) {
    std::vector<std::pair<double, std::size_t>> pairs;
    for (std::size_t j : sample) {
      if (j == i) continue;
      double dist = 0;
      for (std::size_t c = 0; c < d; ++c) {
        // Squared Euclidean distance with no square root; the threshold and the tie rule act on
        // these squared values, which overflow to infinity for huge coordinates.
        dist += (coords[i * d + c] - coords[j * d + c]) * (coords[i * d + c] - coords[j * d + c]);
      }
      pairs.push_back({dist, j});
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The k-th nearest neighbour, with k clamped to the m - 1 other units; callers pass at least
    // two sampled units, so t >= 1 and pairs[t - 1] exists. For example, m = 5 and k = 1000 give t
    // = 4.
    const std::size_t t = std::min(m - 1, k);
    // The relative widening by 1e-12 lets distances that differ from the k-th only by rounding
    // join the neighbourhood; a zero threshold stays zero, so coincident points tie exactly.
    const double threshold = pairs[t - 1].first * 1.000000000001;
    std::vector<std::size_t> hood = {i};
    for (const auto& p : pairs) {
      // Pairs are sorted, so the first distance past the threshold ends the scan; the negated test
      // would also stop at a NaN.
      if (!(p.first <= threshold)) break;
      hood.push_back(p.second);
    }
    double sum = 0;
    // Summed in neighbourhood order: unit i first, then neighbours by distance and then by index.
    // The bitwise tests hold the estimator to this order.
    for (std::size_t h : hood) sum += y[h] / pi[h];
    const double a = static_cast<double>(hood.size());
    const double mean = sum / a;
    // The factor a / (a - 1) is finite because, with finite coordinates, the neighbourhood holds i
    // and at least t >= 1 neighbours.
    total += (y[i] / pi[i] - mean) * (y[i] / pi[i] - mean) * (a / (a - 1));
  }
  return total;
}

TEST(LocalMeanVariance, TwoUnitsGive400) {
  for (std::uint64_t k : {1, 2, 7}) {
    // Units at (0, 0) and (3, 4) have y/pi of 10 and 30. The local mean is 20 and each squared
    // deviation is 100; times 2 / 1 that gives 200 per unit and 400 in total. With only one other
    // unit, every k reaches the same neighbourhood.
    auto r = lmv({0, 0, 3, 4}, 2, {5, 15}, {0.5, 0.5}, {true, true}, k);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 400.0);
  }
  // The same in one and three dimensions, with unsampled units around.
  EXPECT_EQ(lmv({0, 9, 1}, 1, {5, kNaN, 15}, {0.5, kNaN, 0.5}, {true, false, true}, 1).value(), 400.0);
  EXPECT_EQ(lmv({0, 0, 0, 1, 2, 3}, 3, {5, 15}, {0.5, 0.5}, {true, true}, 3).value(), 400.0);
}

TEST(LocalMeanVariance, TiesAtTheThresholdAreAllIncluded) {
  // Unit 0 at the centre, units 1 to 3 at distance 1: with k = 1 unit 0's
  // neighbourhood holds all four units.
  const std::vector<double> coords = {0, 0, 1, 0, 0, 1, -1, 0};
  const std::vector<double> y = {1, 2, 4, 8};
  const std::vector<double> pi = {0.5, 0.5, 0.5, 0.5};
  const std::vector<bool> s = {true, true, true, true};
  EXPECT_TRUE(same_bits(lmv(coords, 2, y, pi, s, 1).value(), local_mean_reference(coords, 2, y, pi, s, 1)));
  // Three units at one point, k = 1: every neighbourhood is all three.
  const std::vector<double> same = {2, 2, 2, 2, 2, 2};
  // All squared distances are 0, and 0 <= 0 keeps every other unit, so each of the three
  // neighbourhoods has a = 3.
  const std::vector<double> y3 = {1, 2, 6};
  const std::vector<double> pi3 = {1, 1, 1};
  // Local mean 3 for everyone: (4 + 1 + 9) * 1.5.
  EXPECT_EQ(lmv(same, 2, y3, pi3, {true, true, true}, 1).value(), 21.0);
}

TEST(LocalMeanVariance, LargeKUsesTheWholeSample) {
  const std::vector<double> coords = {0, 1, 5, 6, 20};
  const std::vector<double> y = {3, 1, 4, 1, 5};
  const std::vector<double> pi = {0.3, 0.6, 0.9, 0.2, 0.5};
  const std::vector<bool> s(5, true);
  // With five sampled units, k = 4 already reaches every other unit, and k = 1000 clamps to the
  // same t = 4.
  EXPECT_TRUE(same_bits(lmv(coords, 1, y, pi, s, 4).value(),
                        lmv(coords, 1, y, pi, s, 1000).value()));
}

TEST(LocalMeanVariance, Failures) {
  const std::vector<bool> two = {true, true};
  EXPECT_EQ(error_of(lmv({0, 1}, 1, {1, 2}, {0.5}, two, 1)), "y, pi and sampled must have the same length");
  EXPECT_EQ(error_of(lmv({0, 1}, 1, {1, kNaN}, {0.5, 0.5}, two, 1)), "y[1] of a sampled unit is not finite");
  EXPECT_EQ(error_of(lmv({0, 1}, 1, {1, 2}, {0.5, 2}, two, 1)), "pi[1] of a sampled unit must lie in (0, 1]");
  // The input check comes before the shape check.
  EXPECT_EQ(error_of(lmv({0}, 0, {1, kNaN}, {0.5, 0.5}, two, 1)), "y[1] of a sampled unit is not finite");
  // With d = 0 the expected length is 2 * 0 = 0, which two coordinates do not match; the message
  // prints n and d as given, including the unsigned maximum below.
  EXPECT_EQ(error_of(lmv({0, 1}, 0, {1, 2}, {0.5, 0.5}, two, 1)), "coords must be an 2 x 0 matrix");
  EXPECT_EQ(error_of(lmv({0, 1, 2}, 2, {1, 2}, {0.5, 0.5}, two, 1)), "coords must be an 2 x 2 matrix");
  EXPECT_EQ(error_of(lmv({0, 1}, 18446744073709551615ULL, {1, 2}, {0.5, 0.5}, two, 1)),
            "coords must be an 2 x 18446744073709551615 matrix");
  // A d whose product with n wraps around to the length must still fail.
  EXPECT_EQ(error_of(lmv({}, 9223372036854775808ULL, {1, 2}, {0.5, 0.5}, two, 1)),
            "coords must be an 2 x 9223372036854775808 matrix");
  EXPECT_EQ(error_of(lmv({0, 1}, 1, {1, 2}, {0.5, 0.5}, two, 0)), "k must be at least 1");
  // k is checked before the sample count and before coordinate finiteness: only one unit is
  // sampled and a coordinate is NaN, yet the k error wins.
  EXPECT_EQ(error_of(lmv({0, kNaN}, 1, {1, 2}, {0.5, 0.5}, {true, false}, 0)), "k must be at least 1");
  // With a valid k, too few sampled units is reported before the unsampled unit's NaN coordinate.
  EXPECT_EQ(error_of(lmv({0, kNaN}, 1, {1, 2}, {0.5, 0.5}, {true, false}, 1)),
            "at least two sampled units are needed");
  // Coordinates of unsampled units must be finite too.
  EXPECT_EQ(error_of(lmv({0, 1, kInf}, 1, {1, 2, 3}, {0.5, 0.5, 0.5}, {true, true, false}, 1)),
            "coordinates must be finite");
}

// Random populations on a coarse lattice (many equal distances, duplicate
// points), random y, pi and samples, against the definition bit for bit.
TEST(LocalMeanVariance, FastNeighbourhoodsMatchTheDefinitionBitForBit) {
  // A fixed seed makes every case reproducible; the failure message prints d, n, rep and k to find
  // it again.
  EngineRng rng = EngineRng::from_seed(20261213);
  int cases = 0;
  for (std::size_t d : {1, 2, 3, 5}) {
    for (std::size_t n : {2, 3, 5, 17, 60, 250}) {
      for (int rep = 0; rep < 6; ++rep) {
        // Even reps use a bound of 1 + below(4), far smaller than the odd reps' 1 + below(50), so
        // points coincide and distances tie more often.
        const std::uint64_t lattice = 1 + rng.below(rep % 2 == 0 ? 4 : 50);
        std::vector<double> coords(n * d);
        for (double& c : coords) {
          // Reps 0 and 3 scale by 0.1, which doubles cannot hold exactly, so distances that would
          // be equal can differ by rounding and exercise the widened threshold.
          c = static_cast<double>(rng.below(lattice)) * (rep % 3 == 0 ? 0.1 : 1.0);
        }
        std::vector<double> y(n), pi(n);
        std::vector<bool> s(n);
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i) {
          y[i] = rng.next_f64() * 100 - 30;
          pi[i] = 0.05 + 0.95 * rng.next_f64();
          s[i] = rng.next_f64() < 0.6;
          if (s[i]) ++m;
        }
        // The reference needs two sampled units, so the first and last units are forced in; they
        // are distinct because n is at least 2.
        if (m < 2) s[0] = s[n - 1] = true;
        for (std::uint64_t k : {1, 2, 3, 5, 100}) {
          const double fast = lmv(coords, d, y, pi, s, k).value();
          const double slow = local_mean_reference(coords, d, y, pi, s, k);
          ASSERT_TRUE(same_bits(fast, slow)) << "d " << d << " n " << n << " rep " << rep << " k " << k << ": " << fast
                                             << " vs " << slow;
          ++cases;
        }
      }
    }
  }
  // 4 dimensions times 6 sizes times 6 reps times 5 values of k gives 720 comparisons.
  EXPECT_EQ(cases, 4 * 6 * 6 * 5);
}

// Continuous planar points with clusters, outliers and a thin strip, where
// the grid search must not miss units just beyond a ring.
TEST(LocalMeanVariance, PlanarGridMatchesTheDefinitionOnAwkwardLayouts) {
  EngineRng rng = EngineRng::from_seed(7);
  for (int layout = 0; layout < 5; ++layout) {
    const std::size_t n = 400;
    std::vector<double> coords(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      double x = rng.next_f64(), yy = rng.next_f64();
      if (layout == 1 && i % 3 == 0) x = 0.5 + x * 1e-6, yy = 0.5 + yy * 1e-6;  // tight cluster
      if (layout == 2) yy = yy * 1e-9;                                          // thin strip
      if (layout == 3 && i < 4) x = 1e6 * (i + 1);                               // far outliers
      if (layout == 4) x = 1e8 + x * 1e-3, yy = -1e8 + yy * 1e-3;               // far from the origin
      coords[2 * i] = x;
      coords[2 * i + 1] = yy;
    }
    std::vector<double> y(n), pi(n, 0.25);
    std::vector<bool> s(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = rng.next_f64() * 10;
      s[i] = rng.next_f64() < 0.5;
    }
    for (std::uint64_t k : {1, 3, 8}) {
      ASSERT_TRUE(same_bits(lmv(coords, 2, y, pi, s, k).value(),
                            local_mean_reference(coords, 2, y, pi, s, k)))
          << "layout " << layout << " k " << k;
    }
  }
}

// The layouts of real frames in one to five coordinates: a far outlier,
// tight clusters, all units at one point, units geocoded to a few
// addresses (many sharing a point).
TEST(LocalMeanVariance, TreeNeighbourhoodsMatchTheDefinitionOnFrameLayouts) {
  EngineRng rng = EngineRng::from_seed(19);
  for (const char* kind : {"outlier", "clustered", "one point", "addresses"}) {
    for (std::size_t d = 1; d <= 5; ++d) {
      const std::size_t n = 300;
      std::vector<double> coords(n * d);
      for (double& c : coords) c = rng.next_f64();
      const std::string k = kind;
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < d; ++a) {
          double& v = coords[i * d + a];
          // The outlier kind puts unit 7 at 1e5 in every coordinate, the clustered kind puts units
          // near five integer points with 1e-4 jitter, and the one point kind makes every distance
          // zero.
          if (k == "outlier" && i == 7) v = 1e5;
          if (k == "clustered") v = static_cast<double>(i % 5) + 1e-4 * v;
          if (k == "one point") v = -3.25;
          // Row i % 9 is already final because i % 9 <= i, so this frame has at most nine distinct
          // points.
          if (k == "addresses") v = coords[(i % 9) * d + a];
        }
      }
      std::vector<double> y(n), pi(n);
      std::vector<bool> s(n);
      for (std::size_t i = 0; i < n; ++i) {
        y[i] = rng.next_f64() * 50;
        pi[i] = 0.1 + 0.8 * rng.next_f64();
        s[i] = rng.next_f64() < 0.4;
      }
      for (std::uint64_t kk : {1, 4, 40}) {
        ASSERT_TRUE(same_bits(lmv(coords, d, y, pi, s, kk).value(), local_mean_reference(coords, d, y, pi, s, kk)))
            << kind << ", d = " << d << ", k = " << kk;
      }
    }
  }
}

// Coordinates column by column give the row-major estimate bit for bit, and
// the same failures.
TEST(LocalMeanVariance, ColumnsGiveTheRowMajorEstimate) {
  EngineRng rng = EngineRng::from_seed(23);
  for (std::size_t d = 1; d <= 5; ++d) {
    for (std::size_t n : {2u, 40u, 700u}) {
      std::vector<double> rows(n * d), columns(n * d), y(n), pi(n);
      std::vector<bool> s(n);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < d; ++c) {
          // Every third unit sits at the integer i % 7 in all coordinates, so many units coincide.
          // The same value goes to rows[i * d + c] in row-major order and to columns[c * n + i] in
          // column-major order.
          const double v = i % 3 == 0 ? static_cast<double>(i % 7) : rng.next_f64() * 100;
          rows[i * d + c] = v;
          columns[c * n + i] = v;
        }
        y[i] = rng.next_f64() * 50;
        pi[i] = 0.1 + 0.8 * rng.next_f64();
        // With n = 2 both units are sampled, so the sample-size check cannot fail.
        s[i] = n == 2 || rng.next_f64() < 0.3;
      }
      for (std::uint64_t k : {1, 4}) {
        auto want = local_mean_variance(rows, d, y, pi, s, k);
        auto got = local_mean_variance_columns(columns, d, y, pi, s, k);
        ASSERT_TRUE(want.ok() && got.ok());
        EXPECT_TRUE(same_bits(got.value(), want.value())) << "d = " << d << ", n = " << n << ", k = " << k;
      }
    }
  }
  auto columns = [](const Vec& coords, std::uint64_t d, const Vec& y, const Vec& pi, const Flags& s, std::uint64_t k) {
    return local_mean_variance_columns(coords, d, y, pi, s, k);
  };
  const std::vector<bool> two = {true, true}, first = {true, false, false};
  EXPECT_EQ(error_of(columns({0, 1}, 1, {1, kNaN}, {0.5, 0.5}, two, 1)),
            "y[1] of a sampled unit is not finite");
  EXPECT_EQ(error_of(columns({0, 1, 2}, 2, {1, 2}, {0.5, 0.5}, two, 1)),
            "coords must be an 2 x 2 matrix");
  EXPECT_EQ(error_of(columns({0, 1}, 1, {1, 2}, {0.5, 0.5}, two, 0)), "k must be at least 1");
  // Only the first of three units is sampled.
  EXPECT_EQ(error_of(columns({0, 1, 2}, 1, {1, 2, 3}, {0.5, 0.5, 0.5}, first, 1)),
            "at least two sampled units are needed");
  // In column order, unit 2's second coordinate is entry 1 * 3 + 2 = 5, kInf. Unit 2 is unsampled,
  // so this fails as the row-major call does.
  EXPECT_EQ(error_of(columns({0, 1, 5, 6, 7, kInf}, 2, {1, 2, 3}, {0.5, 0.5, 0.5},
                                                 {true, true, false}, 1)),
            "coordinates must be finite");
}

TEST(LocalMeanVariance, TinyExtentsAreSearchedCorrectly) {
  // Extents whose product underflows when the grid is sized by area.
  EngineRng rng = EngineRng::from_seed(5);
  const std::size_t n = 1500;
  Vec coords(2 * n), y(n), pi(n, 0.5);
  Flags s(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    // Coordinates are scaled by 1e-152, so squared distances are of order 1e-304 and below; all
    // 1500 units are sampled.
    coords[2 * i] = 1e-152 * rng.next_f64();
    coords[2 * i + 1] = 1e-152 * rng.next_f64();
    y[i] = rng.next_f64();
  }
  EXPECT_TRUE(same_bits(lmv(coords, 2, y, pi, s, 3).value(), local_mean_reference(coords, 2, y, pi, s, 3)));
}

TEST(LocalMeanVariance, HugeCoordinatesFallBackToTheScan) {
  // Squared distances from the points at plus or minus 1e200 overflow to infinity. For unit 3 at
  // (3, 3), k = 1 keeps only unit 4 at squared distance 2, while k = 2 makes the threshold
  // infinite and every unit joins, since infinity <= infinity.
  const std::vector<double> coords = {-1e200, 0, 1e200, 0, 0, 1e200, 3, 3, 4, 4};
  const std::vector<double> y = {1, 2, 3, 4, 5};
  const std::vector<double> pi(5, 0.5);
  const std::vector<bool> s(5, true);
  for (std::uint64_t k : {1, 2, 4}) {
    EXPECT_TRUE(same_bits(lmv(coords, 2, y, pi, s, k).value(),
                          local_mean_reference(coords, 2, y, pi, s, k)));
  }
}

}  // namespace
}  // namespace larkspur
