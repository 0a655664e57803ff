// Moves of two consecutive units: the pair u, x (x right after u) goes next
// to a unit v of another route, in its order or reversed, or trades places
// with v alone or with the pair v, y (y right after v).
// Defined inline and included by local_search.cpp alone, so that the scan of
// one unit's moves compiles as one piece.
#pragma once

#include "route_search/local_search_core.hpp"

namespace larkspur {

inline bool LocalSearch::relocate_pair(const UnitAt& at, const NeighbourAt& nb) {
  const std::size_t i = at.position, pa = at.stops;
  if (i + 1 >= pa) return false;
  const double* dem = in_.demand.data();
  const double* srv = in_.service.data();
  const std::size_t A = at.route, B = nb.route;
  const Route& ra = s_.routes[A];
  const std::uint64_t u = at.u, v = nb.v, x = ra[i + 1];
  const std::uint64_t after_x = i + 2 == pa ? at.depot_node : ra[i + 2];
  const RouteCache& ka = s_.caches[A];
  const RouteCache& kb = s_.caches[B];
  double na;
  if (pa == 2) {
    const std::uint64_t count = s_.routes_per_depot[at.depot];
    na = 0.0 + (excess(at.depot, count - 1) - excess(at.depot, count));
  } else {
    na = rcost(ka.travel - (c(at.prev, u) + c(u, x) + c(x, after_x)) + c(at.prev, after_x),
               ka.load - dem[u] - dem[x], ka.service - srv[u] - srv[x], pa - 2);
  }
  const double load_b = kb.load + dem[u] + dem[x], service_b = kb.service + srv[u] + srv[x];
  // B with the pair's load and service and no added travel: where even that
  // cannot gain, no place of the pair in B does (on a metric matrix).
  if (!(nb.threshold > na + rcost(kb.travel, load_b, service_b, nb.stops + 2))) return false;
  // Four places: after v or before v, with u first or x first.
  for (int k = 0; k < 4; ++k) {
    const bool before_v = k >= 2, reversed = (k & 1) != 0;
    const std::uint64_t left = before_v ? nb.prev : v, right = before_v ? v : nb.next;
    const std::uint64_t first = reversed ? x : u, second = reversed ? u : x;
    const double tb = kb.travel - c(left, right) + c(left, first) + c(first, second) + c(second, right);
    const double nb_cost = rcost(tb, load_b, service_b, nb.stops + 2);
    if (!(nb.threshold > na + nb_cost)) continue;
    before(MoveKind::pair_relocate, (na + nb_cost) - (at.old_cost + nb.old_cost), A, B);
    Route& ra_w = s_.routes[A];
    Route& rb = s_.routes[B];
    ra_w.erase(ra_w.begin() + static_cast<std::ptrdiff_t>(i), ra_w.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    const std::size_t place = before_v ? nb.position : nb.position + 1;
    insert_at(rb, place, second);
    insert_at(rb, place, first);
    touched(A);
    touched(B);
    after();
    return true;
  }
  return false;
}

inline bool LocalSearch::swap_pairs(const UnitAt& at, const NeighbourAt& nb) {
  const double* dem = in_.demand.data();
  const double* srv = in_.service.data();
  const std::size_t A = at.route, B = nb.route;
  const std::size_t i = at.position, j = nb.position, pa = at.stops, pb = nb.stops;
  const Route& ra = s_.routes[A];
  const Route& rb = s_.routes[B];
  const RouteCache& ka = s_.caches[A];
  const RouteCache& kb = s_.caches[B];
  const std::uint64_t u = at.u, v = nb.v;
  // What every variant reads: the arcs into u and v (from the caches), the
  // arcs that bring v in after u's predecessor and u after v's, and the
  // inner arcs of the pairs (cached too).
  const double into_u = ka.arc[i], into_v = kb.arc[j];
  const double prev_u_to_v = c(at.prev, v), prev_v_to_u = c(nb.prev, u);
  const bool a_pair = i + 2 <= pa, b_pair = j + 2 <= pb;
  const double inner_a2 = a_pair ? ka.arc[i + 1] : 0.0, inner_b2 = b_pair ? kb.arc[j + 1] : 0.0;
  // Taken from A: u alone (ga = 1) or u, x (ga = 2); from B: v alone or v, y.
  // The one-for-one swap is a move of its own.
  for (int k = 0; k < 3; ++k) {
    const std::size_t ga = k == 1 ? 1 : 2, gb = k == 0 ? 1 : 2;
    if ((ga == 2 && !a_pair) || (gb == 2 && !b_pair)) continue;
    const std::uint64_t a_last = ra[i + ga - 1], b_last = rb[j + gb - 1];
    const std::uint64_t a_after = i + ga == pa ? at.depot_node : ra[i + ga];
    const std::uint64_t b_after = j + gb == pb ? nb.depot_node : rb[j + gb];
    const double inner_a = ga == 2 ? inner_a2 : 0.0;
    const double inner_b = gb == 2 ? inner_b2 : 0.0;
    const double da = dem[u] + (ga == 2 ? dem[a_last] : 0.0), db = dem[v] + (gb == 2 ? dem[b_last] : 0.0);
    const double sa = srv[u] + (ga == 2 ? srv[a_last] : 0.0), sb = srv[v] + (gb == 2 ? srv[b_last] : 0.0);
    const double load_a = ka.load - da + db, service_a = ka.service - sa + sb;
    const double load_b = kb.load - db + da, service_b = kb.service - sb + sa;
    const double out_a = into_u + inner_a + ka.arc[i + ga], out_b = into_v + inner_b + kb.arc[j + gb];
    // Without the two far arcs (never negative, so the routes cost no more):
    // when even that cannot gain, they are never read.
    if (rises_ && !(nb.threshold > rcost(ka.travel - out_a + (prev_u_to_v + inner_b), load_a, service_a, pa - ga + gb) +
                                       rcost(kb.travel - out_b + (prev_v_to_u + inner_a), load_b, service_b, pb - gb + ga)))
      continue;
    const double ta = ka.travel - out_a + (prev_u_to_v + inner_b + c(b_last, a_after));
    const double tb = kb.travel - out_b + (prev_v_to_u + inner_a + c(a_last, b_after));
    const double na = rcost(ta, load_a, service_a, pa - ga + gb);
    const double nb_cost = rcost(tb, load_b, service_b, pb - gb + ga);
    if (!(nb.threshold > na + nb_cost)) continue;
    before(MoveKind::pair_swap, (na + nb_cost) - (at.old_cost + nb.old_cost), A, B);
    Route& ra_w = s_.routes[A];
    Route& rb_w = s_.routes[B];
    Route& scratch = ws_.scratch;
    scratch.assign(ra_w.begin() + static_cast<std::ptrdiff_t>(i), ra_w.begin() + static_cast<std::ptrdiff_t>(i + ga));
    ra_w.erase(ra_w.begin() + static_cast<std::ptrdiff_t>(i), ra_w.begin() + static_cast<std::ptrdiff_t>(i + ga));
    ra_w.insert(ra_w.begin() + static_cast<std::ptrdiff_t>(i), rb_w.begin() + static_cast<std::ptrdiff_t>(j),
                rb_w.begin() + static_cast<std::ptrdiff_t>(j + gb));
    rb_w.erase(rb_w.begin() + static_cast<std::ptrdiff_t>(j), rb_w.begin() + static_cast<std::ptrdiff_t>(j + gb));
    rb_w.insert(rb_w.begin() + static_cast<std::ptrdiff_t>(j), scratch.begin(), scratch.end());
    touched(A);
    touched(B);
    after();
    return true;
  }
  return false;
}

}  // namespace larkspur
