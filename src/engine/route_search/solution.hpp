// Routes and solutions of the route search: per-route prefix/suffix caches,
// penalty weights, the penalised cost and the feasibility test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "route_search/instance.hpp"

namespace larkspur {

// A route: unit node numbers in visiting order. It starts at its depot,
// visits the units and returns to the same depot (the depot is not listed).
using Route = std::vector<std::uint64_t>;

// Prefix and suffix sums of one route with its depot, so that a move that
// cuts, splices or exchanges route pieces is priced from a few lookups.
struct RouteCache {
  std::vector<double> prefix_travel;   // depot .. s_i
  std::vector<double> suffix_travel;   // s_i .. depot
  std::vector<double> prefix_load;     // demand of s_0 .. s_i
  std::vector<double> prefix_service;  // service of s_0 .. s_i
  std::vector<double> arc;             // arc[p]: travel into place p's stop from the one before (len + 1)
  std::vector<double> span;            // span[i]: travel from the stop before s_i to the one after it
  double travel = 0.0;
  double load = 0.0;
  double service = 0.0;

  static RouteCache evaluate(const VrpInstance& instance, const Route& route, std::uint64_t depot_node);
  // Same as evaluate, reusing this cache's storage.
  void evaluate_into(const VrpInstance& instance, const Route& route, std::uint64_t depot_node);
};

// A set of routes with the depot index and the cache of each route.
struct Solution {
  std::vector<Route> routes;
  std::vector<std::size_t> route_depot;          // depot index of each route
  std::vector<RouteCache> caches;                // evaluation of each route with its depot
  std::vector<std::uint64_t> routes_per_depot;   // routes using each depot

  // Pairs routes[i] with route_depot[i] up to the shorter of the two.
  static Solution assemble(const VrpInstance& instance, std::vector<Route> routes,
                           std::vector<std::size_t> route_depot);
};

// Prices of violated limits: per unit of load above capacity, per unit of
// duration above max_length, per stop above max_stops, per route above a
// depot's routes_available.
struct PenaltyWeights {
  double load = 1.0;
  double duration = 1.0;
  double stops = 1.0;
  double depot = 1.0;

  PenaltyWeights scaled(double factor) const noexcept {
    return PenaltyWeights{load * factor, duration * factor, stops * factor, depot * factor};
  }
};

// Re-evaluates caches[i] from routes[i] and its depot.
void refresh_route(Solution& solution, const VrpInstance& instance, std::size_t i);

// Drops routes without stops (keeping the order of the others) and their counts.
void remove_empty_routes(Solution& solution);

// Every route keeps max_stops, max_length + 1e-9 and capacity + 1e-9, and no
// limited depot has more routes than it has available.
bool is_feasible(const Solution& solution, const VrpInstance& instance);

// Sum of the route costs (fixed cost, travel, weighted excess load, duration
// and stops) plus the weighted excess routes of each depot.
double penalised_cost(const Solution& solution, const VrpInstance& instance, const PenaltyWeights& weights);

// The cost of one route from its totals, without any depot term: fixed cost
// + travel + weighted excess load, duration (travel + service) and stops.
inline double route_cost(const VrpInstance& instance, const PenaltyWeights& weights, double travel, double load,
                         double service, std::uint64_t stops) noexcept {
  double cost = instance.fixed_cost + travel;
  if (instance.capacity < load) cost += weights.load * (load - instance.capacity);
  const double duration = travel + service;
  if (instance.max_length < duration) cost += weights.duration * (duration - instance.max_length);
  if (instance.max_stops != NO_LIMIT) {
    // As doubles, as the stop excess is priced; a count too large to be
    // exact still compares as the stop limit's double does.
    const double s = static_cast<double>(instance.max_stops);
    const double k = static_cast<double>(stops);
    if (s < k) cost += weights.stops * (k - s);
  }
  return cost;
}

}  // namespace larkspur
