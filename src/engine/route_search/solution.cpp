#include "route_search/solution.hpp"

#include <algorithm>
#include <utility>

namespace larkspur {

void RouteCache::evaluate_into(const VrpInstance& instance, const Route& route, std::uint64_t depot_node) {
  const std::size_t k = route.size();
  prefix_travel.resize(k);
  suffix_travel.resize(k);
  prefix_load.resize(k);
  prefix_service.resize(k);
  span.resize(k);
  if (k == 0) {
    arc.clear();
    travel = load = service = 0.0;
    return;
  }
  arc.resize(k + 1);
  const double* dem = instance.demand.data();
  const double* srv = instance.service.data();
  arc[0] = instance.c(depot_node, route[0]);
  prefix_travel[0] = arc[0];
  prefix_load[0] = dem[route[0]];
  prefix_service[0] = srv[route[0]];
  for (std::size_t i = 1; i < k; ++i) {
    arc[i] = instance.c(route[i - 1], route[i]);
    prefix_travel[i] = prefix_travel[i - 1] + arc[i];
    prefix_load[i] = prefix_load[i - 1] + dem[route[i]];
    prefix_service[i] = prefix_service[i - 1] + srv[route[i]];
  }
  arc[k] = instance.c(route[k - 1], depot_node);
  suffix_travel[k - 1] = arc[k];
  for (std::size_t i = k - 1; i-- > 0;) suffix_travel[i] = suffix_travel[i + 1] + arc[i + 1];
  // The arc that closes the gap a stop leaves, the depot at either end.
  for (std::size_t i = 0; i < k; ++i)
    span[i] = instance.c(i == 0 ? depot_node : route[i - 1], i + 1 == k ? depot_node : route[i + 1]);
  travel = prefix_travel[k - 1] + arc[k];
  load = prefix_load[k - 1];
  service = prefix_service[k - 1];
}

RouteCache RouteCache::evaluate(const VrpInstance& instance, const Route& route, std::uint64_t depot_node) {
  RouteCache cache;
  cache.evaluate_into(instance, route, depot_node);
  return cache;
}

Solution Solution::assemble(const VrpInstance& instance, std::vector<Route> routes,
                            std::vector<std::size_t> route_depot) {
  Solution s;
  const std::size_t m = std::min(routes.size(), route_depot.size());
  routes.resize(m);
  route_depot.resize(m);
  s.routes = std::move(routes);
  s.route_depot = std::move(route_depot);
  s.caches.resize(m);
  s.routes_per_depot.assign(instance.depots.size(), 0);
  for (std::size_t i = 0; i < m; ++i) {
    LARKSPUR_CHECK(s.route_depot[i] < instance.depots.size(), "route depot index out of range");
    s.caches[i].evaluate_into(instance, s.routes[i], instance.depots[s.route_depot[i]]);
  }
  for (std::size_t d : s.route_depot) ++s.routes_per_depot[d];
  return s;
}

void refresh_route(Solution& solution, const VrpInstance& instance, std::size_t i) {
  solution.caches[i].evaluate_into(instance, solution.routes[i], instance.depots[solution.route_depot[i]]);
}

void remove_empty_routes(Solution& solution) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < solution.routes.size(); ++i) {
    if (solution.routes[i].empty()) {
      --solution.routes_per_depot[solution.route_depot[i]];
      continue;
    }
    if (kept != i) {
      std::swap(solution.routes[kept], solution.routes[i]);
      solution.route_depot[kept] = solution.route_depot[i];
      std::swap(solution.caches[kept], solution.caches[i]);
    }
    ++kept;
  }
  solution.routes.resize(kept);
  solution.route_depot.resize(kept);
  solution.caches.resize(kept);
}

bool is_feasible(const Solution& solution, const VrpInstance& instance) {
  for (std::size_t i = 0; i < solution.routes.size(); ++i) {
    const RouteCache& c = solution.caches[i];
    if (instance.max_stops != NO_LIMIT && solution.routes[i].size() > instance.max_stops) return false;
    if (!(instance.max_length + 1e-9 >= c.travel + c.service)) return false;
    if (!(instance.capacity + 1e-9 >= c.load)) return false;
  }
  for (std::size_t d = 0; d < instance.routes_available.size(); ++d) {
    const std::uint64_t limit = instance.routes_available[d];
    if (limit != NO_LIMIT && solution.routes_per_depot[d] > limit) return false;
  }
  return true;
}

double penalised_cost(const Solution& solution, const VrpInstance& instance, const PenaltyWeights& weights) {
  double total = 0.0;
  for (std::size_t i = 0; i < solution.routes.size(); ++i) {
    const RouteCache& c = solution.caches[i];
    total += route_cost(instance, weights, c.travel, c.load, c.service, solution.routes[i].size());
  }
  for (std::size_t d = 0; d < instance.routes_available.size(); ++d) {
    const std::uint64_t used = solution.routes_per_depot[d], limit = instance.routes_available[d];
    if (used > limit) total += weights.depot * static_cast<double>(used - limit);
  }
  return total;
}

}  // namespace larkspur
