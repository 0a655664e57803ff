// The shortcuts of the route search against plain computations of the same
// thing: the split's pruned levels against every level relaxed in full, the
// swap-star places kept between moves against a scan of the route, the
// moves inside a route with and without the records of earlier sweeps, the
// mirrored-matrix reads against the matrix itself, and the three best places
// picked in registers against a sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "grid_travel.hpp"
#include "route_search/insertion_places.hpp"
#include "vrp.hpp"

namespace larkspur {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

struct Problem {
  TravelMatrix matrix;
  std::vector<std::uint64_t> units;
  VrpInstance inst;
};

struct Shape {
  std::uint64_t seed;
  std::size_t units;
  std::size_t depots;
  bool symmetric;
  double capacity;    // demands are 1 .. 9
  double max_length;
  std::uint64_t max_stops;
  double fixed_cost;
  bool whole;  // integer coordinates and costs, so that many cuts tie
};

// Units and depots on a 100 x 100 grid; asymmetric costs add up to 20 one way.
void fill(Problem& p, const Shape& k) {
  EngineRng g = EngineRng::from_seed(k.seed);
  const std::size_t n = k.units + k.depots;
  std::vector<double> v = grid_travel_values(g, n, k.symmetric, k.whole);
  auto m = TravelMatrix::from_values(n, v);
  ASSERT_TRUE(m.ok());
  p.matrix = std::move(m).value();
  std::vector<double> service(n, 0.0), demand(n, 0.0);
  for (std::size_t i = k.depots; i < n; ++i) {
    service[i] = std::floor(g.next_f64() * 5);
    demand[i] = 1 + std::floor(g.next_f64() * 9);
  }
  std::vector<std::uint64_t> depots;
  for (std::size_t d = 0; d < k.depots; ++d) depots.push_back(d);
  p.units.clear();
  for (std::size_t u = k.depots; u < n; ++u) p.units.push_back(u);
  RouteLimits l;
  l.capacity = k.capacity;
  l.max_length = k.max_length;
  l.max_stops = k.max_stops;
  std::vector<std::uint64_t> available(k.depots, NO_LIMIT);
  p.inst = VrpInstance::build(p.matrix, depots, available, k.fixed_cost, p.units, service, demand, l,
                              p.matrix.is_symmetric());
}

// The split relaxing every acceptable route at every level, as the search
// did before its levels were pruned: same caps, same order of relaxation,
// the same strict comparisons.
std::optional<SplitResult> reference_split(const VrpInstance& in, const std::vector<std::uint64_t>& tour,
                                           const PenaltyWeights& w, std::uint64_t max_routes) {
  const std::size_t n = tour.size();
  const double load_cap = std::isfinite(in.capacity) ? 1.5 * in.capacity + 1e-9 : INF;
  const double duration_cap = std::isfinite(in.max_length) ? 1.5 * in.max_length + 1e-9 : INF;
  const std::uint64_t stop_cap = in.max_stops == NO_LIMIT ? NO_LIMIT : in.max_stops + (in.max_stops + 1) / 2;
  struct Arc {
    std::size_t end;
    double cost;
    std::size_t depot;
  };
  std::vector<std::vector<Arc>> arcs(n);
  for (std::size_t i = 0; i < n; ++i) {
    double z = INF;
    for (std::size_t d = 0; d < in.depots.size(); ++d) {
      const double to = in.c(in.depots[d], tour[i]);
      if (d == 0 || to < z) z = to;
    }
    double inner = 0, load = 0, service = 0;
    for (std::size_t j = i; j < n; ++j) {
      if (j - i + 1 > stop_cap) break;
      if (j > i) inner += in.c(tour[j - 1], tour[j]);
      load += in.demand[tour[j]];
      if (load > load_cap) break;
      service += in.service[tour[j]];
      std::size_t best_d = 0;
      double best_ends = 0;
      for (std::size_t d = 0; d < in.depots.size(); ++d) {
        const double ends = in.c(in.depots[d], tour[i]) + in.c(tour[j], in.depots[d]);
        if (d == 0 || ends < best_ends) {
          best_ends = ends;
          best_d = d;
        }
      }
      const double travel = best_ends + inner;
      if (travel + service > duration_cap) {
        if (inner + service + z > duration_cap) break;
        continue;
      }
      arcs[i].push_back(Arc{j + 1, route_cost(in, w, travel, load, service, j - i + 1), best_d});
    }
  }
  const bool monotone = w.load >= 0 && w.duration >= 0 && w.stops >= 0 && in.fixed_cost >= 0;
  const std::uint64_t levels = std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, max_routes));
  std::vector<double> before(n + 1, INF), now(n + 1);
  before[0] = 0;
  std::vector<std::vector<std::size_t>> pred(1, std::vector<std::size_t>(n + 1, 0));
  std::vector<std::vector<std::size_t>> dep(1, std::vector<std::size_t>(n + 1, 0));
  std::uint64_t best_level = 0;
  double best_value = INF;
  for (std::uint64_t k = 1; k <= levels; ++k) {
    std::fill(now.begin(), now.end(), INF);
    pred.emplace_back(n + 1, 0);
    dep.emplace_back(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (!(std::fabs(before[i]) < INF)) continue;
      for (const Arc& a : arcs[i]) {
        const double cost = before[i] + a.cost;
        if (now[a.end] > cost) {
          now[a.end] = cost;
          pred[k][a.end] = i;
          dep[k][a.end] = a.depot;
        }
      }
    }
    if (std::fabs(now[n]) < INF && (best_level == 0 || now[n] < best_value)) {
      best_level = k;
      best_value = now[n];
    }
    double least = INF;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i)
      if (std::fabs(now[i]) < INF) {
        any = true;
        least = std::min(least, now[i]);
      }
    if (!any) break;
    if (monotone && best_level != 0 && least >= best_value) break;
    std::swap(before, now);
  }
  if (best_level == 0) return std::nullopt;
  SplitResult out;
  std::size_t position = n;
  for (std::uint64_t level = best_level; position > 0; --level) {
    const std::size_t i = pred[level][position];
    out.routes.emplace_back(tour.begin() + static_cast<std::ptrdiff_t>(i),
                            tour.begin() + static_cast<std::ptrdiff_t>(position));
    out.route_depot.push_back(dep[level][position]);
    position = i;
  }
  std::reverse(out.routes.begin(), out.routes.end());
  std::reverse(out.route_depot.begin(), out.route_depot.end());
  return out;
}

