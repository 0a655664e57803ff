// The two search styles: the standard search is pinned by digests of its
// results; the thorough search keeps every limit and is no worse on average.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "grid_travel.hpp"
#include "route_search/ruin_recreate.hpp"
#include "vrp.hpp"

namespace larkspur {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

struct Case {
  std::uint64_t seed;
  std::size_t units;
  std::size_t depots;
  bool symmetric;
  std::vector<std::uint64_t> available;  // per depot
  double capacity;
  double max_length;
  std::uint64_t max_stops;
  double fixed_cost;
};

struct Problem {
  TravelMatrix matrix;
  std::vector<std::uint64_t> units;
  std::vector<double> service, demand;
  VrpInstance inst;
};

// Points on a 100 x 100 plane; asymmetric cases add a detour to every arc.
Problem make_problem(const Case& k) {
  EngineRng g = EngineRng::from_seed(k.seed);
  const std::size_t n = k.units + k.depots;
  std::vector<double> v = grid_travel_values(g, n, k.symmetric);
  auto m = TravelMatrix::from_values(n, std::move(v));
  EXPECT_TRUE(m.ok());
  Problem p{std::move(m).value(), {}, std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), VrpInstance{}};
  for (std::size_t i = k.depots; i < n; ++i) {
    p.service[i] = std::floor(g.next_f64() * 5);
    p.demand[i] = 1 + std::floor(g.next_f64() * 9);
    p.units.push_back(i);
  }
  std::vector<std::uint64_t> depots;
  for (std::size_t d = 0; d < k.depots; ++d) depots.push_back(d);
  RouteLimits limits;
  limits.capacity = k.capacity;
  limits.max_length = k.max_length;
  limits.max_stops = k.max_stops;
  p.inst = VrpInstance::build(p.matrix, depots, k.available, k.fixed_cost, p.units, p.service, p.demand, limits,
                              p.matrix.is_symmetric());
  return p;
}

// Checks a plan from the matrix and the inputs alone: every unit once, each
// route within the limits, each depot within its routes. Returns the plan's
// cost (travel plus fixed cost per route) or NaN with a failure recorded.
double checked_cost(const Problem& p, const Case& k, const BestSolution& best) {
  std::vector<std::uint64_t> seen;
  std::vector<std::uint64_t> per_depot(k.depots, 0);
  double total = 0.0;
  for (std::size_t r = 0; r < best.routes.size(); ++r) {
    const Route& route = best.routes[r];
    EXPECT_FALSE(route.empty());
    EXPECT_LT(best.route_depot[r], k.depots);
    if (route.empty() || best.route_depot[r] >= k.depots) return std::nan("");
    const std::uint64_t d = best.route_depot[r];
    ++per_depot[d];
    double travel = p.matrix.at(d, route[0]) + p.matrix.at(route.back(), d);
    double load = 0.0, service = 0.0;
    for (std::size_t i = 0; i < route.size(); ++i) {
      if (i > 0) travel += p.matrix.at(route[i - 1], route[i]);
      load += p.demand[route[i]];
      service += p.service[route[i]];
      seen.push_back(route[i]);
    }
    EXPECT_LE(load, k.capacity + 1e-9) << "seed " << k.seed << " route " << r;
    EXPECT_LE(travel + service, k.max_length + 1e-9) << "seed " << k.seed << " route " << r;
    if (k.max_stops != NO_LIMIT) {
      EXPECT_LE(route.size(), k.max_stops) << "seed " << k.seed << " route " << r;
    }
    total += travel + k.fixed_cost;
  }
  for (std::size_t d = 0; d < k.depots; ++d)
    if (k.available[d] != NO_LIMIT) {
      EXPECT_LE(per_depot[d], k.available[d]) << "seed " << k.seed << " depot " << d;
    }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, p.units) << "seed " << k.seed;
  return total;
}

std::optional<BestSolution> search(const Problem& p, std::uint64_t iterations, std::uint64_t seed,
                                   SearchStyle style) {
  EngineRng rng = EngineRng::from_seed(seed);
  return hybrid_genetic_search(p.inst, p.units, iterations, 0.5, INF, rng, nullptr, style);
}

// FNV-1a over the routes, their depots and the best iteration.
std::uint64_t digest(const BestSolution& best) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&](std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xff;
      h *= 1099511628211ULL;
    }
  };
  for (std::size_t r = 0; r < best.routes.size(); ++r) {
    mix(best.route_depot[r]);
    for (std::uint64_t u : best.routes[r]) mix(u);
    mix(~0ULL);
  }
  mix(best.iteration);
  return h;
}

