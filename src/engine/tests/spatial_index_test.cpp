#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "rng.hpp"
#include "spatial_index.hpp"

namespace larkspur {
namespace {

std::vector<std::uint64_t> iota_units(std::uint64_t n) {
  std::vector<std::uint64_t> v(n);
  std::iota(v.begin(), v.end(), std::uint64_t{0});
  return v;
}

double sq_dist(const std::vector<double>& c, std::uint64_t u, double x, double y) {
  const double dx = c[2 * u] - x;
  const double dy = c[2 * u + 1] - y;
  return dx * dx + dy * dy;
}

// Reference answer: scan every member. On point sets without near-ties
// (distances that differ by at most 1e-12 without being equal) the ring
// search must agree with it exactly.
std::optional<NearestMembers> brute_force(const std::vector<double>& c, const std::vector<char>& member, double x,
                                          double y, std::uint64_t exclude) {
  double best = std::numeric_limits<double>::infinity();
  for (std::uint64_t u = 0; u < member.size(); ++u) {
    if (member[u] && u != exclude) best = std::min(best, sq_dist(c, u, x, y));
  }
  NearestMembers out;
  for (std::uint64_t u = 0; u < member.size(); ++u) {
    if (member[u] && u != exclude && std::fabs(sq_dist(c, u, x, y) - best) <= 1e-12) out.units.push_back(u);
  }
  if (out.units.empty()) return std::nullopt;
  out.distance = best;
  return out;
}

void expect_same(const std::optional<NearestMembers>& got, const std::optional<NearestMembers>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->distance, want->distance);
  EXPECT_EQ(got->units, want->units);
}

TEST(SpatialIndex, GridIsSizedForFourMembersPerCell) {
  struct Case {
    std::uint64_t m;
    std::uint64_t g;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{4, 1}, Case{5, 2}, Case{16, 2}, Case{17, 3}, Case{100, 5},
                        Case{101, 6}}) {
    std::vector<double> coords;
    for (std::uint64_t i = 0; i < c.m; ++i) {
      coords.push_back(static_cast<double>(i));
      coords.push_back(static_cast<double>(i % 7));
    }
    const SpatialIndex index = SpatialIndex::build(coords, iota_units(c.m));
    EXPECT_EQ(index.cells_per_side(), c.g) << "m = " << c.m;
    EXPECT_EQ(index.size(), c.m);
  }
}

TEST(SpatialIndex, GeometryFollowsTheMembersBoundingBox) {
  // Unit 3 is never a member and unit 0 only in the second index: only
  // members widen the box.
  const std::vector<double> coords = {-50, -50, 1, 2, 5, 4, 90, 90, 3, 10, 2, 3};
  const SpatialIndex index = SpatialIndex::build(coords, std::vector<std::uint64_t>{1, 2, 4, 5, 0});
  EXPECT_EQ(index.origin_x(), -50.0);
  const SpatialIndex small = SpatialIndex::build(coords, std::vector<std::uint64_t>{1, 2, 4, 5});
  EXPECT_EQ(small.origin_x(), 1.0);
  EXPECT_EQ(small.origin_y(), 2.0);
  EXPECT_EQ(small.cells_per_side(), 1u);
  EXPECT_EQ(small.cell_size(), 8.0 / 1.0 * 1.000000001);  // y extent 8 beats x extent 4
  EXPECT_EQ(index.cells_per_side(), 2u);
  EXPECT_EQ(index.cell_size(), 60.0 / 2.0 * 1.000000001);

  // An empty index uses origin (0, 0) and unit extents.
  const SpatialIndex empty = SpatialIndex::build(coords, std::vector<std::uint64_t>{});
  EXPECT_EQ(empty.origin_x(), 0.0);
  EXPECT_EQ(empty.cell_size(), 1.0 * 1.000000001);
  EXPECT_FALSE(empty.nearest(0.5, 0.5, SpatialIndex::NONE).has_value());
}

TEST(SpatialIndex, QueriesOutsideTheGridFallIntoTheNearestEdgeCell) {
  std::vector<double> coords;
  for (int i = 0; i < 25; ++i) {
    coords.push_back(i % 5);
    coords.push_back(i / 5);
  }
  const SpatialIndex index = SpatialIndex::build(coords, iota_units(25));
  ASSERT_EQ(index.cells_per_side(), 3u);
  EXPECT_EQ(index.cell_x(-100.0), 0u);
  EXPECT_EQ(index.cell_x(1e300), 2u);
  EXPECT_EQ(index.cell_y(4.0), 2u);
  EXPECT_EQ(index.cell_x(1.5), 1u);
  // Far outside: still the right answer.
  const auto got = index.nearest(100.0, -3.0, SpatialIndex::NONE);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->units, std::vector<std::uint64_t>{4});
  EXPECT_EQ(got->distance, 96.0 * 96.0 + 9.0);
}