TEST(RouteSearchIdentity, SplitCutsAsEveryLevelRelaxedInFull) {
  const std::vector<Shape> shapes = {
      // seed units depots symmetric capacity max_length max_stops fixed whole
      {1, 40, 1, true, INF, INF, NO_LIMIT, 0, true},   // one route fits all: many levels, ties
      {2, 60, 1, true, 30, INF, NO_LIMIT, 0, true},
      {3, 60, 2, false, 25, 400, NO_LIMIT, 10, true},
      {4, 50, 3, true, INF, 300, 6, 0, false},
      {5, 80, 1, false, INF, INF, 7, 5, true},
      {6, 70, 2, true, 40, INF, NO_LIMIT, 0, false},
  };
  int compared = 0;
  for (const Shape& k : shapes) {
    Problem p;
    fill(p, k);
    EngineRng g = EngineRng::from_seed(k.seed + 100);
    for (int round = 0; round < 12; ++round) {
      std::vector<std::uint64_t> tour = p.units;
      g.shuffle(tour);
      PenaltyWeights w{0.5 + g.next_f64() * 10, 0.5 + g.next_f64() * 2, 5 * g.next_f64(), 1};
      if (round % 4 == 0) w = PenaltyWeights{1, 1, 1, 1};  // whole weights: more ties
      for (std::uint64_t fleet : {std::uint64_t{2}, std::uint64_t{5}, NO_LIMIT}) {
        SearchWorkspace ws;
        const auto got = split_giant_tour(p.inst, tour, w, fleet, ws);
        const auto want = reference_split(p.inst, tour, w, fleet);
        ASSERT_EQ(got.has_value(), want.has_value()) << "seed " << k.seed << " round " << round;
        if (!got) continue;
        EXPECT_EQ(got->routes, want->routes) << "seed " << k.seed << " round " << round << " fleet " << fleet;
        EXPECT_EQ(got->route_depot, want->route_depot) << "seed " << k.seed << " round " << round;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 80);
}

// The split of a fleet without bound (the routes kept from the cuts that can
// still end cheapest) against every level relaxed in full, where ties are
// most likely: units sharing places, units at the depot (routes that cost
// nothing), costs drawn from a few values whose sums round differently in
// different orders, and weights that are whole or not.
TEST(RouteSearchIdentity, SplitOfAnyFleetCutsAsEveryLevelRelaxedInFull) {
  struct Case {
    std::uint64_t seed;
    std::size_t units, depots;
    int kind;  // 0: few shared places, 1: costs from {0.1, 0.2, 0.3, 0.7}, 2: grid, some units on depots
    double capacity, max_length;
    std::uint64_t max_stops;
    double fixed_cost;
  };
  const std::vector<Case> cases = {
      {21, 60, 1, 0, INF, INF, NO_LIMIT, 0},  {22, 70, 1, 0, 20, INF, NO_LIMIT, 0},
      {23, 50, 2, 0, 25, 60, NO_LIMIT, 3},    {24, 80, 1, 1, INF, INF, NO_LIMIT, 0},
      {25, 80, 1, 1, 15, INF, NO_LIMIT, 0.1}, {26, 60, 3, 1, INF, 4, 6, 0},
      {27, 90, 1, 2, INF, INF, NO_LIMIT, 0},  {28, 70, 2, 2, 30, 500, NO_LIMIT, 0},
      {29, 70, 1, 2, INF, INF, 5, 0},         {30, 40, 1, 1, 12, INF, 4, 0.3},
  };
  int compared = 0, several_routes = 0;
  for (const Case& k : cases) {
    EngineRng g = EngineRng::from_seed(k.seed);
    const std::size_t n = k.units + k.depots;
    std::vector<double> v(n * n, 0.0);
    if (k.kind == 1) {
      const double steps[4] = {0.1, 0.2, 0.3, 0.7};
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) v[i * n + j] = v[j * n + i] = steps[g.below(4)];
    } else {
      // kind 0: five places on a 3 x 3 grid of whole coordinates; kind 2:
      // the 100 x 100 grid, every fifth unit placed on a depot.
      const std::size_t places = k.kind == 0 ? 5 : n;
      std::vector<double> px(places), py(places);
      for (std::size_t q = 0; q < places; ++q) {
        px[q] = std::floor(g.next_f64() * (k.kind == 0 ? 3 : 100));
        py[q] = std::floor(g.next_f64() * (k.kind == 0 ? 3 : 100));
      }
      std::vector<std::size_t> at(n);
      for (std::size_t i = 0; i < n; ++i) {
        at[i] = k.kind == 0 ? static_cast<std::size_t>(g.below(places)) : i;
        if (k.kind == 2 && i >= k.depots && i % 5 == 0) at[i] = i % k.depots;
      }
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          v[i * n + j] = std::floor(std::hypot(px[at[i]] - px[at[j]], py[at[i]] - py[at[j]]) + 0.5);
    }
    Problem p;
    auto m = TravelMatrix::from_values(n, v);
    ASSERT_TRUE(m.ok());
    p.matrix = std::move(m).value();
    std::vector<double> service(n, 0.0), demand(n, 0.0);
    for (std::size_t i = k.depots; i < n; ++i) {
      service[i] = k.kind == 1 ? 0.1 * static_cast<double>(g.below(3)) : std::floor(g.next_f64() * 3);
      demand[i] = 1 + std::floor(g.next_f64() * 5);
    }
    std::vector<std::uint64_t> depots;
    for (std::size_t d = 0; d < k.depots; ++d) depots.push_back(d);
    for (std::size_t u = k.depots; u < n; ++u) p.units.push_back(u);
    RouteLimits l;
    l.capacity = k.capacity;
    l.max_length = k.max_length;
    l.max_stops = k.max_stops;
    const std::vector<std::uint64_t> available(k.depots, NO_LIMIT);
    p.inst = VrpInstance::build(p.matrix, depots, available, k.fixed_cost, p.units, service, demand, l,
                                p.matrix.is_symmetric());
    SearchWorkspace ws;  // shared by the rounds, as in the search
    for (int round = 0; round < 16; ++round) {
      std::vector<std::uint64_t> tour = p.units;
      g.shuffle(tour);
      PenaltyWeights w{1, 1, 1, 1};
      if (round % 4 == 1) w = PenaltyWeights{0.3 + g.next_f64() * 7, 0.1 + g.next_f64(), 3 * g.next_f64(), 1};
      if (round % 4 == 2) w = PenaltyWeights{1, 1, 1, 1}.scaled(1e9);
      if (round % 4 == 3) w = PenaltyWeights{0.1, 0.7, 0.3, 0.2};
      const std::uint64_t fleet = round % 2 == 0 ? NO_LIMIT : tour.size();
      const auto got = split_giant_tour(p.inst, tour, w, fleet, ws);
      const auto want = reference_split(p.inst, tour, w, fleet);
      ASSERT_EQ(got.has_value(), want.has_value()) << "seed " << k.seed << " round " << round;
      if (!got) continue;
      EXPECT_EQ(got->routes, want->routes) << "seed " << k.seed << " round " << round;
      EXPECT_EQ(got->route_depot, want->route_depot) << "seed " << k.seed << " round " << round;
      ++compared;
      if (want->routes.size() > 1) ++several_routes;
    }
  }
  EXPECT_EQ(compared, 160);
  EXPECT_GT(several_routes, 100);
}

// Checks every swap-star move: each unit lands at the first cheapest place
// of the other route without its partner, the place a scan of that
// shortened route picks.
struct SwapStarAudit {
  const VrpInstance* inst = nullptr;
  Route a_before, b_before;
  int checked = 0, long_routes = 0, wrong = 0;
  std::string first_wrong;

  static void on_before(void* ctx, const MoveReport& m, const Solution& s) {
    if (m.kind != MoveKind::swap_star) return;
    auto* a = static_cast<SwapStarAudit*>(ctx);
    a->a_before = s.routes[m.route_a];
    a->b_before = s.routes[m.route_b];
  }
  static void on_after(void* ctx, const MoveReport& m, const Solution& s) {
    if (m.kind != MoveKind::swap_star) return;
    auto* a = static_cast<SwapStarAudit*>(ctx);
    const Route& a_after = s.routes[m.route_a];
    const Route& b_after = s.routes[m.route_b];
    const std::uint64_t u = left(a->a_before, a_after), v = left(a->b_before, b_after);
    a->check(a->a_before, u, v, a_after, a->inst->depots[s.route_depot[m.route_a]]);
    a->check(a->b_before, v, u, b_after, a->inst->depots[s.route_depot[m.route_b]]);
  }
  // The stop of `before` that is not in `after`.
  static std::uint64_t left(const Route& before, const Route& after) {
    for (std::uint64_t x : before)
      if (std::find(after.begin(), after.end(), x) == after.end()) return x;
    return ~std::uint64_t{0};
  }
  void check(Route base, std::uint64_t out, std::uint64_t in, const Route& after, std::uint64_t depot) {
    ++checked;
    if (base.size() > 12) ++long_routes;
    base.erase(std::find(base.begin(), base.end(), out));
    const InsertionPoint place = cheapest_position(*inst, base, in, depot);
    base.insert(base.begin() + static_cast<std::ptrdiff_t>(place.position), in);
    if (base != after && wrong++ == 0) first_wrong = "unit " + std::to_string(in);
  }
};

// Runs the local search on six shuffled giant tours of every shape with the
// audit watching each swap-star move; `wide` asks for the wider search.
void audit_swap_star(SwapStarAudit& audit, const std::vector<Shape>& shapes, bool wide) {
  MoveObserver observer{SwapStarAudit::on_before, SwapStarAudit::on_after, &audit};
  for (const Shape& k : shapes) {
    Problem p;
    fill(p, k);
    audit.inst = &p.inst;
    ASSERT_EQ(p.inst.mirrored, k.symmetric) << "seed " << k.seed;
    EngineRng g = EngineRng::from_seed(k.seed * 3);
    SearchWorkspace ws;
    ws.observer = &observer;
    ws.wide_moves = wide;
    for (int round = 0; round < 6; ++round) {
      std::vector<std::uint64_t> tour = p.units;
      g.shuffle(tour);
      auto split = split_giant_tour(p.inst, tour, PenaltyWeights{1, 1, 1, 1}, NO_LIMIT, ws);
      ASSERT_TRUE(split.has_value());
      Solution s = Solution::assemble(p.inst, split->routes, split->route_depot);
      const PenaltyWeights w{0.5 + g.next_f64() * 5, 0.5 + g.next_f64(), 1 + g.next_f64() * 10, 10};
      improve_solution(p.inst, s, w, g, ws);
    }
  }
}

TEST(RouteSearchIdentity, SwapStarPlacesAsAScanOfTheRoute) {
  const std::vector<Shape> shapes = {
      // long routes (the kept places), short ones (the scan), both kinds of matrix
      {11, 160, 1, true, 120, INF, NO_LIMIT, 0, false},
      {12, 160, 1, false, 120, INF, NO_LIMIT, 0, false},
      {13, 150, 2, true, INF, 700, NO_LIMIT, 0, true},
      {14, 120, 2, false, 40, INF, NO_LIMIT, 0, true},
      {15, 100, 1, true, 30, INF, 8, 0, false},
  };
  SwapStarAudit audit;
  audit_swap_star(audit, shapes, false);
  EXPECT_EQ(audit.wrong, 0) << audit.first_wrong;
  EXPECT_GT(audit.checked, 40);
  EXPECT_GT(audit.long_routes, 20);
}

// On a matrix that is not its own transpose, the wider search's swap-star
// over pairs of routes prices each pair through the same kept places: each
// unit still lands at the first cheapest place of the other route.
TEST(RouteSearchIdentity, WideSwapStarPlacesAsAScanOfTheRoute) {
  const std::vector<Shape> shapes = {
      {31, 120, 1, false, 60, INF, NO_LIMIT, 0, false},
      {32, 100, 2, false, 40, INF, NO_LIMIT, 0, true},
  };
  SwapStarAudit audit;
  audit_swap_star(audit, shapes, true);
  EXPECT_EQ(audit.wrong, 0) << audit.first_wrong;
  EXPECT_GT(audit.checked, 20);
}

// The least added travel of any insertion, by brute force: x neither p nor
// q, p and q the same node allowed.
double least_added_by_brute_force(const VrpInstance& in) {
  const std::size_t n = in.node_count();
  double least = INF;
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = 0; q < n; ++q)
      for (std::size_t x = 0; x < n; ++x) {
        if (x == p || x == q) continue;
        least = std::min(least, (in.c(p, x) + in.c(x, q)) - in.c(p, q));
      }
  return least;
}

