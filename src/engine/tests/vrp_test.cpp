#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "grid_travel.hpp"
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
  EXPECT_EQ(c.span, (std::vector<double>{1, 9, 4}));  // 0->1, 2->3, 1->0
  EXPECT_EQ(c.travel, 26);
  EXPECT_EQ(c.load, 7);
  EXPECT_EQ(c.service, 2.75);
  RouteCache one = RouteCache::evaluate(inst, {3}, 0);
  EXPECT_EQ(one.span, (std::vector<double>{0}));  // the depot to itself
  RouteCache e = RouteCache::evaluate(inst, {}, 0);
  EXPECT_TRUE(e.prefix_travel.empty());
  EXPECT_TRUE(e.span.empty());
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


// ---- random problems for the search tests ----

struct Problem {
  TravelMatrix matrix;
  std::vector<std::uint64_t> units;
  VrpInstance inst;
};

// `units` units and `depots` depots (nodes 0 .. depots-1) on a 100 x 100
// plane; asymmetric instances add a random detour to every arc.
Problem random_problem(std::uint64_t seed, std::size_t units, std::size_t depots, bool symmetric,
                       std::vector<std::uint64_t> available, double capacity, double max_length,
                       std::uint64_t max_stops, double fixed_cost = 0.0) {
  EngineRng g = EngineRng::from_seed(seed);
  const std::size_t n = units + depots;
  std::vector<double> v = grid_travel_values(g, n, symmetric);
  TravelMatrix m = matrix_of(n, v);
  std::vector<double> service(n, 0.0), demand(n, 0.0);
  for (std::size_t i = depots; i < n; ++i) {
    service[i] = std::floor(g.next_f64() * 5);
    demand[i] = 1 + std::floor(g.next_f64() * 9);
  }
  std::vector<std::uint64_t> dep;
  for (std::size_t d = 0; d < depots; ++d) dep.push_back(d);
  std::vector<std::uint64_t> us = iota_units(depots, n);
  Problem p{std::move(m), us, VrpInstance{}};
  p.inst = VrpInstance::build(p.matrix, dep, available, fixed_cost, us, service, demand,
                              limits(max_length, max_stops, capacity), p.matrix.is_symmetric());
  return p;
}

// Penalised cost of a solution recomputed from its routes alone, with empty
// routes dropped.
double recomputed_cost(const VrpInstance& inst, const Solution& s, const PenaltyWeights& w) {
  Solution t = Solution::assemble(inst, s.routes, s.route_depot);
  remove_empty_routes(t);
  return penalised_cost(t, inst, w);
}

// ---- initial routes ----

TEST(VrpInitialRoutes, NearestTourUsesOneDrawPerUnit) {
  // Depot 0 at the origin, units at distinct distances along a line.
  TravelMatrix m = plane({0, 5, 1, 3, 9}, {0, 0, 0, 0, 0});
  auto inst = instance_of(m, {0}, {NO_LIMIT}, {1, 2, 3, 4}, {}, {}, limits(INF, NO_LIMIT, INF));
  const std::vector<std::uint64_t> units{1, 2, 3, 4};
  EngineRng rng = EngineRng::from_seed(3);
  auto tour = randomized_nearest_tour(inst, units, 0.0, rng);
  EXPECT_EQ(tour, (std::vector<std::uint64_t>{2, 3, 1, 4}));  // nearest first, then nearest to it
  EngineRng ref = EngineRng::from_seed(3);
  for (int k = 0; k < 4; ++k) ref.next_u64();
  EXPECT_EQ(rng.next_u64(), ref.next_u64());

  // alpha = 1: every remaining unit is a candidate; the result is a permutation.
  EngineRng r2 = EngineRng::from_seed(9);
  auto any = randomized_nearest_tour(inst, units, 1.0, r2);
  std::sort(any.begin(), any.end());
  EXPECT_EQ(any, units);
}

TEST(VrpInitialRoutes, SplitCapsAndLevels) {
  // Five units at the same spot, the depot 1 away: every route costs 2.
  std::vector<double> v(36, 0.0);
  for (int u = 1; u <= 5; ++u) v[u] = v[u * 6] = 1.0;
  TravelMatrix m = matrix_of(6, v);
  std::vector<double> demand{0, 4, 4, 4, 4, 4};
  auto inst = instance_of(m, {0}, {NO_LIMIT}, iota_units(1, 6), {}, demand, limits(INF, NO_LIMIT, 10));
  PenaltyWeights w{1, 1, 1, 1};
  const std::vector<std::uint64_t> tour{1, 2, 3, 4, 5};
  // Load cap 15: routes of three units (load 12, penalty 2) are allowed;
  // two routes of 2 and 3 units cost 2 + 2 + 2 = 6, less than three routes.
  // Of the equal cuts the one whose last route starts first wins.
  auto split = split_giant_tour(inst, tour, w, 5);
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->routes.size(), 2u);
  EXPECT_EQ(split->routes[0], (Route{1, 2}));
  EXPECT_EQ(split->routes[1], (Route{3, 4, 5}));
  // A fleet of one route cannot hold load 20 within the cap 15.
  EXPECT_FALSE(split_giant_tour(inst, tour, w, 1).has_value());

  // max_stops 3 admits routes of 5 stops; max_stops 1 of 2.
  auto free_load = instance_of(m, {0}, {NO_LIMIT}, iota_units(1, 6), {}, {}, limits(INF, 3, INF));
  auto five = split_giant_tour(free_load, tour, PenaltyWeights{1, 1, 0.1, 1}, 5);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->routes.size(), 1u);  // 2 + 0.1 * 2 beats 4
  auto one_stop = instance_of(m, {0}, {NO_LIMIT}, iota_units(1, 6), {}, {}, limits(INF, 1, INF));
  auto pairs = split_giant_tour(one_stop, tour, PenaltyWeights{1, 1, 0.1, 1}, 5);
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(pairs->routes.size(), 3u);  // 2+0.1, 2+0.1, 2
}

