// The local search: moves inside a route, depot changes and moves between
// routes, applied until no move lowers the penalised cost.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rng.hpp"
#include "route_search/solution.hpp"
#include "route_search/workspace.hpp"

namespace larkspur {

struct InsertionPoint {
  std::size_t position = 0;  // insert before route[position] (len = at the end)
  double added = 0.0;        // added travel
};

// The first position with the smallest added travel for inserting x.
InsertionPoint cheapest_position(const VrpInstance& instance, const Route& route, std::uint64_t x,
                                 std::uint64_t depot_node);

// The moves of the local search, for observers.
enum class MoveKind {
  two_opt,        // reversal inside a route (predicted change: travel of that route)
  segment,        // segment moved inside a route (travel of that route)
  depot,          // route moved to another depot (penalised cost)
  new_route,      // A: unit alone in a new route
  swap_in_route,  // B: two stops of one route exchanged (travel of that route)
  insert_first,   // C: unit as the first stop of another route
  insert_after,   // D1
  insert_before,  // D2
  swap,           // D3
  tails,          // D4
  swap_star,      // D5
  pair_relocate,  // u and the unit after it next to v, in either order
  pair_swap,      // one or two units after u trade places with one or two from v
  tails_reversed, // (u, x), (v, y) become (u, v), (x, y)
};

struct MoveReport {
  MoveKind kind = MoveKind::two_opt;
  double predicted_change = 0.0;  // as priced by the move
  std::size_t route_a = 0;        // the route changed (the first one of two)
  std::size_t route_b = 0;
};

// Sees every applied move just before and just after it changes the
// solution. Tests use it to check each move's pricing.
struct MoveObserver {
  void (*before)(void* context, const MoveReport& move, const Solution& solution) = nullptr;
  void (*after)(void* context, const MoveReport& move, const Solution& solution) = nullptr;
  void* context = nullptr;
};


// Local search to a local optimum of penalised_cost under `weights`; one
// shuffle per pass. Leaves no empty route and fresh caches.
void improve_solution(const VrpInstance& instance, Solution& solution, const PenaltyWeights& weights,
                      EngineRng& rng);
void improve_solution(const VrpInstance& instance, Solution& solution, const PenaltyWeights& weights,
                      EngineRng& rng, SearchWorkspace& workspace);

}  // namespace larkspur
