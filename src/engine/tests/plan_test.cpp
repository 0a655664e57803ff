// Route planning end to end and the routing of successive calls.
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

// Serves as the time limit of the search and as the mark for unreached states in the brute-force
// table.
const double kInf = std::numeric_limits<double>::infinity();

// Places n nodes at random in a 100 by 100 square, so one seed always gives one matrix.
TravelMatrix points(std::size_t n, std::uint64_t seed) {
  EngineRng rng = EngineRng::from_seed(seed);
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = rng.next_f64() * 100.0;
    y[i] = rng.next_f64() * 100.0;
  }
  return euclidean_matrix(x, y).value();
}

// Costs are symmetric, between 1 and 100, with a zero diagonal, and need not obey the triangle
// inequality, unlike points().
TravelMatrix random_symmetric(std::size_t n, EngineRng& rng) {
  std::vector<double> v(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) v[i * n + j] = v[j * n + i] = 1.0 + rng.next_f64() * 99.0;
  return TravelMatrix::from_values(n, std::move(v)).value();
}

// depots and available are matched by position, so depots[i] may start at most available[i]
// routes, and NO_LIMIT means unbounded.
Fleet fleet_of(std::vector<std::uint64_t> depots, std::vector<std::uint64_t> available, double fixed = 0.0) {
  Fleet f;
  f.depots = std::move(depots);
  f.routes_available = std::move(available);
  f.fixed_cost = fixed;
  return f;
}

// An infinite time limit leaves the iteration count as the only stop, which makes repeated runs
// comparable plan for plan.
SearchOptions options(std::uint64_t iterations = 300, std::uint64_t seed = 1, double certify = 0.0) {
  SearchOptions o;
  o.iterations = iterations;
  o.time_limit = kInf;
  o.certify_time = certify;
  o.alpha = 0.5;
  o.seed = seed;
  return o;
}

// Half-open: range(2, 5) is {2, 3, 4}.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// A closed tour from the depot through r in order and back. An empty route costs 0. The exact
// comparison at the call site expects the plan to add its arcs in this same order.
double length_of(const TravelMatrix& m, std::uint64_t depot, const std::vector<std::uint64_t>& r) {
  if (r.empty()) return 0.0;
  double len = m.cost(depot, r[0]);
  for (std::size_t i = 1; i < r.size(); ++i) len += m.cost(r[i - 1], r[i]);
  return len + m.cost(r.back(), depot);
}

// Every unit once, the measured fields consistent with the routes.
void expect_consistent(const RoutePlan& p, const TravelMatrix& m, std::vector<std::uint64_t> units,
                       const std::vector<double>& service, const std::vector<double>& demand) {
  // The five per-route vectors run in parallel, one entry per route.
  ASSERT_EQ(p.routes.size(), p.route_depots.size());
  ASSERT_EQ(p.routes.size(), p.lengths.size());
  ASSERT_EQ(p.routes.size(), p.durations.size());
  ASSERT_EQ(p.routes.size(), p.loads.size());
  std::vector<std::uint64_t> seen;
  double total = 0.0;
  for (std::size_t r = 0; r < p.routes.size(); ++r) {
    // Empty service or demand vectors count as zero for every unit.
    EXPECT_EQ(p.lengths[r], length_of(m, p.route_depots[r], p.routes[r]));
    double s = 0.0, d = 0.0;
    for (std::uint64_t u : p.routes[r]) {
      s += service.empty() ? 0.0 : service[u];
      d += demand.empty() ? 0.0 : demand[u];
    }
    // Duration is travel plus the service of each stop, and load is the sum of demands.
    EXPECT_EQ(p.durations[r], p.lengths[r] + s);
    EXPECT_EQ(p.loads[r], d);
    total += p.lengths[r];
    seen.insert(seen.end(), p.routes[r].begin(), p.routes[r].end());
  }
  // total is the sum of lengths only, so the fleet's fixed cost per route never enters it.
  EXPECT_EQ(p.total, total);
  EXPECT_LE(p.lower_bound, p.total);
  // Comparing the sorted lists shows that every requested unit appears exactly once and that no
  // other node is routed.
  std::sort(seen.begin(), seen.end());
  std::sort(units.begin(), units.end());
  EXPECT_EQ(seen, units);
}

