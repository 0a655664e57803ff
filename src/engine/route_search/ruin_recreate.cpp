#include "route_search/ruin_recreate.hpp"

#include <algorithm>

namespace larkspur {

void ruin_and_recreate(const VrpInstance& in, Solution& s, const PenaltyWeights& w, std::size_t most,
                       EngineRng& rng, RecreateBuffers& b) {
  std::size_t units = 0;
  for (const Route& r : s.routes) units += r.size();
  if (units == 0 || most == 0) return;
  // The seed: the k-th unit in route order, k drawn uniformly.
  std::size_t k = static_cast<std::size_t>(rng.below(units));
  std::uint64_t seed = 0;
  for (const Route& r : s.routes) {
    if (k < r.size()) {
      seed = r[k];
      break;
    }
    k -= r.size();
  }
  const std::size_t count = 1 + static_cast<std::size_t>(rng.below(most));
  b.removed.clear();
  b.removed.push_back(seed);
  for (std::uint64_t v : in.neighbours[seed]) {
    if (b.removed.size() >= count) break;
    b.removed.push_back(v);
  }
  if (b.taken.size() < in.node_count()) b.taken.assign(in.node_count(), 0);
  for (std::uint64_t u : b.removed) b.taken[u] = 1;
  for (Route& r : s.routes)
    r.erase(std::remove_if(r.begin(), r.end(), [&](std::uint64_t u) { return b.taken[u] != 0; }), r.end());
  for (std::uint64_t u : b.removed) b.taken[u] = 0;
  for (std::size_t r = 0; r < s.routes.size(); ++r) refresh_route(s, in, r);
  remove_empty_routes(s);
  rng.shuffle(b.removed);

  const std::size_t depots = in.depots.size();
  for (std::uint64_t u : b.removed) {
    const double du = in.demand[u], su = in.service[u];
    // Alone in a new route, from the cheapest depot (its count priced too).
    std::size_t best_route = s.routes.size(), best_place = 0, best_depot = 0;
    double best = 0.0;
    for (std::size_t d = 0; d < depots; ++d) {
      const std::uint64_t node = in.depots[d];
      const std::uint64_t count_d = s.routes_per_depot[d];
      const std::uint64_t limit = in.routes_available[d];
      const double over = limit != NO_LIMIT && count_d + 1 > limit ? w.depot : 0.0;
      const double cost = route_cost(in, w, in.c(node, u) + in.c(u, node), du, su, 1) + over;
      if (d == 0 || cost < best) {
        best = cost;
        best_depot = d;
      }
    }
    for (std::size_t r = 0; r < s.routes.size(); ++r) {
      const Route& route = s.routes[r];
      const RouteCache& k = s.caches[r];
      const std::uint64_t depot = in.depots[s.route_depot[r]];
      const double before = route_cost(in, w, k.travel, k.load, k.service, route.size());
      for (std::size_t p = 0; p <= route.size(); ++p) {
        const std::uint64_t prev = p == 0 ? depot : route[p - 1];
        const std::uint64_t next = p == route.size() ? depot : route[p];
        const double added = in.c(prev, u) + in.c(u, next) - in.c(prev, next);
        const double cost =
            route_cost(in, w, k.travel + added, k.load + du, k.service + su, route.size() + 1) - before;
        if (cost < best) {
          best = cost;
          best_route = r;
          best_place = p;
        }
      }
    }
    if (best_route == s.routes.size()) {
      s.routes.push_back(Route{u});
      s.route_depot.push_back(best_depot);
      s.caches.emplace_back();
      ++s.routes_per_depot[best_depot];
    } else {
      Route& route = s.routes[best_route];
      route.insert(route.begin() + static_cast<std::ptrdiff_t>(best_place), u);
    }
    refresh_route(s, in, best_route);
  }
}

}  // namespace larkspur