TEST(VrpInitialRoutes, SplitPicksTheLowerDepotAndLevelOnTies) {
  // Two depots (0, 1) at equal cost from every unit.
  TravelMatrix m = plane({0, 0, 1, 2}, {1, -1, 0, 0});
  auto inst = instance_of(m, {0, 1}, {NO_LIMIT, NO_LIMIT}, {2, 3}, {}, {}, limits(INF, NO_LIMIT, INF));
  auto split = split_giant_tour(inst, std::vector<std::uint64_t>{2, 3}, PenaltyWeights{}, 2);
  ASSERT_TRUE(split.has_value());
  for (std::size_t d : split->route_depot) EXPECT_EQ(d, 0u);

  // Equal totals with 2 and 3 routes: zero-cost arcs between the units.
  std::vector<double> v(16, 0.0);
  for (int u = 1; u <= 3; ++u) v[u] = v[u * 4] = 0.0;
  TravelMatrix z = matrix_of(4, v);
  auto flat = instance_of(z, {0}, {NO_LIMIT}, {1, 2, 3}, {}, {}, limits(INF, 2, INF));
  auto s = split_giant_tour(flat, std::vector<std::uint64_t>{1, 2, 3}, PenaltyWeights{1, 1, 1, 1}, 3);
  ASSERT_TRUE(s.has_value());
  // One route of 3 stops costs a stop penalty of 1; two routes cost 0, as do three.
  EXPECT_EQ(s->routes.size(), 2u);
}

// The cost of the cheapest cut of `tour` into at most `max_routes` routes by
// enumeration of every cut set, with the same route pricing and caps.
struct BruteSplit {
  double cost = INF;
  std::size_t routes = 0;
};
BruteSplit brute_split(const VrpInstance& inst, const std::vector<std::uint64_t>& tour, const PenaltyWeights& w,
                       std::size_t max_routes) {
  const std::size_t n = tour.size();
  const double load_cap = std::isfinite(inst.capacity) ? 1.5 * inst.capacity + 1e-9 : INF;
  const double dur_cap = std::isfinite(inst.max_length) ? 1.5 * inst.max_length + 1e-9 : INF;
  const std::uint64_t stop_cap = inst.max_stops == NO_LIMIT ? NO_LIMIT : inst.max_stops + (inst.max_stops + 1) / 2;
  BruteSplit best;
  for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << (n - 1)); ++mask) {
    // Bit b set: a route ends after tour position b.
    double total = 0.0;
    std::size_t routes = 0, start = 0;
    bool ok = true;
    for (std::size_t end = 0; end < n && ok; ++end) {
      if (end + 1 < n && !((mask >> end) & 1)) continue;
      double inner = 0, load = 0, service = 0;
      for (std::size_t k = start; k <= end; ++k) {
        if (k > start) inner += inst.c(tour[k - 1], tour[k]);
        load += inst.demand[tour[k]];
        service += inst.service[tour[k]];
      }
      double ends = INF;
      for (std::uint64_t d : inst.depots) ends = std::min(ends, inst.c(d, tour[start]) + inst.c(tour[end], d));
      const double travel = ends + inner;
      const std::uint64_t stops = end - start + 1;
      if (stops > stop_cap || load > load_cap || travel + service > dur_cap) ok = false;
      total += route_cost(inst, w, travel, load, service, stops);
      ++routes;
      start = end + 1;
    }
    if (!ok || routes > max_routes) continue;
    if (total < best.cost || (total == best.cost && routes < best.routes)) best = BruteSplit{total, routes};
  }
  return best;
}