const std::vector<Case>& limited_cases() {
  static const std::vector<Case> cases = {
      // seed units depots symmetric available capacity max_length max_stops fixed_cost
      {1, 40, 1, true, {NO_LIMIT}, 30, INF, NO_LIMIT, 0},
      {2, 55, 2, true, {4, NO_LIMIT}, 40, 400, NO_LIMIT, 10},
      {3, 50, 3, false, {3, 3, 3}, 35, 450, 8, 0},
      {4, 60, 2, false, {NO_LIMIT, 2}, INF, 350, 7, 25},
      {5, 45, 3, true, {2, NO_LIMIT, 2}, 25, 300, 6, 5},
      {6, 70, 1, true, {NO_LIMIT}, INF, INF, 9, 0},
  };
  return cases;
}

// The standard search's results, recorded when it was a single source file
// and unchanged since: any change to what it returns shows here.
TEST(RouteSearchStandard, ResultsAreUnchanged) {
  const std::uint64_t expected[] = {
      0x6320d59f039089efULL, 0xd30fb737061187f1ULL, 0x991a7aa2acf9fe72ULL,
      0xed3d15aada5de237ULL, 0x2e7e68d02fd0deebULL, 0x11efed51561488d6ULL,
  };
  const auto& cases = limited_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Problem p = make_problem(cases[i]);
    const auto best = search(p, 150, 1000 + cases[i].seed, SearchStyle::standard);
    ASSERT_TRUE(best.has_value()) << "case " << i;
    EXPECT_EQ(digest(*best), expected[i]) << "case " << i << " digest " << std::hex << digest(*best);
  }
}

TEST(RouteSearchThorough, KeepsEveryLimit) {
  for (const Case& k : limited_cases()) {
    const Problem p = make_problem(k);
    const auto best = search(p, 120, 2000 + k.seed, SearchStyle::thorough);
    ASSERT_TRUE(best.has_value()) << "seed " << k.seed;
    const double cost = checked_cost(p, k, *best);
    EXPECT_NEAR(cost, best->cost, 1e-6 * std::max(1.0, cost)) << "seed " << k.seed;
  }
}

TEST(RouteSearchThorough, NoWorseThanStandardOnAverage) {
  // Equal iteration budgets on a fixed set of capacitated problems.
  double standard = 0.0, thorough = 0.0;
  for (std::uint64_t seed = 11; seed <= 18; ++seed) {
    const Case k{seed, 90, 1 + seed % 2, seed % 3 != 0, std::vector<std::uint64_t>(1 + seed % 2, NO_LIMIT),
                 40, INF, NO_LIMIT, 0};
    const Problem p = make_problem(k);
    const auto a = search(p, 200, seed, SearchStyle::standard);
    const auto b = search(p, 200, seed, SearchStyle::thorough);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    standard += checked_cost(p, k, *a);
    thorough += checked_cost(p, k, *b);
  }
  EXPECT_LE(thorough, standard);
}

struct PollLog {
  std::vector<std::uint64_t> iterations;
  std::size_t stop_after = 0;  // polls answered before the search is stopped; 0 = never
  static bool poll(void* context, const SearchProgress& progress) {
    auto* log = static_cast<PollLog*>(context);
    log->iterations.push_back(progress.iteration);
    return log->stop_after != 0 && log->iterations.size() >= log->stop_after;
  }
};

TEST(RouteSearchThorough, ItsCallerHearsFromItWhileItBuildsItsFirstSolutions) {
  const Case& k = limited_cases()[1];
  const Problem p = make_problem(k);
  // The thorough search polls between its first individuals, as iteration 0,
  // and stops there when told to, with the best of those built so far.
  PollLog stopped;
  stopped.stop_after = 3;
  SearchMonitor monitor{PollLog::poll, nullptr, &stopped};
  EngineRng rng = EngineRng::from_seed(5);
  const auto early = hybrid_genetic_search(p.inst, p.units, 1000, 0.5, INF, rng, &monitor, SearchStyle::thorough);
  EXPECT_EQ(stopped.iterations, (std::vector<std::uint64_t>{0, 0, 0}));
  ASSERT_TRUE(early.has_value());
  const double cost = checked_cost(p, k, *early);
  EXPECT_NEAR(cost, early->cost, 1e-6 * std::max(1.0, cost));
  // Left alone, it goes on from 0 to 1, 2, ...
  PollLog whole;
  SearchMonitor watching{PollLog::poll, nullptr, &whole};
  EngineRng again = EngineRng::from_seed(5);
  ASSERT_TRUE(hybrid_genetic_search(p.inst, p.units, 20, 0.5, INF, again, &watching, SearchStyle::thorough));
  ASSERT_EQ(whole.iterations.size(), 99u + 20u);
  for (std::size_t i = 0; i < whole.iterations.size(); ++i)
    EXPECT_EQ(whole.iterations[i], i < 99 ? 0u : i - 98) << "poll " << i;
  // The standard search polls once per iteration only, from 1.
  PollLog standard;
  SearchMonitor plain{PollLog::poll, nullptr, &standard};
  EngineRng third = EngineRng::from_seed(5);
  ASSERT_TRUE(hybrid_genetic_search(p.inst, p.units, 20, 0.5, INF, third, &plain, SearchStyle::standard));
  ASSERT_EQ(standard.iterations.size(), 20u);
  EXPECT_EQ(standard.iterations.front(), 1u);
}

