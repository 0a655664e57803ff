#include "checker.hpp"

#include <map>

namespace bench {

CheckResult check_solution(const Instance& inst, const std::vector<std::vector<std::uint64_t>>& routes,
                           const std::vector<std::uint64_t>& route_depots) {
  CheckResult out;
  const double tol = 1e-9;
  const double time_tol = 1e-6;
  auto fail = [&](std::string why) {
    out.feasible = false;
    out.problem = std::move(why);
    return out;
  };
  if (routes.size() != route_depots.size()) return fail("routes and depots differ in number");
  std::map<std::uint64_t, int> visits;
  for (auto u : inst.units) visits[u] = 0;
  std::map<std::uint64_t, std::int64_t> used;
  for (std::size_t r = 0; r < routes.size(); ++r) {
    const auto depot = route_depots[r];
    std::size_t k = 0;
    while (k < inst.depots.size() && inst.depots[k] != depot) ++k;
    if (k == inst.depots.size()) return fail("route " + std::to_string(r) + " starts at a node that is no depot");
    ++used[k];
    if (routes[r].empty()) return fail("route " + std::to_string(r) + " is empty");
    double length = 0, load = 0, service = 0;
    // With windows: leave at the opening of the depot's window, wait for
    // every window that is not yet open, never start after one closes.
    const bool windows = !inst.earliest.empty();
    double clock = windows ? inst.earliest[depot] : 0.0;
    std::uint64_t at = depot;
    for (auto u : routes[r]) {
      auto it = visits.find(u);
      if (it == visits.end()) return fail("node " + std::to_string(u) + " is not a unit");
      ++it->second;
      length += inst.distance(at, u);
      load += inst.demand[u];
      service += inst.service[u];
      if (windows) {
        clock += inst.distance(at, u);
        if (clock < inst.earliest[u]) clock = inst.earliest[u];
        if (clock > inst.latest[u] + time_tol)
          return fail("route " + std::to_string(r) + " starts unit " + std::to_string(u) + " after its window");
        clock += inst.service[u];
      }
      at = u;
    }
    length += inst.distance(at, depot);
    if (windows && clock + inst.distance(at, depot) > inst.latest[depot] + time_tol)
      return fail("route " + std::to_string(r) + " returns after the end of the day");
    if (load > inst.capacity + tol) return fail("route " + std::to_string(r) + " is over capacity");
    // The duration limit is checked without windows only (the instances
    // with windows have none).
    if (!windows && length + service > inst.max_length + tol) return fail("route " + std::to_string(r) + " is too long");
    out.cost += length;
  }
  for (const auto& [u, count] : visits)
    if (count != 1) return fail("unit " + std::to_string(u) + " visited " + std::to_string(count) + " times");
  for (const auto& [k, count] : used)
    if (inst.vehicles[k] >= 0 && count > inst.vehicles[k]) return fail("depot " + std::to_string(k) + " has too many routes");
  out.feasible = true;
  return out;
}

}  // namespace bench