TEST(VrpInitialRoutes, SplitMatchesBruteForce) {
  int compared = 0, infeasible = 0;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    const std::size_t units = 3 + seed % 6;  // 3 .. 8
    const std::size_t depots = 1 + seed % 3;
    const bool symmetric = seed % 4 != 0;
    std::vector<std::uint64_t> available(depots, NO_LIMIT);
    const double capacity = seed % 5 == 0 ? INF : 12 + static_cast<double>(seed % 7) * 3;
    const double max_length = seed % 3 == 0 ? INF : 150 + static_cast<double>(seed % 5) * 40;
    const std::uint64_t max_stops = seed % 7 == 0 ? 2 : NO_LIMIT;
    Problem p = random_problem(seed, units, depots, symmetric, available, capacity, max_length, max_stops, seed % 2 * 10.0);
    EngineRng g = EngineRng::from_seed(seed + 1000);
    std::vector<std::uint64_t> tour = p.units;
    g.shuffle(tour);
    const PenaltyWeights w{1 + g.next_f64() * 10, 1 + g.next_f64(), 5 * g.next_f64(), 1};
    for (std::size_t max_routes : {std::size_t{1}, std::size_t{2}, units}) {
      auto split = split_giant_tour(p.inst, tour, w, max_routes);
      const BruteSplit brute = brute_split(p.inst, tour, w, max_routes);
      if (!split) {
        EXPECT_EQ(brute.cost, INF) << "seed " << seed;
        ++infeasible;
        continue;
      }
      // Recompute the split's cost the way the brute force does.
      double total = 0.0;
      std::vector<std::uint64_t> again;
      for (std::size_t r = 0; r < split->routes.size(); ++r) {
        const Route& route = split->routes[r];
        again.insert(again.end(), route.begin(), route.end());
        double inner = 0, load = 0, service = 0;
        for (std::size_t k = 0; k < route.size(); ++k) {
          if (k > 0) inner += p.inst.c(route[k - 1], route[k]);
          load += p.inst.demand[route[k]];
          service += p.inst.service[route[k]];
        }
        const std::uint64_t d = p.inst.depots[split->route_depot[r]];
        total += route_cost(p.inst, w, (p.inst.c(d, route[0]) + p.inst.c(route.back(), d)) + inner, load, service,
                            route.size());
      }
      EXPECT_EQ(again, tour);
      EXPECT_LE(split->routes.size(), std::max<std::size_t>(max_routes, 1));
      EXPECT_EQ(total, brute.cost) << "seed " << seed << " max_routes " << max_routes;
      EXPECT_EQ(split->routes.size(), brute.routes) << "seed " << seed;
      ++compared;
    }
  }
  EXPECT_GT(compared, 100);
  EXPECT_GT(infeasible, 0);
}

TEST(VrpInitialRoutes, BuildIndividualRetriesBeyondTheFleet) {
  // Two routes available, five heavy units: no 2-route split within the load cap.
  Problem p = random_problem(4, 5, 1, true, {2}, 10, INF, NO_LIMIT);
  for (std::uint64_t u : p.units) p.inst.demand[u] = 9;
  EngineRng rng = EngineRng::from_seed(1);
  auto s = build_individual(p.inst, p.units, PenaltyWeights{1000, 1000, 1000, 1}, rng);
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->routes.size(), 2u);
  std::size_t stops = 0;
  for (const Route& r : s->routes) stops += r.size();
  EXPECT_EQ(stops, 5u);
}


// ---- route improvement ----

double route_travel(const VrpInstance& inst, const Solution& s, std::size_t r) {
  return travel_of(inst, s.routes[r], inst.depots[s.route_depot[r]]);
}

bool travel_priced(MoveKind k) {
  return k == MoveKind::two_opt || k == MoveKind::segment || k == MoveKind::swap_in_route;
}

// Checks every applied move: its predicted change against the change of the
// recomputed penalised cost (or, for moves inside one route, of its travel).
struct MoveAudit {
  const VrpInstance* inst = nullptr;
  PenaltyWeights w;
  double before_value = 0;
  std::vector<int> count = std::vector<int>(14, 0);
  int mismatches = 0;
  std::string first_mismatch;

  double value(const MoveReport& m, const Solution& s) const {
    return travel_priced(m.kind) ? route_travel(*inst, s, m.route_a) : recomputed_cost(*inst, s, w);
  }
  static void on_before(void* ctx, const MoveReport& m, const Solution& s) {
    auto* a = static_cast<MoveAudit*>(ctx);
    a->before_value = a->value(m, s);
  }
  static void on_after(void* ctx, const MoveReport& m, const Solution& s) {
    auto* a = static_cast<MoveAudit*>(ctx);
    const double actual = a->value(m, s) - a->before_value;
    ++a->count[static_cast<int>(m.kind)];
    const double tol = 1e-7 * std::max(1.0, std::fabs(a->before_value));
    if (!(std::fabs(actual - m.predicted_change) <= tol)) {
      if (a->mismatches++ == 0)
        a->first_mismatch = "kind " + std::to_string(static_cast<int>(m.kind)) + ": predicted " +
                            std::to_string(m.predicted_change) + ", actual " + std::to_string(actual);
    }
    // Every applied move improves.
    if (!(m.predicted_change < 0)) ++a->mismatches;
  }
};