// With 13 units and one unlimited depot the plan is exact: it is found before any search
// iteration, and its lower bound equals its total.
TEST(PlanRoutes, ThirteenUnitsWithAnUnlimitedDepotAreSolvedExactly) {
  const TravelMatrix m = points(16, 3);
  const std::vector<std::uint64_t> units = range(2, 15);
  RouteLimits limits;
  limits.max_stops = 5;
  auto res = plan_routes(m, fleet_of({0, 1}, {2, NO_LIMIT}, 10.0), units, {}, {}, limits, options());
  ASSERT_TRUE(res.ok()) << res.error().message;
  const RoutePlan& p = res.value();
  EXPECT_EQ(p.best_iteration, 0u);
  EXPECT_TRUE(p.optimal);
  EXPECT_EQ(p.lower_bound, p.total);
  expect_consistent(p, m, units, {}, {});
  // Each route keeps to the limit of five stops.
  for (const auto& r : p.routes) EXPECT_LE(r.size(), 5u);
}

// Fourteen units, or any problem where every depot is limited, go to the search instead of the
// exact method.
TEST(PlanRoutes, FourteenUnitsOrAllDepotsLimitedUseTheSearch) {
  const TravelMatrix m = points(17, 4);
  const std::vector<std::uint64_t> fourteen = range(2, 16);
  auto big = plan_routes(m, fleet_of({0, 1}, {NO_LIMIT, NO_LIMIT}), fourteen, {}, {}, RouteLimits{}, options(50));
  ASSERT_TRUE(big.ok());
  EXPECT_FALSE(big.value().optimal);  // several depots: only the cheapest-arc bound
  expect_consistent(big.value(), m, fourteen, {}, {});

  // Three units and every depot limited: the search runs; one route suffices.
  const std::vector<std::uint64_t> three{2, 3, 4};
  // Three units and two depots of one route each: since there is no stop limit, one route can take
  // all three.
  auto small = plan_routes(m, fleet_of({0, 1}, {1, 1}), three, {}, {}, RouteLimits{}, options(20));
  ASSERT_TRUE(small.ok());
  EXPECT_LE(small.value().best_iteration, 20u);
  EXPECT_FALSE(small.value().optimal);
  expect_consistent(small.value(), m, three, {}, {});
}

// The same seed and iteration count must reproduce every field, including the iteration where the
// best plan was found.
TEST(PlanRoutes, SameArgumentsGiveTheSamePlan) {
  const TravelMatrix m = points(40, 9);
  const std::vector<std::uint64_t> units = range(3, 40);
  RouteLimits limits;
  limits.max_stops = 9;
  const Fleet fleet = fleet_of({0, 1, 2}, {3, NO_LIMIT, 2}, 5.0);
  auto a = plan_routes(m, fleet, units, {}, {}, limits, options(400, 77));
  auto b = plan_routes(m, fleet, units, {}, {}, limits, options(400, 77));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().routes, b.value().routes);
  EXPECT_EQ(a.value().route_depots, b.value().route_depots);
  EXPECT_EQ(a.value().lengths, b.value().lengths);
  EXPECT_EQ(a.value().total, b.value().total);
  EXPECT_EQ(a.value().lower_bound, b.value().lower_bound);
  EXPECT_EQ(a.value().best_iteration, b.value().best_iteration);
}

// Out-and-back routes from the nearer depot cost 2·1.5 + 2·2 = 7, while one route 0→1.5→8→0 from
// depot 7 costs 16. Two routes win with or without the fixed cost of 0.25.
TEST(PlanRoutes, TotalExcludesFixedCostAndDepotsAreNodeNumbers) {
  // Nodes on a line: depot 7 at 0, depot 2 at 10, unit 1 at 1.5 and unit 5
  // at 8: two out-and-back routes of lengths 3 and 4.
  std::vector<double> x(8, 50.0), y(8, 0.0);
  x[7] = 0.0;
  x[2] = 10.0;
  x[1] = 1.5;
  x[5] = 8.0;
  // The unused nodes sit far off the line at distinct heights, so that no two nodes share a place.
  for (std::size_t i = 0; i < 8; ++i) y[i] = (i == 1 || i == 2 || i == 5 || i == 7) ? 0.0 : 50.0 + i;
  const TravelMatrix m = euclidean_matrix(x, y).value();
  const std::vector<std::uint64_t> units{5, 1};
  for (double fixed : {0.0, 0.25}) {
    auto res = plan_routes(m, fleet_of({7, 2}, {NO_LIMIT, NO_LIMIT}, fixed), units, {}, {}, RouteLimits{},
                           options());
    ASSERT_TRUE(res.ok());
    const RoutePlan& p = res.value();
    ASSERT_EQ(p.routes.size(), 2u);
    EXPECT_EQ(p.total, 7.0);
    std::vector<std::uint64_t> depots = p.route_depots;
    std::sort(depots.begin(), depots.end());
    EXPECT_EQ(depots, (std::vector<std::uint64_t>{2, 7}));
  }
}

