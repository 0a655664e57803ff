// The exact solver for small instances against enumeration of every
// partition of the units into routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include "rng.hpp"
#include "routing.hpp"
#include "vrp.hpp"

namespace larkspur {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

struct Problem {
  TravelMatrix matrix;
  std::vector<std::uint64_t> depots;
  std::vector<std::uint64_t> units;
  std::vector<double> service;
  std::vector<double> demand;
  RouteLimits limits;
  double fixed_cost = 0.0;

  VrpInstance instance() const {
    const std::vector<std::uint64_t> available(depots.size(), NO_LIMIT);
    return VrpInstance::build(matrix, depots, available, fixed_cost, units, service, demand, limits,
                              matrix.is_symmetric());
  }
};

double travel(const TravelMatrix& m, std::uint64_t depot, const std::vector<std::uint64_t>& r) {
  double len = m.cost(depot, r[0]);
  for (std::size_t i = 1; i < r.size(); ++i) len += m.cost(r[i - 1], r[i]);
  return len + m.cost(r.back(), depot);
}

bool keeps_limits(const Problem& p, const std::vector<std::uint64_t>& r, double route_travel) {
  double load = 0.0, service = 0.0;
  for (std::uint64_t u : r) {
    load += p.demand[u];
    service += p.service[u];
  }
  return r.size() <= p.limits.max_stops && load <= p.limits.capacity + 1e-9 &&
         service + route_travel <= p.limits.max_length + 1e-9;
}

// Least cost over every partition of the units (restricted growth strings),
// each block served by its best route over every depot and every order.
double brute_force(const Problem& p) {
  const std::size_t m = p.units.size();
  // Best route of every block, by enumeration of orders and depots.
  std::vector<double> block(std::size_t{1} << m, kInf);
  for (std::size_t s = 1; s < block.size(); ++s) {
    std::vector<std::uint64_t> r;
    for (std::size_t k = 0; k < m; ++k)
      if (s >> k & 1) r.push_back(p.units[k]);
    std::sort(r.begin(), r.end());
    double best = kInf;
    do {
      for (std::uint64_t d : p.depots) best = std::min(best, travel(p.matrix, d, r));
    } while (std::next_permutation(r.begin(), r.end()));
    // A block is usable when its shortest route keeps the limits (a longer
    // route through the same units cannot keep the length limit better).
    if (keeps_limits(p, r, best)) block[s] = best;
  }
  double best_total = kInf;
  std::vector<std::size_t> label(m, 0);
  std::function<void(std::size_t, std::size_t)> walk = [&](std::size_t k, std::size_t blocks) {
    if (k == m) {
      double total = 0.0;
      for (std::size_t b = 0; b < blocks; ++b) {
        std::size_t s = 0;
        for (std::size_t i = 0; i < m; ++i)
          if (label[i] == b) s |= std::size_t{1} << i;
        total += block[s] + p.fixed_cost;
      }
      best_total = std::min(best_total, total);
      return;
    }
    for (std::size_t b = 0; b <= blocks; ++b) {
      label[k] = b;
      walk(k + 1, std::max(blocks, b + 1));
    }
  };
  walk(0, 0);
  return best_total;
}

Problem random_problem(EngineRng& rng, std::size_t depots, std::size_t m, bool asymmetric) {
  const std::size_t n = depots + m + 1;  // one node is neither depot nor unit
  std::vector<double> values(n * n, 0.0);
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = rng.next_f64() * 100.0;
    y[i] = rng.next_f64() * 100.0;
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const double d = std::sqrt((x[i] - x[j]) * (x[i] - x[j]) + (y[i] - y[j]) * (y[i] - y[j]));
      values[i * n + j] = asymmetric ? d * (1.0 + 0.5 * rng.next_f64()) : d;
    }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i && !asymmetric; ++j) values[i * n + j] = values[j * n + i];
  Problem p{TravelMatrix::from_values(n, values).value(), {}, {}, {}, {}, {}, 0.0};
  // Depots and units spread over the node numbers, units in shuffled order.
  std::vector<std::uint64_t> nodes(n);
  std::iota(nodes.begin(), nodes.end(), 0);
  rng.shuffle(nodes);
  p.depots.assign(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(depots));
  p.units.assign(nodes.begin() + static_cast<std::ptrdiff_t>(depots),
                 nodes.begin() + static_cast<std::ptrdiff_t>(depots + m));
  p.service.resize(n);
  p.demand.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    p.service[i] = rng.next_f64() * 10.0;
    p.demand[i] = static_cast<double>(1 + rng.below(5));
  }
  const std::uint64_t stops_pick = rng.below(4);
  p.limits.max_stops = stops_pick == 0 ? NO_LIMIT : 1 + rng.below(4);
  p.limits.capacity = rng.below(3) == 0 ? kInf : static_cast<double>(5 + rng.below(10));
  p.limits.max_length = rng.below(3) == 0 ? kInf : 150.0 + rng.next_f64() * 250.0;
  p.fixed_cost = rng.below(2) == 0 ? 0.0 : rng.next_f64() * 40.0;
  return p;
}

