// Swap-star: two units of two routes trade routes, each going to its
// cheapest place in the other, priced from cached top-three insertions.
// Defined inline and included by local_search.cpp alone, so that the scan of
// one unit's moves compiles as one piece.
#pragma once

#include "route_search/local_search_core.hpp"

namespace larkspur {

inline bool LocalSearch::swap_star(const UnitAt& at, const NeighbourAt& nb) {
  const double* dem = in_.demand.data();
  const double* srv = in_.service.data();
  const std::uint64_t u = at.u, v = nb.v;
  const std::size_t A = at.route, B = nb.route;
  const RouteCache& ka = s_.caches[A];
  const RouteCache& kb = s_.caches[B];
  const double span_v = c(nb.prev, nb.next);
  const double gain_v = kb.arc[nb.position] + kb.arc[nb.position + 1] - span_v;
  const InsertionPoint put_u = cheapest_without(B, nb.position, u, nb.prev, nb.next, span_v);
  const InsertionPoint put_v = cheapest_without(A, at.position, v, at.prev, at.next, at.span);
  const double tb = kb.travel - gain_v + put_u.added;
  const double ta = ka.travel - at.gain + put_v.added;
  const double na = rcost(ta, ka.load - dem[u] + dem[v], ka.service - srv[u] + srv[v], at.stops);
  const double nb_cost = rcost(tb, kb.load - dem[v] + dem[u], kb.service - srv[v] + srv[u], nb.stops);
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