// Swap-star drops a swap without looking up its insertions when it fails
// even with the least added travel of any insertion in their place. Local
// searches with that floor find exactly what searches without it find
// (a floor of -inf drops nothing), on matrices where insertions can add
// less than nothing; and a floor set too high changes what they find, so
// the comparison sees a floor that drops a swap it should not.
TEST(RouteSearchIdentity, SwapStarFloorDropsOnlyFailingSwaps) {
  const std::vector<Shape> shapes = {
      {41, 90, 1, true, 60, INF, NO_LIMIT, 0, true},
      {42, 90, 1, false, 60, INF, NO_LIMIT, 0, true},
      {43, 80, 2, true, 30, 600, NO_LIMIT, 0, false},
      {44, 80, 2, false, INF, INF, 6, 5, false},
  };
  int too_high_differs = 0;
  for (const Shape& k : shapes) {
    Problem p;
    fill(p, k);
    const std::size_t n = p.inst.node_count();
    const double least = least_added_by_brute_force(p.inst);
    EngineRng g = EngineRng::from_seed(k.seed * 5);
    SearchWorkspace with, without, too_high;
    // Taken on the first swap priced, and never taken.
    with.floor_instance = &p.inst;
    with.swaps_priced = n * n;
    without.floor_instance = &p.inst;
    without.floor_ready = true;
    without.least_added = -INF;
    too_high.floor_instance = &p.inst;
    too_high.floor_ready = true;
    too_high.least_added = least + 25;
    for (int round = 0; round < 6; ++round) {
      std::vector<std::uint64_t> tour = p.units;
      g.shuffle(tour);
      auto split = split_giant_tour(p.inst, tour, PenaltyWeights{1, 1, 1, 1}, NO_LIMIT, without);
      ASSERT_TRUE(split.has_value());
      const Solution start = Solution::assemble(p.inst, split->routes, split->route_depot);
      const PenaltyWeights w{0.5 + g.next_f64() * 5, 0.5 + g.next_f64(), 1 + g.next_f64() * 10, 10};
      Solution a = start, b = start, c = start;
      EngineRng ra = g, rb = g, rc = g;
      improve_solution(p.inst, a, w, ra, with);
      improve_solution(p.inst, b, w, rb, without);
      improve_solution(p.inst, c, w, rc, too_high);
      const std::string label = "seed " + std::to_string(k.seed) + " round " + std::to_string(round);
      EXPECT_EQ(a.routes, b.routes) << label;
      EXPECT_EQ(a.route_depot, b.route_depot) << label;
      EXPECT_EQ(ra.next_u64(), rb.next_u64()) << label;
      if (c.routes != b.routes) ++too_high_differs;
      g = ra;
    }
    ASSERT_TRUE(with.floor_ready) << "seed " << k.seed;
    EXPECT_EQ(with.least_added, least) << "seed " << k.seed;
    if (k.whole) {
      EXPECT_LT(least, 0.0) << "seed " << k.seed;
    }
  }
  EXPECT_GT(too_high_differs, 0);
}

