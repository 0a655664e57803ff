// The move of a whole route to another depot.
#include "route_search/local_search_core.hpp"

namespace larkspur {

bool LocalSearch::reassign_depot(std::size_t r) {
  const Route& s = s_.routes[r];
  const RouteCache& k = s_.caches[r];
  const std::size_t a = s_.route_depot[r];
  const std::uint64_t an = in_.depots[a];
  const std::uint64_t first = s.front(), last = s.back();
  const std::uint64_t ra = s_.routes_per_depot[a];
  const std::uint64_t stops = s.size();
  // The tolerance is folded into the current cost, so a depot is taken only when it saves more
  // than 1e-9; front and back are read, so route r must hold a stop.
  const double current = rcost(k.travel, k.load, k.service, stops) + excess(a, ra) - 1e-9;
  std::size_t best = a;
  double best_cost = 0.0;
  for (std::size_t b = 0; b < in_.depots.size(); ++b) {
    if (b == a) continue;
    const std::uint64_t bn = in_.depots[b];
    const std::uint64_t rb = s_.routes_per_depot[b];
    // Only the two arcs between the depot and the route's end stops change.
    const double tb = k.travel - c(an, first) - c(last, an) + c(bn, first) + c(last, bn);
    // Leaving a frees one route there; b gains one, so only b's rise in excess is added.
    const double candidate =
        rcost(tb, k.load, k.service, stops) + excess(a, ra - 1) + (excess(b, rb + 1) - excess(b, rb));
    // The strict test keeps the first depot among equal costs.
    if (current > candidate && (best == a || candidate < best_cost)) {
      best = b;
      best_cost = candidate;
    }
  }
  if (best == a) return false;
  // The tolerance is added back, so observers see the true change.
  before(MoveKind::depot, best_cost - (current + 1e-9), r, r);
  --s_.routes_per_depot[a];
  ++s_.routes_per_depot[best];
  s_.route_depot[r] = best;
  touched(r);
  counted(a);
  counted(best);
  after();
  return true;
}

}  // namespace larkspur