TEST(ExactSolver, MatchesEnumerationOfPartitions) {
  EngineRng rng = EngineRng::from_seed(515);
  int solved = 0, unsolved = 0;
  for (int trial = 0; trial < 160; ++trial) {
    const std::size_t m = 1 + static_cast<std::size_t>(trial % 8);
    const std::size_t depots = 1 + static_cast<std::size_t>(rng.below(3));
    const Problem p = random_problem(rng, depots, m, trial % 4 == 3);
    const VrpInstance inst = p.instance();
    const double want = brute_force(p);
    const auto got = solve_small_exactly(inst, p.units);
    ASSERT_EQ(got.has_value(), want < kInf) << "trial " << trial;
    if (!got) {
      ++unsolved;
      continue;
    }
    ++solved;
    EXPECT_NEAR(got->cost, want, 1e-9 * std::max(1.0, want)) << "trial " << trial;
    // The routes form a partition that keeps every limit, and cost what the
    // solver says.
    ASSERT_EQ(got->routes.size(), got->route_depot.size());
    std::vector<std::uint64_t> seen;
    double cost = 0.0;
    for (std::size_t r = 0; r < got->routes.size(); ++r) {
      const auto& route = got->routes[r];
      ASSERT_FALSE(route.empty());
      ASSERT_LT(got->route_depot[r], p.depots.size());
      const double t = travel(p.matrix, p.depots[got->route_depot[r]], route);
      EXPECT_TRUE(keeps_limits(p, route, t)) << "trial " << trial << " route " << r;
      cost += t + p.fixed_cost;
      seen.insert(seen.end(), route.begin(), route.end());
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::uint64_t> units = p.units;
    std::sort(units.begin(), units.end());
    EXPECT_EQ(seen, units) << "trial " << trial;
    EXPECT_NEAR(cost, got->cost, 1e-9 * std::max(1.0, cost)) << "trial " << trial;
    // The first route holds the first unit.
    EXPECT_NE(std::find(got->routes[0].begin(), got->routes[0].end(), p.units[0]), got->routes[0].end());
  }
  EXPECT_GT(solved, 100);
  EXPECT_GT(unsolved, 0);
}

// Nodes on a line: 0 and 1 depots, units further along.
TravelMatrix line(const std::vector<double>& at) {
  std::vector<double> x = at, y(at.size(), 0.0);
  return euclidean_matrix(x, y).value();
}

VrpInstance make(const TravelMatrix& m, std::vector<std::uint64_t> depots, const std::vector<std::uint64_t>& units,
                 const RouteLimits& limits, double fixed_cost, std::vector<double> demand = {}) {
  const std::size_t n = static_cast<std::size_t>(m.n());
  if (demand.empty()) demand.assign(n, 0.0);
  const std::vector<double> service(n, 0.0);
  const std::vector<std::uint64_t> available(depots.size(), NO_LIMIT);
  return VrpInstance::build(m, depots, available, fixed_cost, units, service, demand, limits, true);
}

TEST(ExactSolver, OneUnitTakesTheCheapestDepotAndTheEarlierOnTies) {
  // Unit 2 at 5: depots at 3 (index 0) and 7 (index 1) are equally near.
  const TravelMatrix m = line({3.0, 7.0, 5.0, 0.0});
  const std::vector<std::uint64_t> unit{2};
  const auto tie = solve_small_exactly(make(m, {0, 1}, unit, RouteLimits{}, 1.5), unit);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->route_depot, (std::vector<std::size_t>{0}));
  EXPECT_EQ(tie->cost, 4.0 + 1.5);
  // A nearer second depot wins.
  const auto nearer = solve_small_exactly(make(m, {3, 1}, unit, RouteLimits{}, 0.0), unit);
  ASSERT_TRUE(nearer);
  EXPECT_EQ(nearer->route_depot, (std::vector<std::size_t>{1}));
  EXPECT_EQ(nearer->cost, 4.0);
}