// Improves `start` with random penalty weights twice from the same generator
// state: once with `kept`, carrying its records from earlier calls, and once
// with a fresh workspace. Both must give the same routes, depots and
// generator state; `g` goes on from there.
void expect_as_with_a_fresh_workspace(const Problem& p, const Solution& start, SearchWorkspace& kept, EngineRng& g,
                                      const std::string& label) {
  Solution carried = start;
  Solution fresh = start;
  const PenaltyWeights w{0.5 + g.next_f64() * 5, 0.5 + g.next_f64(), 1 + g.next_f64() * 10, 10};
  EngineRng rc = g, rf = g;
  improve_solution(p.inst, carried, w, rc, kept);
  SearchWorkspace once;
  improve_solution(p.inst, fresh, w, rf, once);
  EXPECT_EQ(carried.routes, fresh.routes) << label;
  EXPECT_EQ(carried.route_depot, fresh.route_depot) << label;
  EXPECT_EQ(rc.next_u64(), rf.next_u64()) << label;
  g = rc;
}

// Moves inside a route skip what an earlier sweep of the same arcs tried,
// remembered by the workspace across calls. A search that carries those
// records from call to call finds exactly what one with a fresh workspace
// for every call finds, on symmetric and asymmetric instances, and both
// kinds of record are used.
TEST(RouteSearchIdentity, MovesInsideRoutesAsWithoutEarlierSweeps) {
  const std::vector<Shape> shapes = {
      {21, 120, 1, true, 60, INF, NO_LIMIT, 0, false},
      {22, 120, 1, false, 60, INF, NO_LIMIT, 0, false},
      {23, 90, 2, true, INF, 500, NO_LIMIT, 0, true},
      {24, 90, 2, false, 35, INF, 9, 0, true},
  };
  int compared = 0;
  for (const Shape& k : shapes) {
    Problem p;
    fill(p, k);
    EngineRng g = EngineRng::from_seed(k.seed * 5);
    SearchWorkspace kept;
    std::vector<std::uint64_t> tour = p.units;
    for (int round = 0; round < 8; ++round) {
      // Half of the rounds start from the previous tour slightly changed,
      // so that routes share arcs with routes of earlier calls.
      if (round % 2 == 0) {
        g.shuffle(tour);
      } else {
        for (int swaps = 0; swaps < 5; ++swaps)
          std::swap(tour[g.below(tour.size())], tour[g.below(tour.size())]);
      }
      auto split = split_giant_tour(p.inst, tour, PenaltyWeights{1, 1, 1, 1}, NO_LIMIT, kept);
      ASSERT_TRUE(split.has_value());
      const Solution start = Solution::assemble(p.inst, split->routes, split->route_depot);
      const std::string label = "seed " + std::to_string(k.seed) + " round " + std::to_string(round);
      expect_as_with_a_fresh_workspace(p, start, kept, g, label);
      ++compared;
    }
    EXPECT_GT(kept.last_sweep, 0u) << "seed " << k.seed;
    if (k.symmetric) {
      EXPECT_GT(kept.last_scan, 0u) << "seed " << k.seed;
    }
  }
  EXPECT_EQ(compared, 32);
}