TEST(RouteSearchThorough, PassesThatGoOnReachALocalOptimum) {
  // A local search whose passes go on after each move stops only where the
  // standard local search finds nothing either, with fresh caches.
  for (const Case& k : limited_cases()) {
    const Problem p = make_problem(k);
    EngineRng g = EngineRng::from_seed(k.seed);
    std::vector<std::uint64_t> tour = randomized_nearest_tour(p.inst, p.units, 0.6, g);
    PenaltyWeights w{3.0, 2.0, 40.0, 80.0};
    auto split = split_giant_tour(p.inst, tour, w, tour.size());
    ASSERT_TRUE(split.has_value());
    Solution s = Solution::assemble(p.inst, std::move(split->routes), std::move(split->route_depot));
    SearchWorkspace scanning;
    scanning.keep_scanning = true;
    improve_solution(p.inst, s, w, g, scanning);
    std::vector<std::uint64_t> seen;
    for (std::size_t r = 0; r < s.routes.size(); ++r) {
      EXPECT_FALSE(s.routes[r].empty());
      const RouteCache fresh = RouteCache::evaluate(p.inst, s.routes[r], p.inst.depots[s.route_depot[r]]);
      EXPECT_EQ(fresh.travel, s.caches[r].travel);
      EXPECT_EQ(fresh.load, s.caches[r].load);
      seen.insert(seen.end(), s.routes[r].begin(), s.routes[r].end());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, p.units);
    const std::vector<Route> before = s.routes;
    SearchWorkspace plain;
    improve_solution(p.inst, s, w, g, plain);
    EXPECT_EQ(s.routes, before) << "seed " << k.seed;
  }
}

TEST(RouteSearchThorough, RuinAndRecreateKeepsEveryUnitOnceAndTheLimitsItCan) {
  // Each round takes out up to 15 neighbouring units and puts them back.
  // The solution stays whole and consistent; with prohibitive weights and a
  // depot without a route limit, a feasible solution stays feasible (a unit
  // that fits nowhere opens a route of its own).
  for (const Case& k : limited_cases()) {
    const Problem p = make_problem(k);
    EngineRng g = EngineRng::from_seed(70 + k.seed);
    std::vector<std::uint64_t> tour = randomized_nearest_tour(p.inst, p.units, 0.0, g);
    const PenaltyWeights strict = PenaltyWeights{3.0, 2.0, 40.0, 80.0}.scaled(1e6);
    auto split = split_giant_tour(p.inst, tour, strict, tour.size());
    ASSERT_TRUE(split.has_value());
    Solution s = Solution::assemble(p.inst, std::move(split->routes), std::move(split->route_depot));
    improve_solution(p.inst, s, strict, g);
    const bool unlimited_depot =
        std::find(k.available.begin(), k.available.end(), NO_LIMIT) != k.available.end();
    const bool feasible_at_start = is_feasible(s, p.inst);
    if (unlimited_depot) {
      EXPECT_TRUE(feasible_at_start) << "seed " << k.seed;
    }
    RecreateBuffers buffers;
    for (int round = 0; round < 40; ++round) {
      ruin_and_recreate(p.inst, s, strict, 15, g, buffers);
      std::vector<std::uint64_t> seen, per_depot(k.depots, 0);
      ASSERT_EQ(s.routes.size(), s.route_depot.size());
      ASSERT_EQ(s.routes.size(), s.caches.size());
      for (std::size_t r = 0; r < s.routes.size(); ++r) {
        EXPECT_FALSE(s.routes[r].empty()) << "seed " << k.seed << " round " << round;
        ++per_depot[s.route_depot[r]];
        const RouteCache fresh = RouteCache::evaluate(p.inst, s.routes[r], p.inst.depots[s.route_depot[r]]);
        EXPECT_EQ(fresh.travel, s.caches[r].travel);
        EXPECT_EQ(fresh.load, s.caches[r].load);
        EXPECT_EQ(fresh.service, s.caches[r].service);
        seen.insert(seen.end(), s.routes[r].begin(), s.routes[r].end());
      }
      EXPECT_EQ(per_depot, s.routes_per_depot) << "seed " << k.seed << " round " << round;
      std::sort(seen.begin(), seen.end());
      ASSERT_EQ(seen, p.units) << "seed " << k.seed << " round " << round;
      if (unlimited_depot && feasible_at_start) {
        EXPECT_TRUE(is_feasible(s, p.inst)) << "seed " << k.seed << " round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace larkspur
