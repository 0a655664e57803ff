// The thorough search's wider neighbourhood: on each small fixture below the
// standard local search finds no improving move, and one move family of the
// wider neighbourhood does. Each test fails if its family is missing or
// gives a wrong result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vrp.hpp"

namespace larkspur {
namespace {

struct Fixture {
  std::string name;
  std::vector<double> x, y;       // node 0 is the depot, every other node a unit of demand 1
  double capacity;
  std::vector<Route> routes;      // the starting plan, all routes at the depot
  MoveKind expected;              // the move that improves it
  std::size_t nearest;            // neighbour lists cut to this length (0 = as built)
  std::vector<Route> improved;    // the plan after the local search
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> cases = {
      {"two units move on, reversed",
       {0, -2, -1, 6, 9, -8}, {0, 0, -6, -4, -4, -5}, 4,
       {{1, 5, 2}, {4, 3}}, MoveKind::pair_relocate, 0, {{1}, {4, 3, 2, 5}}},
      {"two units trade places with one",
       {0, 7, 1, -6, -5, 4}, {0, -5, -2, -9, -10, 1}, 4,
       {{4, 3}, {5, 1, 2}}, MoveKind::pair_swap, 0, {{2}, {5, 1, 4, 3}}},
      {"the tails cross, one of them reversed",
       {0, -10, -4, 6, 2, -8}, {0, 8, 6, 9, -8, -8}, 4,
       {{4, 5}, {2, 1, 3}}, MoveKind::tails_reversed, 0, {{4, 5, 1, 2}, {3}}},
      // With one neighbour per unit, the pair that trades is no neighbour
      // pair; the routes still are neighbours.
      {"swap-star between neighbouring routes",
       {0, 7, 6, 4, -3, 7}, {0, 6, -6, 7, 4, 9}, 3,
       {{3, 4}, {2, 1, 5}}, MoveKind::swap_star, 1, {{2, 4}, {1, 5, 3}}},
  };
  return cases;
}

struct Applied {
  std::vector<MoveKind> kinds;
  static void on_after(void* context, const MoveReport& move, const Solution&) {
    static_cast<Applied*>(context)->kinds.push_back(move.kind);
  }
};

double travel(const VrpInstance& inst, const Solution& s) {
  double total = 0.0;
  for (std::size_t r = 0; r < s.routes.size(); ++r) {
    const Route& route = s.routes[r];
    const std::uint64_t d = inst.depots[s.route_depot[r]];
    total += inst.c(d, route.front()) + inst.c(route.back(), d);
    for (std::size_t i = 1; i < route.size(); ++i) total += inst.c(route[i - 1], route[i]);
  }
  return total;
}

TEST(RouteSearchWideMoves, EachFamilyFindsWhatTheStandardMovesMiss) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    auto m = euclidean_matrix(f.x, f.y);
    ASSERT_TRUE(m.ok());
    const TravelMatrix matrix = std::move(m).value();
    const std::size_t n = f.x.size();
    std::vector<std::uint64_t> units;
    for (std::uint64_t i = 1; i < n; ++i) units.push_back(i);
    std::vector<double> service(n, 0.0), demand(n, 1.0);
    demand[0] = 0.0;
    RouteLimits limits;
    limits.capacity = f.capacity;
    const std::vector<std::uint64_t> depots{0}, available{2};
    VrpInstance inst = VrpInstance::build(matrix, depots, available, 0.0, units, service, demand, limits,
                                          matrix.is_symmetric());
    if (f.nearest > 0)
      for (auto& list : inst.neighbours)
        if (list.size() > f.nearest) list.resize(f.nearest);
    const PenaltyWeights weights{1000, 1000, 1000, 1000};
    const Solution start = Solution::assemble(inst, f.routes, std::vector<std::size_t>(f.routes.size(), 0));
    ASSERT_TRUE(is_feasible(start, inst));

    // The standard local search finds nothing.
    Applied standard_moves;
    MoveObserver standard_observer{nullptr, Applied::on_after, &standard_moves};
    SearchWorkspace standard_ws;
    standard_ws.observer = &standard_observer;
    Solution a = start;
    EngineRng ra = EngineRng::from_seed(1);
    improve_solution(inst, a, weights, ra, standard_ws);
    EXPECT_TRUE(standard_moves.kinds.empty());
    EXPECT_EQ(a.routes, f.routes);

    // The wider neighbourhood improves it with the expected move, and
    // nothing else.
    Applied wide_moves;
    MoveObserver wide_observer{nullptr, Applied::on_after, &wide_moves};
    SearchWorkspace wide_ws;
    wide_ws.observer = &wide_observer;
    wide_ws.keep_scanning = true;
    wide_ws.wide_moves = true;
    Solution b = start;
    EngineRng rb = EngineRng::from_seed(1);
    improve_solution(inst, b, weights, rb, wide_ws);
    ASSERT_EQ(wide_moves.kinds.size(), 1u);
    EXPECT_EQ(wide_moves.kinds[0], f.expected);
    EXPECT_EQ(b.routes, f.improved);
    EXPECT_TRUE(is_feasible(b, inst));
    EXPECT_LT(travel(inst, b), travel(inst, start) - 1e-9);
    for (std::size_t r = 0; r < b.routes.size(); ++r) {
      const RouteCache fresh = RouteCache::evaluate(inst, b.routes[r], inst.depots[b.route_depot[r]]);
      EXPECT_EQ(fresh.travel, b.caches[r].travel);
      EXPECT_EQ(fresh.load, b.caches[r].load);
    }
  }
}

}  // namespace
}  // namespace larkspur