// Units dealt at random to `routes` routes at random depots.
Solution random_solution(const Problem& p, std::size_t routes, EngineRng& g) {
  std::vector<Route> rs(routes);
  std::vector<std::size_t> depots(routes);
  for (std::size_t r = 0; r < routes; ++r) depots[r] = static_cast<std::size_t>(g.below(p.inst.depots.size()));
  std::vector<std::uint64_t> order = p.units;
  g.shuffle(order);
  for (std::size_t k = 0; k < order.size(); ++k) rs[k < routes ? k : g.below(routes)].push_back(order[k]);
  return Solution::assemble(p.inst, rs, depots);
}

// Runs the local search from random solutions of random problems (with or
// without the thorough search's wider moves and passes that go on after a
// move) and checks every applied move's pricing and the result.
void audit_moves(bool thorough) {
  MoveAudit audit;
  MoveObserver observer{MoveAudit::on_before, MoveAudit::on_after, &audit};
  int calls = 0;
  for (std::uint64_t seed = 1; seed <= 120; ++seed) {
    const std::size_t depots = 1 + seed % 3;
    const bool symmetric = seed % 3 != 0;
    std::vector<std::uint64_t> available(depots, NO_LIMIT);
    if (seed % 2 == 0) available[0] = 1 + seed % 3;
    const double capacity = seed % 5 == 0 ? INF : 15 + static_cast<double>(seed % 4) * 5;
    const double max_length = seed % 4 == 0 ? INF : 150 + static_cast<double>(seed % 6) * 30;
    const std::uint64_t max_stops = seed % 6 == 0 ? 3 : NO_LIMIT;
    const std::size_t units = 8 + seed % 25;
    Problem p = random_problem(seed, units, depots, symmetric, available, capacity, max_length, max_stops,
                               static_cast<double>(seed % 3) * 15);
    EngineRng g = EngineRng::from_seed(seed * 7);
    audit.inst = &p.inst;
    audit.w = PenaltyWeights{0.5 + g.next_f64() * 20, 0.5 + g.next_f64() * 5, 1 + g.next_f64() * 50, 1 + g.next_f64() * 100};
    Solution s = random_solution(p, 1 + g.below(6), g);
    SearchWorkspace ws;
    ws.observer = &observer;
    ws.keep_scanning = thorough;
    ws.wide_moves = thorough;
    improve_solution(p.inst, s, audit.w, g, ws);
    ++calls;
    // The result: no empty route, fresh caches, counts that match, every unit once.
    std::vector<std::uint64_t> seen;
    std::vector<std::uint64_t> per_depot(depots, 0);
    for (std::size_t r = 0; r < s.routes.size(); ++r) {
      EXPECT_FALSE(s.routes[r].empty());
      const RouteCache fresh = RouteCache::evaluate(p.inst, s.routes[r], p.inst.depots[s.route_depot[r]]);
      EXPECT_EQ(fresh.travel, s.caches[r].travel);
      EXPECT_EQ(fresh.prefix_travel, s.caches[r].prefix_travel);
      EXPECT_EQ(fresh.suffix_travel, s.caches[r].suffix_travel);
      EXPECT_EQ(fresh.span, s.caches[r].span);
      EXPECT_EQ(fresh.load, s.caches[r].load);
      ++per_depot[s.route_depot[r]];
      seen.insert(seen.end(), s.routes[r].begin(), s.routes[r].end());
    }
    EXPECT_EQ(per_depot, s.routes_per_depot);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, p.units);
    // A local optimum: a second call finds no move at all.
    const std::vector<int> moves_before = audit.count;
    const std::vector<Route> routes_before = s.routes;
    improve_solution(p.inst, s, audit.w, g, ws);
    EXPECT_EQ(audit.count, moves_before) << "seed " << seed;
    EXPECT_EQ(s.routes, routes_before);
  }
  EXPECT_EQ(audit.mismatches, 0) << audit.first_mismatch;
  // Every kind of move was exercised.
  const int kinds = thorough ? 14 : 11;
  for (int k = 0; k < kinds; ++k) EXPECT_GT(audit.count[k], 0) << "move kind " << k << " never applied";
  if (!thorough) {
    for (int k = kinds; k < 14; ++k) EXPECT_EQ(audit.count[k], 0) << "move kind " << k << " in the standard search";
  }
}

TEST(VrpLocalSearch, EveryMovePricesItsChangeExactly) { audit_moves(false); }

TEST(VrpLocalSearch, EveryWideMovePricesItsChangeExactly) { audit_moves(true); }

TEST(VrpLocalSearch, SameInputsSameResult) {
  Problem p = random_problem(11, 40, 2, false, {3, NO_LIMIT}, 25, 400, NO_LIMIT, 5);
  EngineRng g = EngineRng::from_seed(2);
  const Solution start = random_solution(p, 4, g);
  const PenaltyWeights w{10, 1, 10, 50};
  Solution a = start, b = start;
  EngineRng ra = EngineRng::from_seed(77), rb = EngineRng::from_seed(77);
  improve_solution(p.inst, a, w, ra);
  improve_solution(p.inst, b, w, rb);
  EXPECT_EQ(a.routes, b.routes);
  EXPECT_EQ(a.route_depot, b.route_depot);
  EXPECT_EQ(ra.next_u64(), rb.next_u64());
}