// Service is 0.5·i and demand is i % 3. The capacity of 6 is checked against every route load.
TEST(PlanRoutes, DurationsAddServiceAndLoadsAddDemand) {
  const TravelMatrix m = points(12, 21);
  const std::vector<std::uint64_t> units = range(1, 12);
  std::vector<double> service(12), demand(12);
  for (std::size_t i = 0; i < 12; ++i) {
    service[i] = 0.5 * static_cast<double>(i);
    demand[i] = static_cast<double>(i % 3);
  }
  RouteLimits limits;
  limits.capacity = 6.0;
  auto with = plan_routes(m, fleet_of({0}, {NO_LIMIT}), units, service, demand, limits, options());
  ASSERT_TRUE(with.ok());
  expect_consistent(with.value(), m, units, service, demand);
  for (double load : with.value().loads) EXPECT_LE(load, 6.0);
  auto without = plan_routes(m, fleet_of({0}, {NO_LIMIT}), units, {}, {}, RouteLimits{}, options());
  ASSERT_TRUE(without.ok());
  // Without service times, durations equal lengths exactly.
  EXPECT_EQ(without.value().durations, without.value().lengths);
}

// The overloads that take a depot number must match the full form with one unlimited depot, route
// for route, under the same options.
TEST(PlanRoutes, SingleDepotFormsEqualTheFullForm) {
  const TravelMatrix m = points(20, 5);
  const std::vector<std::uint64_t> units = range(1, 20);
  std::vector<double> service(20, 1.0), demand(20, 2.0);
  RouteLimits limits;
  limits.capacity = 12.0;
  const Fleet one = fleet_of({0}, {NO_LIMIT});
  auto bare = plan_routes(m, 0, units, RouteLimits{}, options(100));
  auto bare_full = plan_routes(m, one, units, {}, {}, RouteLimits{}, options(100));
  auto timed = plan_routes(m, 0, units, service, RouteLimits{}, options(100));
  auto timed_full = plan_routes(m, one, units, service, {}, RouteLimits{}, options(100));
  auto both = plan_routes(m, 0, units, service, demand, limits, options(100));
  auto both_full = plan_routes(m, one, units, service, demand, limits, options(100));
  ASSERT_TRUE(bare.ok() && bare_full.ok() && timed.ok() && timed_full.ok() && both.ok() && both_full.ok());
  EXPECT_EQ(bare.value().routes, bare_full.value().routes);
  EXPECT_EQ(timed.value().routes, timed_full.value().routes);
  EXPECT_EQ(timed.value().durations, timed_full.value().durations);
  EXPECT_EQ(both.value().routes, both_full.value().routes);
  EXPECT_EQ(both.value().loads, both_full.value().loads);
}

TEST(PlanRoutes, ExactPlanNeverBreaksALimitedDepot) {
  // Depot 0 (one route) sits between two clusters of three units; depot 1
  // (unlimited) is far away. With at most three stops per route the cheapest
  // plan would start both routes at depot 0, which has one route only.
  std::vector<double> x{0.0, 500.0, -10, -11, -12, 10, 11, 12};
  std::vector<double> y{0.0, 0.0, 1, -1, 0, 1, -1, 0};
  const TravelMatrix m = euclidean_matrix(x, y).value();
  const std::vector<std::uint64_t> units = range(2, 8);
  RouteLimits limits;
  limits.max_stops = 3;
  const Fleet fleet = fleet_of({0, 1}, {1, NO_LIMIT});
  auto res = plan_routes(m, fleet, units, {}, {}, limits, options(200));
  ASSERT_TRUE(res.ok()) << res.error().message;
  const RoutePlan& p = res.value();
  expect_consistent(p, m, units, {}, {});
  // Depot 0 may start at most its one route.
  EXPECT_LE(std::count(p.route_depots.begin(), p.route_depots.end(), 0u), 1);
  // The limited depot keeps the plan from being certified optimal.
  EXPECT_FALSE(p.optimal);
  // With depot 0 unlimited the exact plan uses it twice and is optimal.
  auto free = plan_routes(m, fleet_of({0, 1}, {NO_LIMIT, NO_LIMIT}), units, {}, {}, limits, options(200));
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(std::count(free.value().route_depots.begin(), free.value().route_depots.end(), 0u), 2);
  EXPECT_TRUE(free.value().optimal);
  // Freeing depot 0 must strictly shorten the plan, which shows that the limited run respected its
  // limit.
  EXPECT_LT(free.value().total, p.total);
}

