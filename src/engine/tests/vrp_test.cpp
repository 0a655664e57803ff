#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "vrp.hpp"

namespace larkspur {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TravelMatrix matrix_of(std::uint64_t n, std::vector<double> v) {
  auto m = TravelMatrix::from_values(n, std::move(v));
  EXPECT_TRUE(m.ok());
  return std::move(m).value();
}

// Points on a plane, euclidean costs.
TravelMatrix plane(const std::vector<double>& x, const std::vector<double>& y) {
  auto m = euclidean_matrix(x, y);
  EXPECT_TRUE(m.ok());
  return std::move(m).value();
}

RouteLimits limits(double max_length, std::uint64_t max_stops, double capacity) {
  RouteLimits l;
  l.max_length = max_length;
  l.max_stops = max_stops;
  l.capacity = capacity;
  return l;
}

std::vector<std::uint64_t> iota_units(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> u;
  for (std::uint64_t i = from; i < to; ++i) u.push_back(i);
  return u;
}

VrpInstance instance_of(const TravelMatrix& m, std::vector<std::uint64_t> depots,
                        std::vector<std::uint64_t> available, const std::vector<std::uint64_t>& units,
                        std::vector<double> service, std::vector<double> demand, RouteLimits l,
                        double fixed_cost = 0.0) {
  const std::size_t n = static_cast<std::size_t>(m.n());
  if (service.empty()) service.assign(n, 0.0);
  if (demand.empty()) demand.assign(n, 0.0);
  return VrpInstance::build(m, depots, available, fixed_cost, units, service, demand, l, m.is_symmetric());
}

// Route travel recomputed from the matrix, independently of the caches.
double travel_of(const VrpInstance& inst, const Route& r, std::uint64_t d) {
  if (r.empty()) return 0.0;
  double t = inst.c(d, r[0]);
  for (std::size_t i = 1; i < r.size(); ++i) t += inst.c(r[i - 1], r[i]);
  return t + inst.c(r.back(), d);
}

TEST(VrpEvaluation, CacheHoldsPrefixAndSuffixSums) {
  // Asymmetric 4-node matrix: depot 0, units 1..3.
  TravelMatrix m = matrix_of(4, {0, 1, 2, 3,  //
                                 4, 0, 5, 6,  //
                                 7, 8, 0, 9,  //
                                 10, 11, 12, 0});
  auto inst = instance_of(m, {0}, {NO_LIMIT}, {1, 2, 3}, {0, 0.5, 0.25, 2}, {0, 1, 2, 4},
                          limits(INF, NO_LIMIT, INF));
  EXPECT_FALSE(inst.symmetric);
  RouteCache c = RouteCache::evaluate(inst, {2, 1, 3}, 0);
  EXPECT_EQ(c.prefix_travel, (std::vector<double>{2, 10, 16}));   // 0->2, 2->1, 1->3
  EXPECT_EQ(c.suffix_travel, (std::vector<double>{24, 16, 10}));  // 2->1->3->0
  EXPECT_EQ(c.prefix_load, (std::vector<double>{2, 3, 7}));
  EXPECT_EQ(c.prefix_service, (std::vector<double>{0.25, 0.75, 2.75}));
  EXPECT_EQ(c.travel, 26);
  EXPECT_EQ(c.load, 7);
  EXPECT_EQ(c.service, 2.75);
  RouteCache e = RouteCache::evaluate(inst, {}, 0);
  EXPECT_TRUE(e.prefix_travel.empty());
  EXPECT_EQ(e.travel, 0);
  EXPECT_EQ(e.load, 0);
}

TEST(VrpEvaluation, NeighbourListsKeepTwentyNearestStably) {
  // Depot 0 at the origin; 25 units on a line, two at each distance from unit 1.
  std::vector<double> x{0}, y{0};
  for (int i = 0; i < 25; ++i) {
    x.push_back(100 + (i + 1) / 2);  // 100, 101, 101, 102, 102, ...
    y.push_back(0);
  }
  TravelMatrix m = plane(x, y);
  auto units = iota_units(1, 26);
  std::reverse(units.begin(), units.end());  // ties must follow the order of `units`
  auto inst = instance_of(m, {0}, {NO_LIMIT}, units, {}, {}, limits(INF, NO_LIMIT, INF));
  EXPECT_TRUE(inst.neighbours[0].empty());
  const auto& list = inst.neighbours[1];
  ASSERT_EQ(list.size(), 20u);
  // Unit 1 sits at x = 100; units 2, 3 at 101 (listed as 3 then 2), ...
  EXPECT_EQ(list[0], 3u);
  EXPECT_EQ(list[1], 2u);
  EXPECT_EQ(list[2], 5u);
  EXPECT_EQ(list[3], 4u);
  for (std::size_t k = 1; k < list.size(); ++k) EXPECT_LE(inst.c(1, list[k - 1]), inst.c(1, list[k]));

  // Fewer than 21 other units: all of them.
  auto small = instance_of(m, {0}, {NO_LIMIT}, {4, 5, 6}, {}, {}, limits(INF, NO_LIMIT, INF));
  EXPECT_EQ(small.neighbours[5], (std::vector<std::uint64_t>{4, 6}));
  EXPECT_TRUE(small.neighbours[1].empty());
}

TEST(VrpEvaluation, FeasibilityAndPenalisedCost) {
  TravelMatrix m = plane({0, 3, 0, 10}, {0, 0, 4, 0});
  // Two depots: 0 with 1 route available, 3 unlimited.
  auto inst = instance_of(m, {0, 3}, {1, NO_LIMIT}, {1, 2}, {0, 1, 1, 0}, {0, 6, 5, 0}, limits(13, 1, 10), 100);
  // Route 0 -> 1 -> 2 -> 0: travel 3 + 5 + 4 = 12, service 2, duration 14, load 11, 2 stops.
  Solution s = Solution::assemble(inst, {{1, 2}}, {0});
  EXPECT_EQ(s.caches[0].travel, 12);
  EXPECT_FALSE(is_feasible(s, inst));
  PenaltyWeights w{2, 3, 5, 7};
  // 100 + 12 + 2*(11-10) + 3*(14-13) + 5*(2-1)
  EXPECT_EQ(penalised_cost(s, inst, w), 100 + 12 + 2 + 3 + 5);

  // Two routes on depot 0 (one available): depot term 7 * 1.
  Solution t = Solution::assemble(inst, {{1}, {2}}, {0, 0});
  EXPECT_FALSE(is_feasible(t, inst));
  EXPECT_EQ(penalised_cost(t, inst, w), (100 + 6.0) + (100 + 8.0) + 7);
  // Unlimited depot never penalised.
  auto loose = instance_of(m, {0, 3}, {1, NO_LIMIT}, {1, 2}, {}, {}, limits(INF, NO_LIMIT, INF), 100);
  Solution u = Solution::assemble(loose, {{1}, {2}}, {1, 1});
  EXPECT_EQ(u.routes_per_depot, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_TRUE(is_feasible(u, loose));
  EXPECT_EQ(penalised_cost(u, loose, w), (100 + u.caches[0].travel) + (100 + u.caches[1].travel));

  // No routes: cost 0, feasible.
  Solution none = Solution::assemble(inst, {}, {});
  EXPECT_TRUE(is_feasible(none, inst));
  EXPECT_EQ(penalised_cost(none, inst, w), 0);
}

TEST(VrpEvaluation, ToleranceOnDurationAndLoadButNotStops) {
  TravelMatrix m = plane({0, 1}, {0, 0});
  // Out and back is 2; limits barely below what the route uses.
  auto inst = instance_of(m, {0}, {NO_LIMIT}, {1}, {}, {0, 5}, limits(2 - 5e-10, 1, 5 - 5e-10));
  Solution s = Solution::assemble(inst, {{1}}, {0});
  EXPECT_TRUE(is_feasible(s, inst));
  PenaltyWeights w{1e6, 1e6, 1, 1};
  EXPECT_GT(penalised_cost(s, inst, w), 2.0);  // the tiny excesses are still priced
  auto tight = instance_of(m, {0}, {NO_LIMIT}, {1}, {}, {0, 5}, limits(2 - 2e-9, 1, INF));
  EXPECT_FALSE(is_feasible(Solution::assemble(tight, {{1}}, {0}), tight));
  auto nolimit = instance_of(m, {0}, {NO_LIMIT}, {1}, {}, {0, 5}, limits(INF, NO_LIMIT, INF));
  EXPECT_EQ(penalised_cost(Solution::assemble(nolimit, {{1}}, {0}), nolimit, w), 2.0);
}

TEST(VrpEvaluation, RemoveEmptyRoutesKeepsOrderAndCounts) {
  TravelMatrix m = plane({0, 1, 2, 3, 4}, {0, 0, 0, 0, 0});
  auto inst = instance_of(m, {0, 4}, {NO_LIMIT, NO_LIMIT}, {1, 2, 3}, {}, {}, limits(INF, NO_LIMIT, INF));
  Solution s = Solution::assemble(inst, {{1}, {}, {2, 3}}, {0, 1, 1});
  EXPECT_EQ(s.routes_per_depot, (std::vector<std::uint64_t>{1, 2}));
  remove_empty_routes(s);
  ASSERT_EQ(s.routes.size(), 2u);
  EXPECT_EQ(s.routes[1], (Route{2, 3}));
  EXPECT_EQ(s.route_depot, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(s.routes_per_depot, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(s.caches[1].travel, travel_of(inst, s.routes[1], 4));
}

}  // namespace
}  // namespace larkspur