TEST(VrpLocalSearch, CheapestPositionTakesTheFirstOfEqualPlaces) {
  TravelMatrix m = plane({0, 1, 2, 3}, {0, 0, 0, 0});
  auto inst = instance_of(m, {0}, {NO_LIMIT}, {1, 2, 3}, {}, {}, limits(INF, NO_LIMIT, INF));
  // Inserting 2 into 0 -> 1 -> 3 -> 0: between 1 and 3 adds nothing.
  InsertionPoint p = cheapest_position(inst, {1, 3}, 2, 0);
  EXPECT_EQ(p.position, 1u);
  EXPECT_EQ(p.added, 0.0);
  // Inserting 1 into 0 -> 2 -> 0: before 2 adds 0, after it adds 2.
  InsertionPoint q = cheapest_position(inst, {2}, 1, 0);
  EXPECT_EQ(q.position, 0u);
  EXPECT_EQ(q.added, 0.0);
  // Into an empty route: the only place.
  InsertionPoint e = cheapest_position(inst, {}, 3, 0);
  EXPECT_EQ(e.position, 0u);
  EXPECT_EQ(e.added, 6.0);
}


// ---- population ----

Individual individual(std::vector<std::uint64_t> tour, double cost) {
  Individual ind;
  ind.giant_tour = tour;
  ind.routes = {tour};
  ind.route_depot = {0};
  ind.penalised_cost = cost;
  return ind;
}

TEST(VrpPopulation, ArcDifference) {
  const std::vector<std::uint64_t> a{1, 2, 3}, b{1, 3, 2}, r{3, 2, 1};
  EXPECT_EQ(arc_difference(a, a, 4, 0), 0.0);
  EXPECT_EQ(arc_difference(a, r, 4, 0), 1.0);  // every directed arc differs
  // a: 0-1 1-2 2-3 3-0; b holds 0-1 only of these.
  EXPECT_EQ(arc_difference(a, b, 4, 0), 0.75);
  EXPECT_EQ(arc_difference(b, a, 4, 0), 0.75);
}

// Distances by broken pairs of routes: route order never counts, direction
// only when asked to, and a clone by routes is dropped first by survivors.
TEST(VrpPopulation, DistancesByRoutes) {
  auto with_routes = [](std::vector<Route> routes, double cost) {
    Individual ind;
    for (const Route& r : routes) ind.giant_tour.insert(ind.giant_tour.end(), r.begin(), r.end());
    ind.routes = std::move(routes);
    ind.route_depot.assign(ind.routes.size(), 0);
    ind.penalised_cost = cost;
    return ind;
  };
  const Subpopulation pop{
      with_routes({{1, 2, 3}, {4, 5, 6}}, 1),  // 0
      with_routes({{4, 5, 6}, {1, 2, 3}}, 2),  // 1: routes in another order
      with_routes({{3, 2, 1}, {4, 5, 6}}, 3),  // 2: the first route reversed
      with_routes({{1, 2}, {3, 4, 5, 6}}, 4),  // 3: unit 3 moved to the other route's front
  };
  struct Case {
    bool either_way;
    std::size_t i, j;
    double expected;
  };
  // 0 against 3's neighbours: 2 is no longer followed by 3, and 4 starts
  // a route in 0 but follows 3 in 3 (3 ending a route in 0 and starting
  // one in 3 is the same pair read the other way): 2 of 6 units. The
  // distance is stored for both orders.
  const Case cases[] = {
      {true, 0, 1, 0.0},      {false, 0, 1, 0.0},     {true, 0, 2, 0.0},
      {false, 0, 2, 3.0 / 6}, {true, 3, 0, 2.0 / 6},  {true, 0, 3, 2.0 / 6},
  };
  for (const Case& c : cases) {
    TourDistances dist(7, 0);
    dist.measure_routes(c.either_way);
    dist.sync(pop);
    EXPECT_DOUBLE_EQ(dist.at(c.i, c.j), c.expected) << c.i << " " << c.j << " either way " << c.either_way;
  }
  // Survivors by routes: of the clones 0, 1 and 2, the first that is not the
  // cheapest goes first, however different their giant tours.
  Subpopulation four = pop;
  TourDistances dist(7, 0);
  dist.measure_routes(true);
  dist.sync(four);
  FitnessBuffers b;
  std::vector<double> fitness;
  survivors_with(four, dist, b, fitness, 3, 1);
  ASSERT_EQ(four.size(), 3u);
  EXPECT_EQ(four[0].penalised_cost, 1);
  EXPECT_EQ(four[1].penalised_cost, 4);  // the last one took the clone's place
  EXPECT_EQ(four[2].penalised_cost, 3);
}