// One stop per route and one route for three units: no plan is feasible, so the search reports
// failure.
TEST(PlanRoutes, SearchFailureMessage) {
  const TravelMatrix m = points(4, 1);
  RouteLimits limits;
  limits.max_stops = 1;
  auto res = plan_routes(m, fleet_of({0}, {1}), range(1, 4), {}, {}, limits, options(10));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message, "no solution respects the route limits and the routes available per depot");
  // Validation still comes first.
  SearchOptions bad = options(10);
  bad.alpha = 2.0;
  auto invalid = plan_routes(m, fleet_of({0}, {1}), range(1, 4), {}, {}, limits, bad);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message, "alpha must be in [0, 1]");
}

// Least total travel over every plan from one depot with at most `routes`
// routes: the shortest tour of each subset by dynamic programming, then
// every partition of the units into at most `routes` blocks.
double brute_force_optimum(const TravelMatrix& m, const std::vector<std::uint64_t>& units, std::uint64_t routes) {
  const std::size_t k = units.size();
  const std::size_t masks = std::size_t{1} << k;
  std::vector<double> path(masks * k, kInf), tour(masks, kInf);
  for (std::size_t i = 0; i < k; ++i) path[(std::size_t{1} << i) * k + i] = m.cost(0, units[i]);
  for (std::size_t s = 1; s < masks; ++s)
    for (std::size_t i = 0; i < k; ++i) {
      if (!(s >> i & 1) || path[s * k + i] == kInf) continue;
      tour[s] = std::min(tour[s], path[s * k + i] + m.cost(units[i], 0));
      for (std::size_t j = 0; j < k; ++j)
        if (!(s >> j & 1)) {
          double& t = path[(s | std::size_t{1} << j) * k + j];
          t = std::min(t, path[s * k + i] + m.cost(units[i], units[j]));
        }
    }
  double best = kInf;
  std::vector<std::size_t> block;
  // Splits the remaining units into blocks that each cost their best tour, cut off once `routes`
  // blocks are used. Each new block holds the lowest remaining unit, so each partition is counted
  // once whatever order its blocks take.
  std::function<void(std::size_t, double)> walk = [&](std::size_t rest, double cost) {
    if (rest == 0) {
      best = std::min(best, cost);
      return;
    }
    if (block.size() >= routes) return;
    // rest & -rest isolates the lowest set bit; for rest = 0b110, low = 0b010.
    const std::size_t low = rest & (~rest + 1);
    const std::size_t others = rest ^ low;
    // Runs through every subset of `others` in decreasing order, down to the empty set. For others
    // = 0b100 the blocks are {low, 0b100}, then {low} alone.
    for (std::size_t sub = others;; sub = (sub - 1) & others) {
      block.push_back(sub | low);
      walk(rest ^ (sub | low), cost + tour[sub | low]);
      block.pop_back();
      if (sub == 0) break;
    }
  };
  walk(masks - 1, 0.0);
  return best;
}

// The certificate is never wrong on random symmetric instances routed with
// one limited depot: an optimal plan has the least total, and the lower
// bound never exceeds it.
TEST(PlanRoutes, CertificateIsNeverWrong) {
  EngineRng rng = EngineRng::from_seed(61);
  int claimed = 0;
  for (int trial = 0; trial < 36; ++trial) {
    // Trials cover 4 to 11 units and 1 to 3 routes. Odd trials use random symmetric costs and even
    // trials use Euclidean points, each from its own seed.
    const std::size_t k = 4 + static_cast<std::size_t>(trial % 8);  // 4..11 units
    const std::uint64_t routes = 1 + static_cast<std::uint64_t>(trial / 8 % 3);
    const TravelMatrix m = trial % 2 ? random_symmetric(k + 1, rng) : points(k + 1, 1000 + trial);
    const std::vector<std::uint64_t> units = range(1, k + 1);
    const double opt = brute_force_optimum(m, units, routes);
    // A certify time of 10 seconds lets the planner try to prove optimality on top of its 150
    // iterations.
    auto res = plan_routes(m, fleet_of({0}, {routes}), units, {}, {}, RouteLimits{}, options(150, trial, 10.0));
    ASSERT_TRUE(res.ok()) << res.error().message;
    const RoutePlan& p = res.value();
    // The slack is relative to the optimum, with a floor of 1e-9 for optima below 1.
    const double slack = 1e-9 * std::max(1.0, opt);
    EXPECT_LE(p.lower_bound, opt + slack) << "trial " << trial;
    EXPECT_GE(p.total, opt - slack) << "trial " << trial;
    if (p.optimal) {
      ++claimed;
      EXPECT_NEAR(p.total, opt, slack) << "trial " << trial;
    }
    expect_consistent(p, m, units, {}, {});
  }
  // The certificate must be claimed in at least 13 of the 36 trials, so it is not simply never
  // claimed.
  EXPECT_GT(claimed, 12);
}