TEST(SpatialIndex, CoincidentMembersAreAllTiesAtDistanceZero) {
  const std::vector<double> coords(2 * 7, 3.25);
  const std::vector<std::uint64_t> members = {6, 2, 0, 5, 3};
  const SpatialIndex index = SpatialIndex::build(coords, members);
  EXPECT_EQ(index.cells_per_side(), 2u);
  EXPECT_EQ(index.cell_size(), 1e-12 / 2.0 * 1.000000001);
  EXPECT_EQ(index.bucket_units(0, 0), members);  // insertion order
  const auto got = index.nearest(3.25, 3.25, 5);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->distance, 0.0);
  EXPECT_EQ(got->units, (std::vector<std::uint64_t>{0, 2, 3, 6}));
}

TEST(SpatialIndex, ExactlyEquidistantMembersAreReturnedInIndexOrder) {
  const std::vector<double> coords = {2, 0, 0, 0, 1, 5, 1, -1};
  const SpatialIndex index = SpatialIndex::build(coords, std::vector<std::uint64_t>{3, 0, 1, 2});
  const auto got = index.nearest(1.0, 0.0, SpatialIndex::NONE);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->distance, 1.0);
  EXPECT_EQ(got->units, (std::vector<std::uint64_t>{0, 1, 3}));
}

TEST(SpatialIndex, TiesAreJudgedAgainstTheBestDistanceAtScanTime) {
  // Three members in one cell at squared distances near 2e-12, 1.2e-12 and
  // 0.4e-12 from the origin. Scanned in that order, the second ties with the
  // first, and both are dropped when the third is found; scanned in reverse,
  // the first one found stays best and only the middle one ties with it.
  const double a = std::sqrt(2.0e-12), b = std::sqrt(1.2e-12), c = std::sqrt(0.4e-12);
  const std::vector<double> coords = {a, 0, b, 0, c, 0};
  {
    const SpatialIndex index = SpatialIndex::build(coords, std::vector<std::uint64_t>{0, 1, 2});
    const auto got = index.nearest(0.0, 0.0, SpatialIndex::NONE);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->units, std::vector<std::uint64_t>{2});
    EXPECT_EQ(got->distance, c * c);
  }
  {
    const SpatialIndex index = SpatialIndex::build(coords, std::vector<std::uint64_t>{2, 1, 0});
    const auto got = index.nearest(0.0, 0.0, SpatialIndex::NONE);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->units, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(got->distance, c * c);
  }
  {
    const SpatialIndex index = SpatialIndex::build(coords, std::vector<std::uint64_t>{0, 1});
    const auto got = index.nearest(0.0, 0.0, SpatialIndex::NONE);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->units, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(got->distance, a * a);  // the first best found, not the smaller one
  }
}

TEST(SpatialIndex, TheQueryCellIsScannedBeforeTheFirstRing) {
  // Five members over a 4e-6 box: g = 2, cells about 2e-6 wide. The query's
  // own cell holds unit 0 at squared distance 1.5e-12; the next cell holds
  // unit 1 at 0.7e-12, close enough to tie. The search keeps the distance of
  // the member it found first.
  const double q = 1.9e-6;
  const double a = std::sqrt(1.5e-12), b = std::sqrt(0.7e-12);
  const std::vector<double> coords = {q - a, 0, q + b, 0, 0, 0, 4e-6, 4e-6, 0, 4e-6};
  const SpatialIndex index = SpatialIndex::build(coords, iota_units(5));
  ASSERT_EQ(index.cells_per_side(), 2u);
  ASSERT_EQ(index.cell_x(q - a), 0u);
  ASSERT_EQ(index.cell_x(q + b), 1u);
  const auto got = index.nearest(q, 0.0, SpatialIndex::NONE);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->units, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(got->distance, sq_dist(coords, 0, q, 0.0));
}

TEST(SpatialIndex, RemovalMovesTheLastMemberOfTheBucketIntoTheGap) {
  const std::vector<double> coords(2 * 6, 1.0);
  SpatialIndex index = SpatialIndex::build(coords, std::vector<std::uint64_t>{0, 1, 2, 3, 4});
  index.remove(1);
  EXPECT_EQ(index.bucket_units(0, 0), (std::vector<std::uint64_t>{0, 4, 2, 3}));
  index.remove(3);  // the last one: nothing moves
  EXPECT_EQ(index.bucket_units(0, 0), (std::vector<std::uint64_t>{0, 4, 2}));
  index.remove(0);
  EXPECT_EQ(index.bucket_units(0, 0), (std::vector<std::uint64_t>{2, 4}));
  // Non-members and units removed already change nothing.
  index.remove(5);
  index.remove(1);
  index.remove(SpatialIndex::NONE);
  EXPECT_EQ(index.bucket_units(0, 0), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_TRUE(index.contains(4));
  EXPECT_FALSE(index.contains(0));
  EXPECT_FALSE(index.contains(5));
}

TEST(SpatialIndex, NothingIsFoundOnceEveryMemberIsRemoved) {
  const std::vector<double> coords = {0, 0, 1, 1, 2, 2, 3, 3, 4, 0, 0, 4};
  SpatialIndex index = SpatialIndex::build(coords, iota_units(6));
  for (std::uint64_t u : {3, 1, 5, 0, 2}) index.remove(u);
  const auto last = index.nearest(0.0, 0.0, SpatialIndex::NONE);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->units, std::vector<std::uint64_t>{4});
  EXPECT_FALSE(index.nearest(0.0, 0.0, 4).has_value());  // the only member is excluded
  index.remove(4);
  EXPECT_FALSE(index.nearest(0.0, 0.0, SpatialIndex::NONE).has_value());
  NearestMembers out;
  out.units = {1, 2, 3};
  EXPECT_FALSE(index.nearest_into(2.0, 2.0, SpatialIndex::NONE, out));
  EXPECT_TRUE(out.units.empty());
}

