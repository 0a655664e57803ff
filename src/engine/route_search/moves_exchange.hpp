// Exchanges: two stops of one route, two stops of two routes, or the tails
// of two routes after a stop of each.
// Defined inline and included by local_search.cpp alone, so that the scan of
// one unit's moves compiles as one piece.
#pragma once

#include "route_search/local_search_core.hpp"

#include <utility>

namespace larkspur {

inline bool LocalSearch::swap_in_route(const UnitAt& at) {
  const std::uint64_t u = at.u;
  const std::size_t A = at.route, i = at.position, pa = at.stops;
  const std::uint64_t an = at.depot_node, prev_u = at.prev, next_u = at.next;
  Route& ra = s_.routes[A];
  // The route's own arcs come from its cache: arc[p] is c(stop before p,
  // stop p), the same value the matrix holds.
  const double* arc = s_.caches[A].arc.data();
  // The neighbours in u's route, one bit each, marked without a jump per
  // neighbour; nothing read here changes before a move is applied.
  const std::uint64_t* near = in_.neighbours[u].data();
  const std::size_t count = in_.neighbours[u].size();
  LARKSPUR_CHECK(count <= 64, "neighbour lists hold at most 64 units");
  std::uint64_t same = 0;
  for (std::size_t k = 0; k < count; ++k) same |= static_cast<std::uint64_t>(ws_.route_of[near[k]] == A) << k;
  while (same != 0) {
    const std::uint64_t v = near[lowest_bit(same)];
    same &= same - 1;
    const std::size_t j = ws_.position_of[v];
    if (j == i) continue;
    const std::uint64_t prev_v = j == 0 ? an : ra[j - 1];
    const std::uint64_t next_v = j + 1 == pa ? an : ra[j + 1];
    double delta;
    if (j == i + 1) {  // prev(u) u v next(v) -> prev(u) v u next(v)
      delta = c(prev_u, v) + c(v, u) + c(u, next_v) - (arc[i] + arc[j] + arc[j + 1]);
    } else if (i == j + 1) {  // prev(v) v u next(u) -> prev(v) u v next(u)
      delta = c(prev_v, u) + c(u, v) + c(v, next_u) - (arc[j] + arc[i] + arc[i + 1]);
    } else {
      delta = c(prev_u, v) + c(v, next_u) + c(prev_v, u) + c(u, next_v) -
              (arc[i] + arc[i + 1] + arc[j] + arc[j + 1]);
    }
    if (delta < -1e-9) {
      before(MoveKind::swap_in_route, delta, A, A);
      std::swap(ra[i], ra[j]);
      touched(A);
      after();
      return true;
    }
  }
  return false;
}

inline bool LocalSearch::swap_pair(const UnitAt& at, const NeighbourAt& nb) {
  const double* dem = in_.demand.data();
  const double* srv = in_.service.data();
  const std::uint64_t u = at.u, v = nb.v;
  const std::size_t A = at.route, B = nb.route;
  const RouteCache& ka = s_.caches[A];
  const RouteCache& kb = s_.caches[B];
  const double na = rcost(ka.travel - ka.arc[at.position] - ka.arc[at.position + 1] + into(nb.row, v, at.prev) +
                              nb.row[at.next],
                          ka.load - dem[u] + dem[v], ka.service - srv[u] + srv[v], at.stops);
  const double nb_cost = rcost(kb.travel - kb.arc[nb.position] - kb.arc[nb.position + 1] + into(at.row, u, nb.prev) +
                                   at.row[nb.next],
                               kb.load - dem[v] + dem[u], kb.service - srv[v] + srv[u], nb.stops);
  if (!(nb.threshold > na + nb_cost)) return false;
  before(MoveKind::swap, (na + nb_cost) - (at.old_cost + nb.old_cost), A, B);
  s_.routes[A][at.position] = v;
  s_.routes[B][nb.position] = u;
  touched(A);
  touched(B);
  after();
  return true;
}

LARKSPUR_PRICED_INLINE bool LocalSearch::exchange_tails(const UnitAt& at, const NeighbourAt& nb) {
  const std::size_t A = at.route, B = nb.route;
  const std::size_t i = at.position, j = nb.position, pa = at.stops, pb = nb.stops;
  const std::uint64_t an = at.depot_node, bn = nb.depot_node;
  Route& ra = s_.routes[A];
  Route& rb = s_.routes[B];
  const RouteCache& ka = s_.caches[A];
  const RouteCache& kb = s_.caches[B];
  double tail_a;  // from u through B's stops after v to depot a
  if (j + 1 == pb) {
    tail_a = at.row[an];
  } else {
    // The last arc of B to A's depot: B's own when the depots agree.
    tail_a = at.row[nb.next] + kb.suffix_travel[j + 1] - kb.arc[pb] + (an == bn ? kb.arc[pb] : c(rb.back(), an));
  }
  double tail_b;
  if (i + 1 == pa) {
    tail_b = nb.row[bn];
  } else {
    tail_b = nb.row[at.next] + ka.suffix_travel[i + 1] - ka.arc[pa] + (an == bn ? ka.arc[pa] : c(ra.back(), bn));
  }
  const double ta = ka.prefix_travel[i] + tail_a;
  const double tb = kb.prefix_travel[j] + tail_b;
  // A route's cost is its fixed cost plus its travel, plus penalties that
  // are never negative when no weight is: when even the two routes' fixed
  // costs and travel fail, the move fails, without its loads.
  if (rises_ && !(nb.threshold > (in_.fixed_cost + ta) + (in_.fixed_cost + tb))) return false;
  const double la = ka.prefix_load[i] + (kb.load - kb.prefix_load[j]);
  const double lb = kb.prefix_load[j] + (ka.load - ka.prefix_load[i]);
  const double sa = ka.prefix_service[i] + (kb.service - kb.prefix_service[j]);
  const double sb = kb.prefix_service[j] + (ka.service - ka.prefix_service[i]);
  const double na = rcost(ta, la, sa, (i + 1) + (pb - j - 1));
  const double nb_cost = rcost(tb, lb, sb, (j + 1) + (pa - i - 1));
  if (!(nb.threshold > na + nb_cost)) return false;
  before(MoveKind::tails, (na + nb_cost) - (at.old_cost + nb.old_cost), A, B);
  Route& scratch = ws_.scratch;
  scratch.assign(ra.begin() + static_cast<std::ptrdiff_t>(i) + 1, ra.end());
  ra.resize(i + 1);
  ra.insert(ra.end(), rb.begin() + static_cast<std::ptrdiff_t>(j) + 1, rb.end());
  rb.resize(j + 1);
  rb.insert(rb.end(), scratch.begin(), scratch.end());
  touched(A);
  touched(B);
  after();
  return true;
}

}  // namespace larkspur