// ---- successive calls ----

struct CallFixture {
  TravelMatrix m = points(9, 12);
  // The units are not sorted, and one depot may run two routes per call.
  std::vector<std::uint64_t> units{2, 4, 6, 8, 1};
  Fleet fleet = fleet_of({0}, {2});

  // completed_at[i] is the call on which units[i] is completed, with 0 meaning never. Each call
  // routes the units still open, up to max_calls calls.
  Result<CallSchedule> run(std::vector<std::uint64_t> completed_at, std::uint64_t max_calls,
                           SearchOptions o = options(60)) const {
    return route_calls(m, fleet, units, {}, {}, RouteLimits{}, o, completed_at, max_calls);
  }
};

TEST(RouteCalls, CompletedOnTheFirstCall) {
  const CallFixture f;
  // Every unit completes on call 1, so no further calls are made although three are allowed.
  auto res = f.run({1, 1, 1, 1, 1}, 3);
  ASSERT_TRUE(res.ok());
  const CallSchedule& s = res.value();
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].visited, f.units);
  EXPECT_EQ(s.calls[0].completed, f.units);
  EXPECT_EQ(s.visits, 5u);
  EXPECT_EQ(s.total, s.calls[0].plan.total);
  EXPECT_TRUE(s.never_completed.empty());
}

TEST(RouteCalls, NeverCompletedUnitsAreVisitedOnEveryCall) {
  const CallFixture f;
  // Call 1 visits all five units and completes 4 and 1. Call 2 visits 2, 6 and 8 and completes 6.
  // Calls 3 and 4 visit 2 and 8, for 5 + 3 + 2 + 2 = 12 visits.
  auto res = f.run({0, 1, 2, 0, 1}, 4);
  ASSERT_TRUE(res.ok());
  const CallSchedule& s = res.value();
  ASSERT_EQ(s.calls.size(), 4u);
  EXPECT_EQ(s.calls[3].visited, (std::vector<std::uint64_t>{2, 8}));
  EXPECT_TRUE(s.calls[3].completed.empty());
  EXPECT_EQ(s.never_completed, (std::vector<std::uint64_t>{2, 8}));
  EXPECT_EQ(s.visits, 5u + 3u + 2u + 2u);
  double total = 0.0;
  for (const auto& c : s.calls) total += c.plan.total;
  EXPECT_EQ(s.total, total);
  EXPECT_EQ(s.completed_at, (std::vector<std::uint64_t>{0, 1, 2, 0, 1}));
}

TEST(RouteCalls, WorkedExampleAndSeedPerCall) {
  const CallFixture f;
  const std::vector<std::uint64_t> three{f.units[0], f.units[1], f.units[2]};
  const SearchOptions o = options(60, 41);
  // With outcomes {2, 0, 1}: call 1 completes the third unit, call 2 completes the first, and the
  // second is still open when the two calls run out.
  auto res = route_calls(f.m, f.fleet, three, {}, {}, RouteLimits{}, o, std::vector<std::uint64_t>{2, 0, 1}, 2);
  ASSERT_TRUE(res.ok());
  const CallSchedule& s = res.value();
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0].visited, three);
  EXPECT_EQ(s.calls[0].completed, (std::vector<std::uint64_t>{three[2]}));
  EXPECT_EQ(s.calls[1].visited, (std::vector<std::uint64_t>{three[0], three[1]}));
  EXPECT_EQ(s.calls[1].completed, (std::vector<std::uint64_t>{three[0]}));
  EXPECT_EQ(s.visits, 5u);
  // Call 1 is plan_routes with the same arguments; call 2 uses seed + 1.
  auto first = plan_routes(f.m, f.fleet, three, {}, {}, RouteLimits{}, o);
  SearchOptions next = o;
  next.seed = 42;
  auto second = plan_routes(f.m, f.fleet, s.calls[1].visited, {}, {}, RouteLimits{}, next);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(s.calls[0].plan.routes, first.value().routes);
  EXPECT_EQ(s.calls[0].plan.best_iteration, first.value().best_iteration);
  EXPECT_EQ(s.calls[1].plan.routes, second.value().routes);
  EXPECT_EQ(s.calls[1].plan.best_iteration, second.value().best_iteration);
}