TEST(VrpPopulation, BiasedFitness) {
  EXPECT_TRUE(biased_fitness({}, 4, 0).empty());
  EXPECT_EQ(biased_fitness({individual({1, 2, 3}, 5)}, 4, 0), (std::vector<double>{0}));
  // Two individuals: cost rank minus diversity rank (equal diversities keep index order).
  Subpopulation two{individual({1, 2, 3}, 2), individual({3, 2, 1}, 1)};
  EXPECT_EQ(biased_fitness(two, 4, 0), (std::vector<double>{1, -1}));
  // Three: a clone pair and a reversed tour; factor 1 - 4/3.
  Subpopulation three{individual({1, 2, 3}, 5), individual({1, 2, 3}, 3), individual({3, 2, 1}, 4)};
  const double f = 1.0 - 4.0 / 3.0;
  // Cost ranks 2, 0, 1; diversities 0.5, 0.5, 1 give diversity ranks 1, 2, 0.
  EXPECT_EQ(biased_fitness(three, 4, 0), (std::vector<double>{(2 + f * 1) / 2, (0 + f * 2) / 2, (1 + f * 0) / 2}));
  // Four: the diversity factor is 0, so fitness is the cost rank / 3.
  Subpopulation four{individual({1, 2, 3}, 4), individual({2, 1, 3}, 1), individual({3, 1, 2}, 3),
                     individual({1, 3, 2}, 2)};
  EXPECT_EQ(biased_fitness(four, 4, 0), (std::vector<double>{3.0 / 3, 0.0 / 3, 2.0 / 3, 1.0 / 3}));
}

TEST(VrpPopulation, TournamentAndCrossoverDraws) {
  Subpopulation feas{individual({1, 2, 3}, 1)}, infeas;
  EngineRng rng = EngineRng::from_seed(5);
  Selected only = tournament_select(feas, infeas, {0.0}, {}, rng);
  EXPECT_TRUE(only.feasible);
  EXPECT_EQ(only.index, 0u);

  // Feasible then infeasible read as one list; the fitter of two draws wins.
  Subpopulation f2{individual({1, 2, 3}, 1), individual({1, 3, 2}, 2)}, i2{individual({2, 1, 3}, 9)};
  const std::vector<double> ff{0.5, -0.5}, fi{0.25};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    EngineRng a = EngineRng::from_seed(seed), ref = EngineRng::from_seed(seed);
    const std::uint64_t first = ref.below(3), second = ref.below(3);
    const double fit[] = {0.5, -0.5, 0.25};
    const std::uint64_t want = fit[second] < fit[first] ? second : first;
    Selected got = tournament_select(f2, i2, ff, fi, a);
    EXPECT_EQ(got.feasible ? got.index : 2 + got.index, want);
    EXPECT_EQ(a.next_u64(), ref.next_u64());
  }

  // Order crossover: P's slice in place, the rest in Q's order after it.
  const std::vector<std::uint64_t> P{1, 2, 3, 4, 5, 6, 7}, Q{7, 5, 3, 1, 6, 4, 2};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    EngineRng a = EngineRng::from_seed(seed), ref = EngineRng::from_seed(seed);
    const std::size_t x = ref.below(7), y = ref.below(7);
    const std::size_t lo = std::min(x, y), hi = std::max(x, y);
    std::vector<std::uint64_t> child = order_crossover(P, Q, a);
    std::vector<std::uint64_t> want(7, 0);
    std::vector<bool> used(8, false);
    for (std::size_t k = lo; k <= hi; ++k) {
      want[k] = P[k];
      used[P[k]] = true;
    }
    std::size_t place = (hi + 1) % 7;
    for (std::size_t k = 0; k < 7; ++k) {
      const std::uint64_t v = Q[(hi + 1 + k) % 7];
      if (used[v]) continue;
      want[place] = v;
      place = (place + 1) % 7;
    }
    EXPECT_EQ(child, want) << "seed " << seed;
  }
  EngineRng one = EngineRng::from_seed(1);
  EXPECT_EQ(order_crossover(std::vector<std::uint64_t>{4}, std::vector<std::uint64_t>{4}, one),
            (std::vector<std::uint64_t>{4}));
}

TEST(VrpPopulation, SurvivorsKeepTheCheapestAndDropClonesFirst) {
  // 30 distinct tours of 6 units: down to 10, the cheapest kept.
  Subpopulation pop;
  std::vector<std::uint64_t> tour{1, 2, 3, 4, 5, 6};
  EngineRng g = EngineRng::from_seed(8);
  std::vector<std::vector<std::uint64_t>> seen;
  while (pop.size() < 30) {
    g.shuffle(tour);
    if (std::find(seen.begin(), seen.end(), tour) != seen.end()) continue;
    seen.push_back(tour);
    pop.push_back(individual(tour, 100 - static_cast<double>(pop.size())));
  }
  select_survivors(pop, 7, 0);
  ASSERT_EQ(pop.size(), 10u);
  bool cheapest = false;
  for (const Individual& ind : pop) cheapest |= ind.penalised_cost == 71;
  EXPECT_TRUE(cheapest);

  // Eleven with one clone pair (places 3 and 7): the first clone goes, the
  // last individual takes its place.
  Subpopulation small;
  for (int k = 0; k < 11; ++k) small.push_back(individual(seen[static_cast<std::size_t>(k)], 10 + k));
  small[7].giant_tour = small[3].giant_tour;
  select_survivors(small, 7, 0);
  ASSERT_EQ(small.size(), 10u);
  EXPECT_EQ(small[3].penalised_cost, 20);  // the former last one
  EXPECT_EQ(small[7].penalised_cost, 17);  // the other clone stays
}

