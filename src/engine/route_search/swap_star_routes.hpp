// Swap-star over whole pairs of routes: every unit of one route against
// every unit of a neighbouring route, each going to its cheapest place in
// the other. Two routes are neighbours when a unit of one counts a unit of
// the other among its five nearest: the search sees travel costs only, not the
// places' coordinates, so this stands in for overlapping sectors around the
// depot. A pair is tried again only after one of its routes changed.
// Defined inline and included by local_search.cpp alone.
#pragma once

#include "route_search/local_search_core.hpp"

namespace larkspur {

// A route is near another when one of its units is among the 5 nearest of
// one of the other's units.
constexpr std::size_t NEAR_ROUTE_UNITS = 5;

inline UnitAt LocalSearch::unit_at(std::size_t route, std::size_t position) const {
  const Route& ra = s_.routes[route];
  const RouteCache& ka = s_.caches[route];
  UnitAt at;
  at.u = ra[position];
  at.route = route;
  at.position = position;
  at.stops = ra.size();
  at.depot = s_.route_depot[route];
  at.depot_node = in_.depots[at.depot];
  at.prev = position == 0 ? at.depot_node : ra[position - 1];
  at.next = position + 1 == at.stops ? at.depot_node : ra[position + 1];
  at.old_cost = ws_.summary[route].cost;
  at.gain = c(at.prev, at.u) + c(at.u, at.next) - c(at.prev, at.next);
  at.without = rcost(ka.travel - at.gain, ka.load - in_.demand[at.u], ka.service - in_.service[at.u], at.stops - 1);
  return at;
}

inline bool LocalSearch::swap_star_pair(std::size_t A, std::size_t B) {
  const double* dem = in_.demand.data();
  const double* srv = in_.service.data();
  const RouteCache& ka = s_.caches[A];
  const RouteCache& kb = s_.caches[B];
  const Route& ra = s_.routes[A];
  const Route& rb = s_.routes[B];
  const double threshold = ws_.summary[A].cost + ws_.summary[B].cost - 1e-9;
  for (std::size_t i = 0; i < ra.size(); ++i) {
    const UnitAt at = unit_at(A, i);
    for (std::size_t j = 0; j < rb.size(); ++j) {
      const std::uint64_t v = rb[j];
      NeighbourAt nb;
      nb.v = v;
      nb.route = B;
      nb.position = j;
      nb.stops = rb.size();
      nb.old_cost = ws_.summary[B].cost;
      nb.depot_node = ws_.summary[B].depot;
      nb.prev = j == 0 ? nb.depot_node : rb[j - 1];
      nb.next = j + 1 == nb.stops ? nb.depot_node : rb[j + 1];
      nb.threshold = threshold;
      // Bound: both routes after the removals with the loads exchanged, as
      // if each insertion cost nothing. Pairs that cannot gain even then are
      // not priced.
      const double gain_v = c(nb.prev, v) + c(v, nb.next) - c(nb.prev, nb.next);
      const double la = rcost(ka.travel - at.gain, ka.load - dem[at.u] + dem[v], ka.service - srv[at.u] + srv[v],
                              at.stops);
      const double lb = rcost(kb.travel - gain_v, kb.load - dem[v] + dem[at.u], kb.service - srv[v] + srv[at.u],
                              nb.stops);
      if (!(threshold > la + lb)) continue;
      if (swap_star(at, nb)) return true;
    }
  }
  return false;
}

inline bool LocalSearch::swap_star_routes() {
  const std::size_t m = s_.routes.size();
  const std::uint64_t since = ws_.star_since;
  ws_.star_since = ws_.last_version;
  ws_.near_route.assign(m, 0);
  bool improved = false;
  for (std::size_t A = 0; A < m; ++A) {
    if (s_.routes[A].empty()) continue;
    // The later routes near A, each once.
    ws_.near_list.clear();
    for (std::uint64_t u : s_.routes[A]) {
      const std::vector<std::uint64_t>& near = in_.neighbours[u];
      const std::size_t count = near.size() < NEAR_ROUTE_UNITS ? near.size() : NEAR_ROUTE_UNITS;
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t B = ws_.route_of[near[k]];
        if (B > A && !ws_.near_route[B]) {
          ws_.near_route[B] = 1;
          ws_.near_list.push_back(B);
        }
      }
    }
    for (std::uint32_t B : ws_.near_list) {
      ws_.near_route[B] = 0;
      if (ws_.out_of_time()) return improved;
      if (s_.routes[A].empty() || s_.routes[B].empty()) continue;
      if (ws_.version[A] <= since && ws_.version[B] <= since) continue;
      if (swap_star_pair(A, B)) {
        improved = true;
        for (std::uint32_t r : ws_.changed) map_route(r);
        ws_.changed.clear();
      }
    }
  }
  return improved;
}

}  // namespace larkspur