TEST(RouteCalls, SeedWrapsAroundAtTheLargestValue) {
  const CallFixture f;
  // Starting from the largest seed, the second call's seed wraps to 0. Since no unit completes,
  // call 2 routes all five units, exactly like plan_routes with seed 0.
  SearchOptions o = options(30, NO_LIMIT);
  auto res = f.run({0, 0, 0, 0, 0}, 2, o);
  ASSERT_TRUE(res.ok());
  o.seed = 0;
  auto zero = plan_routes(f.m, f.fleet, f.units, {}, {}, RouteLimits{}, o);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(res.value().calls[1].plan.routes, zero.value().routes);
  EXPECT_EQ(res.value().calls[1].plan.best_iteration, zero.value().best_iteration);
}

TEST(RouteCalls, Errors) {
  const CallFixture f;
  struct Case {
    std::vector<std::uint64_t> completed_at;
    std::uint64_t max_calls;
    const char* message;
  };
  // The outcome count is checked before the call count: the first case has both wrong and reports
  // the outcome count.
  const Case cases[] = {
      {{1, 1, 1}, 0, "one outcome per unit is needed"},
      {{1, 1, 1, 1, 1}, 0, "at least one call is needed"},
      {{1, 4, 1, 1, 1}, 3, "a unit cannot be completed after the last call"},
  };
  for (const Case& c : cases) {
    auto res = f.run(c.completed_at, c.max_calls);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message, c.message);
  }
  auto none = route_calls(f.m, f.fleet, {}, {}, {}, RouteLimits{}, options(), std::vector<std::uint64_t>{}, 2);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "at least one unit is needed");
  // A routing failure ends the whole schedule.
  SearchOptions bad = options();
  bad.alpha = -1.0;
  auto failed = f.run({0, 0, 0, 0, 0}, 2, bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "alpha must be in [0, 1]");
  // A unit that no route can serve fails on the first call that visits it.
  RouteLimits tight;
  // A length limit of 1 leaves some unit beyond any route from the depot.
  tight.max_length = 1.0;
  auto unserved = route_calls(f.m, f.fleet, f.units, {}, {}, tight, options(), std::vector<std::uint64_t>{1, 1, 1, 1, 1}, 1);
  ASSERT_FALSE(unserved.ok());
  EXPECT_EQ(unserved.error().message, "some unit cannot be served within the route limits");
}

TEST(RouteCalls, SimulateAndRoute) {
  const CallFixture f;
  const std::vector<double> contact{0.5, 0.2, 0.9, 0.0, 1.0};
  // The outcomes are drawn from the contact probabilities with the same arguments (3 and 8) as
  // simulate_calls. They are then routed exactly as route_calls routes them, so totals and visits
  // match.
  auto res = simulate_and_route_calls(f.m, f.fleet, f.units, {}, {}, RouteLimits{}, options(40), contact, 3, 8);
  ASSERT_TRUE(res.ok());
  auto drawn = simulate_calls(contact, 3, 8);
  ASSERT_TRUE(drawn.ok());
  EXPECT_EQ(res.value().completed_at, drawn.value());
  auto direct = f.run(drawn.value(), 3, options(40));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(res.value().total, direct.value().total);
  EXPECT_EQ(res.value().visits, direct.value().visits);

  // The probabilities are checked for count and then for the range [0, 1].
  auto mismatch = simulate_and_route_calls(f.m, f.fleet, f.units, {}, {}, RouteLimits{}, options(),
                                           std::vector<double>{0.5}, 3, 8);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message, "one contact probability per unit is needed");
  auto bad = simulate_and_route_calls(f.m, f.fleet, f.units, {}, {}, RouteLimits{}, options(),
                                      std::vector<double>{0.5, 0.5, 1.5, 0.5, 0.5}, 3, 8);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "contact probabilities must be in [0, 1]");
}

}  // namespace
}  // namespace larkspur