// The records a workspace keeps of one problem (per unit, how far its
// neighbour list reaches; the failed sweeps and scans) are not read for
// another problem built in the same place with as many nodes, here one on a
// far smaller scale: a search on each finds what it finds with a fresh
// workspace.
TEST(RouteSearchIdentity, RecordsOfOneProblemNotReadForTheNextInItsPlace) {
  Problem p;
  SearchWorkspace kept;
  EngineRng g = EngineRng::from_seed(61);
  const std::size_t units = 150;
  for (const double scale : {1.0, 0.01, 1.0}) {
    const std::size_t n = units + 1;
    std::vector<double> v = grid_travel_values(g, n, true, false);
    for (double& x : v) x *= scale;
    auto m = TravelMatrix::from_values(n, v);
    ASSERT_TRUE(m.ok());
    p.matrix = std::move(m).value();
    p.units.clear();
    for (std::uint64_t u = 1; u < n; ++u) p.units.push_back(u);
    const std::vector<double> service(n, 0.0), demand(n, 0.0);
    const std::vector<std::uint64_t> depots = {0}, available = {NO_LIMIT};
    p.inst = VrpInstance::build(p.matrix, depots, available, 0.0, p.units, service, demand, RouteLimits{},
                                p.matrix.is_symmetric());
    std::vector<std::uint64_t> tour = p.units;
    g.shuffle(tour);
    const Solution start = Solution::assemble(p.inst, {tour}, {0});
    expect_as_with_a_fresh_workspace(p, start, kept, g, "scale " + std::to_string(scale));
  }
}