TEST(VrpPopulation, InsertTracksTheBestWithTolerance) {
  TravelMatrix m = plane({0, 1, 2}, {0, 0, 0});
  auto inst = instance_of(m, {0}, {NO_LIMIT}, {1, 2}, {}, {0, 5, 5}, limits(INF, NO_LIMIT, 5));
  Subpopulation feas, infeas;
  std::optional<BestSolution> best;
  const PenaltyWeights w{1, 1, 1, 1};
  // Infeasible (load 10 > 5): no best.
  EXPECT_FALSE(insert_individual(inst, Solution::assemble(inst, {{1, 2}}, {0}), 0, feas, infeas, best, w));
  EXPECT_FALSE(best.has_value());
  ASSERT_EQ(infeas.size(), 1u);
  EXPECT_EQ(infeas[0].penalised_cost, 4.0 + 5.0);
  // Feasible: 2 + 4 = 6.
  EXPECT_TRUE(insert_individual(inst, Solution::assemble(inst, {{1}, {2}}, {0, 0}), 3, feas, infeas, best, w));
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->cost, 6.0);
  EXPECT_EQ(best->iteration, 3u);
  EXPECT_EQ(feas[0].giant_tour, (std::vector<std::uint64_t>{1, 2}));
  // The same cost again (routes in the other order) does not replace it.
  EXPECT_TRUE(insert_individual(inst, Solution::assemble(inst, {{2}, {1}}, {0, 0}), 9, feas, infeas, best, w));
  EXPECT_EQ(best->iteration, 3u);
  EXPECT_EQ(best->routes, (std::vector<Route>{{1}, {2}}));
  EXPECT_EQ(feas.size(), 2u);
}

// ---- search driver ----

struct PollLog {
  std::uint64_t polls = 0;
  std::uint64_t stop_at = 0;  // 0 = never ask to stop
  std::vector<std::string> lines;
};
bool poll_log(void* ctx, const SearchProgress& p) {
  auto* log = static_cast<PollLog*>(ctx);
  ++log->polls;
  EXPECT_EQ(p.iteration, log->polls);
  return log->stop_at != 0 && p.iteration >= log->stop_at;
}
void trace_log(void* ctx, const char* line) { static_cast<PollLog*>(ctx)->lines.emplace_back(line); }

TEST(VrpSearch, SameSeedSameResult) {
  for (bool symmetric : {true, false}) {
    Problem p = random_problem(21, 45, 2, symmetric, {4, 3}, 50, 500, NO_LIMIT, 10);
    std::optional<BestSolution> runs[2];
    for (auto& run : runs) {
      EngineRng rng = EngineRng::from_seed(99);
      run = hybrid_genetic_search(p.inst, p.units, 300, 0.5, INF, rng);
    }
    ASSERT_TRUE(runs[0].has_value());
    ASSERT_TRUE(runs[1].has_value());
    EXPECT_EQ(runs[0]->routes, runs[1]->routes);
    EXPECT_EQ(runs[0]->route_depot, runs[1]->route_depot);
    EXPECT_EQ(runs[0]->iteration, runs[1]->iteration);
    EXPECT_EQ(runs[0]->cost, runs[1]->cost);
    // The result keeps every limit.
    Solution s = Solution::assemble(p.inst, runs[0]->routes, runs[0]->route_depot);
    EXPECT_TRUE(is_feasible(s, p.inst));
    double travel = 0;
    for (const RouteCache& k : s.caches) travel += k.travel;
    EXPECT_EQ(runs[0]->cost, travel + 10.0 * static_cast<double>(s.routes.size()));
  }
}

TEST(VrpSearch, IterationBudgetAndMonitor) {
  Problem p = random_problem(5, 20, 1, true, {NO_LIMIT}, 20, INF, NO_LIMIT);
  // One iteration: the initial population and one child.
  PollLog log;
  SearchMonitor monitor;
  monitor.poll = poll_log;
  monitor.context = &log;
  EngineRng rng = EngineRng::from_seed(1);
  auto one = hybrid_genetic_search(p.inst, p.units, 1, 0.5, INF, rng, &monitor);
  ASSERT_TRUE(one.has_value());
  EXPECT_LE(one->iteration, 1u);
  EXPECT_EQ(log.polls, 1u);

  // A monitor that asks to stop at iteration 5 gets the best so far.
  PollLog stop;
  stop.stop_at = 5;
  monitor.context = &stop;
  EngineRng r2 = EngineRng::from_seed(1);
  auto stopped = hybrid_genetic_search(p.inst, p.units, 1000000, 0.5, INF, r2, &monitor);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stop.polls, 5u);
  EXPECT_LE(stopped->iteration, 4u);

  // A monitor that never stops changes nothing.
  PollLog quiet;
  monitor.context = &quiet;
  EngineRng ra = EngineRng::from_seed(3), rb = EngineRng::from_seed(3);
  auto with = hybrid_genetic_search(p.inst, p.units, 150, 0.5, INF, ra, &monitor);
  auto without = hybrid_genetic_search(p.inst, p.units, 150, 0.5, INF, rb);
  EXPECT_EQ(with->routes, without->routes);
  EXPECT_EQ(with->iteration, without->iteration);
  EXPECT_EQ(quiet.polls, 150u);
}

