// The reversing tail exchange between two routes: the arcs (u, x) and (v, y)
// give way to (u, v) and (x, y), so that A's head continues with B's head
// walked backwards to A's depot, and B's depot leads through A's tail
// backwards into B's tail. Priced from the route caches, which read a
// reversed piece's travel only on a symmetric matrix.
// Defined inline and included by local_search.cpp alone, so that the scan of
// one unit's moves compiles as one piece.
#pragma once

#include "route_search/local_search_core.hpp"

#include <iterator>

namespace larkspur {

inline bool LocalSearch::exchange_tails_reversed(const UnitAt& at, const NeighbourAt& nb) {
  if (!in_.symmetric) return false;
  const std::size_t A = at.route, B = nb.route;
  const std::size_t i = at.position, j = nb.position, pa = at.stops, pb = nb.stops;
  if (i + 1 == pa && j + 1 == pb) return false;  // B would be left empty
  const std::uint64_t u = at.u, v = nb.v, an = at.depot_node, bn = nb.depot_node;
  Route& ra = s_.routes[A];
  Route& rb = s_.routes[B];
  const RouteCache& ka = s_.caches[A];
  const RouteCache& kb = s_.caches[B];
  // A: depot a .. u, v .. B's first stop, depot a.
  const double ta = ka.prefix_travel[i] + c(u, v) + (kb.prefix_travel[j] - c(bn, rb[0])) + c(rb[0], an);
  // B: depot b, A's last stop .. x, y .. depot b.
  double tb;
  if (i + 1 == pa) {
    tb = c(bn, nb.next) + kb.suffix_travel[j + 1];
  } else {
    const double a_tail = ka.suffix_travel[i + 1] - c(ra.back(), an);  // x .. A's last stop
    tb = c(bn, ra.back()) + a_tail + (j + 1 == pb ? c(at.next, bn) : c(at.next, nb.next) + kb.suffix_travel[j + 1]);
  }
  const double la = ka.prefix_load[i] + kb.prefix_load[j];
  const double lb = (ka.load - ka.prefix_load[i]) + (kb.load - kb.prefix_load[j]);
  const double sa = ka.prefix_service[i] + kb.prefix_service[j];
  const double sb = (ka.service - ka.prefix_service[i]) + (kb.service - kb.prefix_service[j]);
  const double na = rcost(ta, la, sa, (i + 1) + (j + 1));
  const double nb_cost = rcost(tb, lb, sb, (pa - i - 1) + (pb - j - 1));
  if (!(nb.threshold > na + nb_cost)) return false;
  before(MoveKind::tails_reversed, (na + nb_cost) - (at.old_cost + nb.old_cost), A, B);
  Route& scratch = ws_.scratch;
  scratch.assign(ra.begin() + static_cast<std::ptrdiff_t>(i) + 1, ra.end());
  ra.resize(i + 1);
  ra.insert(ra.end(), std::make_reverse_iterator(rb.begin() + static_cast<std::ptrdiff_t>(j) + 1), rb.rend());
  rb.erase(rb.begin(), rb.begin() + static_cast<std::ptrdiff_t>(j) + 1);
  rb.insert(rb.begin(), scratch.rbegin(), scratch.rend());
  touched(A);
  touched(B);
  after();
  return true;
}

}  // namespace larkspur