// Checks every segment move inside a route: the route after it is the one
// the first gaining move of a full scan gives, for one of the three segment
// lengths (the lengths are scanned in turn, so the audit accepts any).
struct SegmentAudit {
  const VrpInstance* inst = nullptr;
  Route before_route;
  int checked = 0, long_routes = 0, wrong = 0;
  std::string first_wrong;

  static bool gains(double gain, double change, double size) {
    return gain - 1e-12 > change && gain - change > 2.0 * std::numeric_limits<double>::epsilon() * size;
  }
  // The route after the first gaining move of segments of length g, if any.
  std::optional<Route> first_move(const Route& s, std::uint64_t d, std::size_t g) const {
    const VrpInstance& in = *inst;
    const std::size_t len = s.size(), rest = len - g;
    auto node = [&](std::size_t k) { return k == 0 || k > len ? d : s[k - 1]; };  // 1-based, depot at both ends
    for (std::size_t i = 0; i <= rest; ++i) {
      const std::uint64_t f = s[i], l = s[i + g - 1], p = node(i), q = node(i + g + 1);
      const double bridge = in.c(p, q);
      const double gain = in.c(p, f) + in.c(l, q) - bridge;
      const double gain_size = in.c(p, f) + in.c(l, q) + bridge;
      double turn = 0, turn_size = 0;
      if (!in.symmetric)
        for (std::size_t k = i; k + 1 < i + g; ++k) {
          turn += in.c(s[k + 1], s[k]) - in.c(s[k], s[k + 1]);
          turn_size += in.c(s[k + 1], s[k]) + in.c(s[k], s[k + 1]);
        }
      Route without;
      for (std::size_t k = 0; k < len; ++k)
        if (k < i || k >= i + g) without.push_back(s[k]);
      for (std::size_t t = 0; t <= rest; ++t) {
        const std::uint64_t x = t == 0 ? d : without[t - 1], y = t == rest ? d : without[t];
        const double spanned = in.c(x, y);
        const double forward = in.c(x, f) + in.c(l, y) - spanned;
        double backward = in.c(x, l) + in.c(f, y) - spanned;
        if (!in.symmetric) backward += turn;
        const bool ahead = gains(gain, forward, gain_size + (in.c(x, f) + in.c(l, y) + spanned));
        const bool turned =
            !ahead && gains(gain, backward, gain_size + (in.c(x, l) + in.c(f, y) + spanned) + turn_size);
        if (!ahead && !turned) continue;
        Route out(without.begin(), without.begin() + static_cast<std::ptrdiff_t>(t));
        for (std::size_t k = 0; k < g; ++k) out.push_back(ahead ? s[i + k] : s[i + g - 1 - k]);
        out.insert(out.end(), without.begin() + static_cast<std::ptrdiff_t>(t), without.end());
        return out;
      }
    }
    return std::nullopt;
  }
  static void on_before(void* ctx, const MoveReport& m, const Solution& s) {
    if (m.kind != MoveKind::segment) return;
    static_cast<SegmentAudit*>(ctx)->before_route = s.routes[m.route_a];
  }
  static void on_after(void* ctx, const MoveReport& m, const Solution& s) {
    if (m.kind != MoveKind::segment) return;
    auto* a = static_cast<SegmentAudit*>(ctx);
    const Route& got = s.routes[m.route_a];
    const std::uint64_t d = a->inst->depots[s.route_depot[m.route_a]];
    ++a->checked;
    if (got.size() >= 32) ++a->long_routes;
    bool found = false;
    for (std::size_t g = 1; g <= std::min<std::size_t>(got.size() - 1, 3) && !found; ++g) {
      const auto want = a->first_move(a->before_route, d, g);
      found = want && *want == got;
    }
    if (!found && a->wrong++ == 0) a->first_wrong = "move " + std::to_string(a->checked);
  }
};