TEST(ExactSolver, NoneForNoUnitsOrMoreThanThirteen) {
  std::vector<double> at(16);
  std::iota(at.begin(), at.end(), 0.0);
  const TravelMatrix m = line(at);
  std::vector<std::uint64_t> fourteen(14);
  std::iota(fourteen.begin(), fourteen.end(), 1);
  EXPECT_FALSE(solve_small_exactly(make(m, {0}, fourteen, RouteLimits{}, 0.0), fourteen));
  const std::vector<std::uint64_t> thirteen(fourteen.begin(), fourteen.begin() + 13);
  const auto ok = solve_small_exactly(make(m, {0}, thirteen, RouteLimits{}, 0.0), thirteen);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cost, 26.0);
  const std::vector<std::uint64_t> none;
  EXPECT_FALSE(solve_small_exactly(make(m, {0}, thirteen, RouteLimits{}, 0.0), none));
}

TEST(ExactSolver, StopAndLoadLimitsSplitRoutes) {
  const TravelMatrix m = line({0.0, 1.0, 2.0, 3.0});
  const std::vector<std::uint64_t> units{1, 2, 3};
  RouteLimits one_stop;
  one_stop.max_stops = 1;
  const auto single = solve_small_exactly(make(m, {0}, units, one_stop, 0.0), units);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->routes.size(), 3u);
  EXPECT_EQ(single->cost, 2.0 + 4.0 + 6.0);

  // Units 2 and 3 together exceed the capacity; 1 and 3 do not.
  RouteLimits cap;
  cap.capacity = 5.0;
  const auto loads = solve_small_exactly(make(m, {0}, units, cap, 0.0, {0.0, 1.0, 3.0, 3.0}), units);
  ASSERT_TRUE(loads);
  ASSERT_EQ(loads->routes.size(), 2u);
  for (const auto& r : loads->routes) {
    const bool both = std::count(r.begin(), r.end(), 2u) + std::count(r.begin(), r.end(), 3u) == 2;
    EXPECT_FALSE(both);
  }
  // An exceedance within 1e-9 is allowed.
  cap.capacity = 6.0 - 1e-10;
  const auto tight = solve_small_exactly(make(m, {0}, units, cap, 0.0, {0.0, 0.0, 3.0, 3.0}), units);
  ASSERT_TRUE(tight);
  EXPECT_EQ(tight->routes.size(), 1u);
}

TEST(ExactSolver, EqualCostsPreferTheLargerMaskHoldingUnitZero) {
  // Depot 0 at the centre, units at equal distance on both sides; with no
  // fixed cost every partition of {1, 2} costs the same (4 on a line), so the
  // route holding the first unit takes the largest mask: both units.
  const TravelMatrix m = line({0.0, -1.0, 1.0});
  const std::vector<std::uint64_t> units{1, 2};
  const auto res = solve_small_exactly(make(m, {0}, units, RouteLimits{}, 0.0), units);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->routes.size(), 1u);
  EXPECT_EQ(res->routes[0], (std::vector<std::uint64_t>{2, 1}));  // the path ending at unit 0 is kept on ties
  EXPECT_EQ(res->cost, 4.0);
}

}  // namespace
}  // namespace larkspur
