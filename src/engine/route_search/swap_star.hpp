// Swap-star: two units of two routes trade routes, each going to its
// cheapest place in the other, priced from cached top-three insertions.
// Defined inline and included by local_search.cpp alone, so that the scan of
// one unit's moves compiles as one piece.
#pragma once

#include "route_search/local_search_core.hpp"

namespace larkspur {

LARKSPUR_PRICED_INLINE bool LocalSearch::swap_star(const UnitAt& at, const NeighbourAt& nb) {
  const double* dem = in_.demand.data();
  const double* srv = in_.service.data();
  const std::uint64_t u = at.u, v = nb.v;
  const std::size_t A = at.route, B = nb.route;
  const RouteCache& ka = s_.caches[A];
  const RouteCache& kb = s_.caches[B];
  const double span_v = kb.span[nb.position];
  const double gain_v = kb.arc[nb.position] + kb.arc[nb.position + 1] - span_v;
  const double base_a = ka.travel - at.gain, base_b = kb.travel - gain_v;
  const double load_a = ka.load - dem[u] + dem[v], service_a = ka.service - srv[u] + srv[v];
  const double load_b = kb.load - dem[v] + dem[u], service_b = kb.service - srv[v] + srv[u];
  // No insertion adds less than the floor, and a route's cost does not fall
  // as its travel grows: when the swap fails with the floor in place of one
  // or both insertions, it fails with them, and they are not looked up.
  const bool floor = rises_ && insertion_floor();
  const double floor_a = floor ? rcost(base_a + ws_.least_added, load_a, service_a, at.stops) : 0.0;
  if (floor && !(nb.threshold > floor_a + rcost(base_b + ws_.least_added, load_b, service_b, nb.stops))) return false;
  const InsertionPoint put_u = cheapest_without(B, nb.position, u, nb.prev, nb.next, span_v);
  const double nb_cost = rcost(base_b + put_u.added, load_b, service_b, nb.stops);
  if (floor && !(nb.threshold > floor_a + nb_cost)) return false;
  const InsertionPoint put_v = cheapest_without(A, at.position, v, at.prev, at.next, at.span);
  const double na = rcost(base_a + put_v.added, load_a, service_a, at.stops);
  if (!(nb.threshold > na + nb_cost)) return false;
  before(MoveKind::swap_star, (na + nb_cost) - (at.old_cost + nb.old_cost), A, B);
  Route& ra = s_.routes[A];
  Route& rb = s_.routes[B];
  erase_at(ra, at.position);
  insert_at(ra, put_v.position, v);
  erase_at(rb, nb.position);
  insert_at(rb, put_u.position, u);
  touched(A);
  touched(B);
  after();
  return true;
}

}  // namespace larkspur