TEST(RouteSearchIdentity, SegmentMovesAsAFullScanOfTheRoute) {
  const std::vector<Shape> shapes = {
      // one long route each: no capacity, a fixed cost that keeps routes together
      {41, 140, 1, true, INF, INF, NO_LIMIT, 500, false},
      {42, 120, 1, false, INF, INF, NO_LIMIT, 500, false},
      {43, 150, 1, true, INF, INF, NO_LIMIT, 500, true},
      {44, 100, 2, false, INF, INF, NO_LIMIT, 500, true},
      // long routes that trade units, so that units leave a route whose
      // segments keep records, and routes change places
      {45, 300, 1, true, 200, INF, NO_LIMIT, 0, false},
      {46, 300, 2, false, 200, INF, NO_LIMIT, 0, true},
      {47, 400, 1, true, 180, INF, NO_LIMIT, 0, true},
      {48, 400, 3, true, 250, INF, NO_LIMIT, 0, false},
  };
  SegmentAudit audit;
  MoveObserver observer{SegmentAudit::on_before, SegmentAudit::on_after, &audit};
  for (const Shape& k : shapes) {
    Problem p;
    fill(p, k);
    audit.inst = &p.inst;
    EngineRng g = EngineRng::from_seed(k.seed * 7);
    SearchWorkspace ws;
    ws.observer = &observer;
    for (int round = 0; round < 3; ++round) {
      std::vector<std::uint64_t> tour = p.units;
      g.shuffle(tour);
      Solution s;
      if (k.capacity < INF) {
        auto split = split_giant_tour(p.inst, tour, PenaltyWeights{1, 1, 1, 1}, NO_LIMIT, ws);
        ASSERT_TRUE(split.has_value());
        s = Solution::assemble(p.inst, split->routes, split->route_depot);
      } else {
        s = Solution::assemble(p.inst, {tour}, {0});
      }
      improve_solution(p.inst, s, PenaltyWeights{1, 1, 1, 1}, g, ws);
    }
  }
  EXPECT_EQ(audit.wrong, 0) << audit.first_wrong;
  EXPECT_GT(audit.long_routes, 500);
}

// The 2-opt reversals of the first call on a route of a symmetric instance,
// against plain scans of every pair that go on after each reversal: the
// same reversals in the same order. The workspace is kept from problem to
// problem and round to round, so that the records of earlier scans take
// part too.
struct TwoOptAudit {
  std::vector<Route> seen;
  bool open = true;  // still in the first call's reversals
  static void on_after(void* ctx, const MoveReport& m, const Solution& s) {
    auto* a = static_cast<TwoOptAudit*>(ctx);
    if (m.kind != MoveKind::two_opt) a->open = false;
    if (a->open) a->seen.push_back(s.routes[m.route_a]);
  }
};

std::vector<Route> plain_two_opt(const VrpInstance& in, Route s, std::uint64_t d) {
  std::vector<Route> out;
  const std::size_t len = s.size();
  auto arc = [&](std::size_t k) { return in.c(k == 0 ? d : s[k - 1], k == len ? d : s[k]); };
  for (bool reversed = true; reversed;) {
    reversed = false;
    for (std::size_t i = 0; i + 1 < len; ++i) {
      const std::uint64_t p = i == 0 ? d : s[i - 1];
      for (std::size_t j = i + 1; j < len; ++j) {
        const std::uint64_t q = j == len - 1 ? d : s[j + 1];
        const double a = in.c(p, s[j]), b = in.c(s[i], q), x = arc(i), y = arc(j + 1);
        const double delta = a + b - x - y;
        if (delta < -1e-12 && -delta > 2.0 * std::numeric_limits<double>::epsilon() * (a + b + x + y)) {
          std::reverse(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(j) + 1);
          out.push_back(s);
          reversed = true;
        }
      }
    }
  }
  return out;
}

TEST(RouteSearchIdentity, TwoOptAsPlainScans) {
  const std::vector<Shape> shapes = {
      {61, 150, 1, true, INF, INF, NO_LIMIT, 500, false},
      {62, 220, 1, true, INF, INF, NO_LIMIT, 500, true},
      {63, 90, 1, true, INF, INF, NO_LIMIT, 500, true},
  };
  TwoOptAudit audit;
  MoveObserver observer{nullptr, TwoOptAudit::on_after, &audit};
  SearchWorkspace ws;
  ws.observer = &observer;
  int compared = 0, reversals = 0;
  for (const Shape& k : shapes) {
    Problem p;
    fill(p, k);
    ASSERT_TRUE(p.inst.symmetric);
    EngineRng g = EngineRng::from_seed(k.seed * 3);
    std::vector<std::uint64_t> tour = p.units;
    for (int round = 0; round < 4; ++round) {
      // Shuffled tours, and tours close to the last one, so that the
      // records of earlier scans share arcs with the route.
      if (round % 2 == 0) {
        g.shuffle(tour);
      } else {
        for (int swaps = 0; swaps < 4; ++swaps) std::swap(tour[g.below(tour.size())], tour[g.below(tour.size())]);
      }
      audit.seen.clear();
      audit.open = true;
      Solution s = Solution::assemble(p.inst, {tour}, {0});
      improve_solution(p.inst, s, PenaltyWeights{1, 1, 1, 1}, g, ws);
      const std::vector<Route> want = plain_two_opt(p.inst, tour, p.inst.depots[0]);
      EXPECT_EQ(audit.seen.size(), want.size()) << "seed " << k.seed << " round " << round;
      EXPECT_TRUE(audit.seen == want) << "seed " << k.seed << " round " << round;
      reversals += static_cast<int>(want.size());
      tour = s.routes[0];
      ++compared;
    }
  }
  EXPECT_EQ(compared, 12);
  EXPECT_GT(reversals, 300);
}