TEST(VrpSearch, TimeLimitEndsTheSearch) {
  Problem p = random_problem(6, 30, 1, true, {NO_LIMIT}, 25, INF, NO_LIMIT);
  EngineRng rng = EngineRng::from_seed(1);
  // No iteration budget: only the clock stops it.
  const auto start = std::chrono::steady_clock::now();
  auto best = hybrid_genetic_search(p.inst, p.units, 0, 0.5, 0.2, rng);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(best.has_value());
  EXPECT_GE(seconds, 0.2);
  EXPECT_LT(seconds, 20.0);  // a loose bound: it stops, whatever the machine's load
}

TEST(VrpSearch, NoFeasibleSolutionGivesNone) {
  // One route for six units that cannot share a route.
  Problem p = random_problem(7, 6, 1, true, {1}, 10, INF, NO_LIMIT);
  for (std::uint64_t u : p.units) p.inst.demand[u] = 8;
  EngineRng rng = EngineRng::from_seed(1);
  EXPECT_FALSE(hybrid_genetic_search(p.inst, p.units, 120, 0.5, INF, rng).has_value());
}

TEST(VrpSearch, DebugTraceLine) {
  Problem p = random_problem(7, 6, 1, true, {1}, 10, INF, NO_LIMIT);
  for (std::uint64_t u : p.units) p.inst.demand[u] = 8;
  PollLog log;
  SearchMonitor monitor;
  monitor.trace = trace_log;
  monitor.context = &log;
  ::unsetenv("LARKSPUR_DEBUG");
  EngineRng r1 = EngineRng::from_seed(1);
  hybrid_genetic_search(p.inst, p.units, 250, 0.5, INF, r1, &monitor);
  EXPECT_TRUE(log.lines.empty());

  ::setenv("LARKSPUR_DEBUG", "", 1);  // set, even empty, switches it on
  EngineRng r2 = EngineRng::from_seed(1);
  hybrid_genetic_search(p.inst, p.units, 250, 0.5, INF, r2, &monitor);
  ::unsetenv("LARKSPUR_DEBUG");
  ASSERT_EQ(log.lines.size(), 2u);
  const std::string& line = log.lines[0];
  EXPECT_EQ(line.rfind("it 100: feas 0 infeas ", 0), 0u) << line;
  EXPECT_NE(line.find(" best None pen ["), std::string::npos) << line;
  EXPECT_NE(line.find(" fleet [1] max dur excess -inf max load excess "), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(log.lines[1].rfind("it 200: ", 0), 0u);
  // Weights before the first adaptation: load = maxT / 8, duration 1, stops maxT, depot 2 maxT.
  const std::size_t open = line.find("pen [") + 5, close = line.find(']', open);
  const std::string weights = line.substr(open, close - open);
  EXPECT_NE(weights.find(", 1.0, "), std::string::npos) << weights;
  // Everything after "| best infeasible: routes" is well formed.
  const std::size_t tail = line.find(" | best infeasible: routes ");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_NE(line.find(" per depot [", tail), std::string::npos);
  EXPECT_NE(line.find(" travel ", tail), std::string::npos);
}


TEST(VrpSearch, TinyProblems) {
  // One unit, one limited depot; two units on two depots with one route each.
  TravelMatrix m = plane({0, 3, 10, 12}, {0, 4, 0, 0});
  auto one = instance_of(m, {0}, {1}, {1}, {}, {}, limits(INF, NO_LIMIT, INF));
  EngineRng r1 = EngineRng::from_seed(4);
  auto a = hybrid_genetic_search(one, std::vector<std::uint64_t>{1}, 3, 0.5, INF, r1);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->routes, (std::vector<Route>{{1}}));
  EXPECT_EQ(a->cost, 10.0);

  auto two = instance_of(m, {0, 3}, {1, 1}, {1, 2}, {}, {0, 1, 1, 0}, limits(INF, NO_LIMIT, 1));
  EngineRng r2 = EngineRng::from_seed(4);
  auto b = hybrid_genetic_search(two, std::vector<std::uint64_t>{1, 2}, 50, 0.5, INF, r2);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->routes.size(), 2u);
  Solution s = Solution::assemble(two, b->routes, b->route_depot);
  EXPECT_EQ(s.routes_per_depot, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_TRUE(is_feasible(s, two));
}

}  // namespace
}  // namespace larkspur
