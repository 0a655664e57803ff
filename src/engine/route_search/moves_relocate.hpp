// Relocations of one unit: into a new route of its own, to the front of
// another route, or next to a neighbour in another route.
// Defined inline and included by local_search.cpp alone, so that the scan of
// one unit's moves compiles as one piece.
#pragma once

#include "route_search/local_search_core.hpp"

namespace larkspur {

inline bool LocalSearch::new_route(const UnitAt& at) {
  const std::uint64_t u = at.u;
  const double* dem = in_.demand.data();
  const double* srv = in_.service.data();
  std::size_t best_d = 0;
  double best = 0.0;
  for (std::size_t d = 0; d < in_.depots.size(); ++d) {
    const std::uint64_t dn = in_.depots[d];
    const std::uint64_t rd = s_.routes_per_depot[d];
    const double cost = rcost(c(dn, u) + c(u, dn), dem[u], srv[u], 1) + (excess(d, rd + 1) - excess(d, rd));
    if (d == 0 || cost < best) {
      best = cost;
      best_d = d;
    }
  }
  if (!(at.old_cost - 1e-9 > at.without + best)) return false;
  const std::size_t A = at.route;
  before(MoveKind::new_route, (at.without + best) - at.old_cost, A, s_.routes.size());
  erase_at(s_.routes[A], at.position);
  s_.routes.push_back(Route{u});
  s_.route_depot.push_back(best_d);
  s_.caches.emplace_back();
  ws_.settled.push_back(0);
  ws_.version.push_back(0);
  ws_.slot_of.push_back(0);
  ++s_.routes_per_depot[best_d];
  touched(A);
  touched(s_.routes.size() - 1);
  counted(best_d);
  after();
  return true;
}

inline bool LocalSearch::insert_first(const UnitAt& at, bool partial, std::uint64_t clean) {
  const std::uint64_t u = at.u;
  const std::size_t A = at.route;
  const double dem_u = in_.demand[u];
  const double srv_u = in_.service[u];
  const std::uint64_t* version = ws_.version.data();
  for (std::size_t B = 0; B < s_.routes.size(); ++B) {
    const SearchWorkspace::RouteSummary& sb = ws_.summary[B];
    // Another route, changed since `clean` when partial, not emptied
    // earlier in this pass (its summary is then all zeros, which prices
    // without harm). Which routes these are follows no pattern, so the
    // tests are combined without jumps and with the bound below: the one
    // jump is then on their rare success.
    const bool open = (B != A) & !(partial & (version[B] <= clean)) & (sb.stops != 0);
    const double to_u = c(sb.depot, u);
    // Leaving out c(u, first) >= 0 prices the route no higher (costs grow
    // with travel): when even that fails, the move fails, without reading
    // the far arc.
    const bool hopeful = !rises_ || at.old_cost + sb.cost - 1e-9 > at.without + rcost(sb.travel + to_u - sb.depot_first,
                                                                                   sb.load + dem_u, sb.service + srv_u,
                                                                                   sb.stops + 1);
    if (!(open & hopeful)) continue;
    const double nb = rcost(sb.travel + to_u + c(u, sb.first) - sb.depot_first, sb.load + dem_u,
                            sb.service + srv_u, sb.stops + 1);
    if (at.old_cost + sb.cost - 1e-9 > at.without + nb) {
      before(MoveKind::insert_first, (at.without + nb) - (at.old_cost + sb.cost), A, B);
      erase_at(s_.routes[A], at.position);
      insert_at(s_.routes[B], 0, u);
      touched(A);
      touched(B);
      after();
      return true;
    }
  }
  return false;
}

inline bool LocalSearch::insert_after(const UnitAt& at, const NeighbourAt& nb) {
  const std::uint64_t u = at.u, v = nb.v;
  const RouteCache& kb = s_.caches[nb.route];
  const double nb_cost = rcost(kb.travel + into(at.row, u, v) + at.row[nb.next] - kb.arc[nb.position + 1], kb.load + in_.demand[u],
                               kb.service + in_.service[u], nb.stops + 1);
  if (!(nb.threshold > at.without + nb_cost)) return false;
  before(MoveKind::insert_after, (at.without + nb_cost) - (at.old_cost + nb.old_cost), at.route, nb.route);
  erase_at(s_.routes[at.route], at.position);
  insert_at(s_.routes[nb.route], nb.position + 1, u);
  touched(at.route);
  touched(nb.route);
  after();
  return true;
}

inline bool LocalSearch::insert_before(const UnitAt& at, const NeighbourAt& nb) {
  const std::uint64_t u = at.u, v = nb.v;
  const RouteCache& kb = s_.caches[nb.route];
  const double nb_cost = rcost(kb.travel + into(at.row, u, nb.prev) + at.row[v] - kb.arc[nb.position], kb.load + in_.demand[u],
                               kb.service + in_.service[u], nb.stops + 1);
  if (!(nb.threshold > at.without + nb_cost)) return false;
  before(MoveKind::insert_before, (at.without + nb_cost) - (at.old_cost + nb.old_cost), at.route, nb.route);
  erase_at(s_.routes[at.route], at.position);
  insert_at(s_.routes[nb.route], nb.position, u);
  touched(at.route);
  touched(nb.route);
  after();
  return true;
}

}  // namespace larkspur