// A matrix that equals its transpose to the last bit reads its columns from
// its rows; one that differs anywhere does not.
TEST(RouteSearchIdentity, MirroredOnlyWhenEqualToTheLastBit) {
  std::vector<double> v{0, 1, 2, 1, 0, 3, 2, 3, 0};
  const std::vector<std::uint64_t> depots{0}, available{NO_LIMIT}, units{1, 2};
  const std::vector<double> zeros(3, 0.0);
  RouteLimits l;
  for (int k = 0; k < 3; ++k) {
    std::vector<double> w = v;
    if (k == 1) w[5] = std::nextafter(3.0, 4.0);  // 1e-16 off: symmetric within tolerance, not mirrored
    if (k == 2) w[6] = 2.5;
    auto m = TravelMatrix::from_values(3, w);
    ASSERT_TRUE(m.ok());
    const VrpInstance inst = VrpInstance::build(m.value(), depots, available, 0, units, zeros, zeros, l, true);
    EXPECT_EQ(inst.mirrored, k == 0) << k;
  }
}

// The three best places of a scan, kept one at a time or picked from a
// buffer, are the first three of the places sorted by (added travel, place):
// ties go to the earlier place, whatever the order in which they come.
TEST(RouteSearchIdentity, ThreeBestPlacesAsTheFirstOfASort) {
  const double inf = INF;
  std::vector<std::vector<double>> cases = {
      {},
      {5},
      {2, 1},
      {1, 1, 1},
      {3, 2, 1},
      {1, 2, 3, 0, 0, 0},
      {2, 2, 1, 1, 0, 0, 2, 1, 0},
      {inf, inf, inf, inf, 7},
      {-1, inf, -1, 4, -1, -2, -1},
      {0, -0.0, 0, -0.0},
  };
  EngineRng g = EngineRng::from_seed(17);
  for (int k = 0; k < 300; ++k) {
    std::vector<double> a(g.below(20));
    for (double& x : a) x = static_cast<double>(g.below(k % 2 == 0 ? 3 : 1000));  // many ties, or few
    cases.push_back(a);
  }
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::vector<double>& a = cases[c];
    std::vector<std::uint32_t> order(a.size());
    for (std::uint32_t p = 0; p < order.size(); ++p) order[p] = p;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return a[x] < a[y]; });
    SearchWorkspace::Places one, all;
    for (std::uint32_t p = 0; p < a.size(); ++p) keep_place(one, a[p], p);
    keep_places(all, a.data(), a.size());
    const std::size_t kept = std::min<std::size_t>(3, a.size());
    ASSERT_EQ(one.count, kept) << "case " << c;
    ASSERT_EQ(all.count, kept) << "case " << c;
    for (std::size_t k = 0; k < kept; ++k) {
      EXPECT_EQ(one.position[k], order[k]) << "case " << c << " rank " << k;
      EXPECT_EQ(all.position[k], order[k]) << "case " << c << " rank " << k;
      EXPECT_EQ(std::memcmp(&all.added[k], &a[order[k]], sizeof(double)), 0) << "case " << c << " rank " << k;
    }
  }
}

// Kept insertion places name their route's version by its low 32 bits. A
// search whose version counter passes a multiple of 2^32, in one call and
// from one call to the next, finds what a fresh workspace finds.
TEST(RouteSearchIdentity, KeptPlacesAcrossTheWrapOfTheirVersions) {
  const std::vector<Shape> shapes = {
      {21, 160, 1, true, 120, INF, NO_LIMIT, 0, false},
      {22, 140, 2, false, 40, INF, NO_LIMIT, 0, true},
  };
  for (const Shape& k : shapes) {
    Problem p;
    fill(p, k);
    EngineRng g = EngineRng::from_seed(k.seed);
    SearchWorkspace kept;
    kept.last_version = (std::uint64_t{1} << 32) - 300;
    for (int round = 0; round < 6; ++round) {
      std::vector<std::uint64_t> tour = p.units;
      g.shuffle(tour);
      SearchWorkspace scratch;
      auto split = split_giant_tour(p.inst, tour, PenaltyWeights{1, 1, 1, 1}, NO_LIMIT, scratch);
      ASSERT_TRUE(split.has_value());
      const Solution start = Solution::assemble(p.inst, split->routes, split->route_depot);
      const std::string label = "seed " + std::to_string(k.seed) + " round " + std::to_string(round);
      expect_as_with_a_fresh_workspace(p, start, kept, g, label);
    }
    EXPECT_GT(kept.last_version, std::uint64_t{1} << 32) << "seed " << k.seed;
    EXPECT_FALSE(kept.insertions.empty()) << "seed " << k.seed;
  }
}

}  // namespace
}  // namespace larkspur