// Random point sets of three kinds: uniform, clustered, and on a coarse
// lattice (many coincident points, many exact ties).
std::vector<double> random_points(EngineRng& rng, std::uint64_t n, int kind) {
  std::vector<double> c(2 * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (kind == 0) {
      c[2 * i] = rng.next_f64() * 100.0 - 30.0;
      c[2 * i + 1] = rng.next_f64() * 7.0;
    } else if (kind == 1) {
      const double cx = static_cast<double>(rng.below(3)) * 10.0;
      c[2 * i] = cx + rng.next_f64() * 0.01;
      c[2 * i + 1] = cx * 0.5 + rng.next_f64() * 0.01;
    } else {
      c[2 * i] = static_cast<double>(rng.below(6));
      c[2 * i + 1] = static_cast<double>(rng.below(4)) * 0.5;
    }
  }
  return c;
}

TEST(SpatialIndex, AgreesWithBruteForceOnRandomPointSetsThroughManyRemovals) {
  EngineRng rng = EngineRng::from_seed(2024);
  for (int kind = 0; kind < 3; ++kind) {
    for (std::uint64_t n : {1, 2, 3, 10, 57, 400}) {
      const std::vector<double> c = random_points(rng, n, kind);
      // Members: a random subset in random order.
      std::vector<std::uint64_t> members = iota_units(n);
      rng.shuffle(members);
      members.resize(n - n / 5);
      std::vector<char> member(n, 0);
      for (std::uint64_t u : members) member[u] = 1;
      SpatialIndex index = SpatialIndex::build(c, members);

      std::vector<std::uint64_t> order = members;
      rng.shuffle(order);
      NearestMembers reused;
      for (std::size_t step = 0; step <= order.size(); ++step) {
        for (int q = 0; q < 6; ++q) {
          double x, y;
          std::uint64_t exclude = SpatialIndex::NONE;
          if (q < 3) {  // at a unit, excluding it (or, once, a non-member)
            const std::uint64_t u = rng.below(n);
            x = c[2 * u];
            y = c[2 * u + 1];
            exclude = q == 2 ? n + 5 : u;
          } else {  // anywhere, inside the box or well outside it
            x = rng.next_f64() * 300.0 - 150.0;
            y = rng.next_f64() * 40.0 - 20.0;
          }
          const auto want = brute_force(c, member, x, y, exclude);
          expect_same(index.nearest(x, y, exclude), want);
          const bool found = index.nearest_into(x, y, exclude, reused);
          EXPECT_EQ(found, want.has_value());
          if (found) {
            EXPECT_EQ(reused.units, want->units);
          }
        }
        if (step < order.size()) {
          index.remove(order[step]);
          member[order[step]] = 0;
          EXPECT_EQ(index.size(), order.size() - step - 1);
        }
      }
    }
  }
}

}  // namespace
}  // namespace larkspur

namespace larkspur {
namespace {

TEST(CoordinateScale, BringsExtentsOutsideOrdinaryScalesBackByAPowerOfTwo) {
  struct Case {
    std::vector<double> coords;
    std::uint64_t d;
    double scale;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1, 1}, 2, 1.0},                  // the unit square
      {{4e5, 6e6, 5e5, 6.1e6}, 2, 1.0},        // metres
      {{0.0625, 0, 0, 0}, 2, 1.0},             // extent 2^-4: the lowest left alone
      {{0.0624, 0, 0, 0}, 2, 2.0},             // just below it
      {{0, 1e-5}, 1, std::ldexp(1.0, 13)},     // 1e-5 * 2^13 = 0.08
      {{3, 3, 3, 3}, 2, 1.0},                  // coincident points
      {{7, 7, 7}, 3, 1.0},                     // a single point
      {{0, 0, 0, std::ldexp(1.0, 40)}, 2, 0.5},  // extent 2^40: the first scaled down
      {{0, std::ldexp(1.0, 40) - 1}, 1, 1.0},
      {{-1e308, 1e308}, 1, std::ldexp(1.0, 40 - 1025)},
      {{0, 0, 5e-324, 0}, 2, std::ldexp(1.0, 1000)},  // the smallest subnormal extent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coordinate_scale(c.coords, c.d), c.scale) << c.coords[0] << " .. " << c.coords.back();
  }
  std::vector<double> buffer;
  const std::vector<double> coords = {1, 2, 3};
  EXPECT_EQ(scaled_coordinates(coords, 1.0, buffer).data(), coords.data());
  EXPECT_EQ(scaled_coordinates(coords, 0.5, buffer).to_vector(), (std::vector<double>{0.5, 1, 1.5}));
}

}  // namespace
}  // namespace larkspur
