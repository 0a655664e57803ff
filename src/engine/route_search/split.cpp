#include "route_search/split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "route_search/local_search.hpp"

namespace larkspur {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

}  // namespace

std::vector<std::uint64_t> randomized_nearest_tour(const VrpInstance& instance, Span<std::uint64_t> units,
                                                   double alpha, EngineRng& rng) {
  std::vector<std::uint64_t> remaining = units.to_vector();
  std::vector<double> dist(remaining.size());
  std::vector<std::size_t> candidates;
  candidates.reserve(remaining.size());
  std::vector<std::uint64_t> tour;
  tour.reserve(remaining.size());
  std::uint64_t current = instance.first_depot;
  while (!remaining.empty()) {
    const double* row = instance.matrix->row(static_cast<std::size_t>(current));
    double lo = INF, hi = -INF;
    for (std::size_t j = 0; j < remaining.size(); ++j) {
      const double d = row[remaining[j]];
      dist[j] = d;
      if (std::isnan(d)) continue;
      if (d < lo) lo = d;
      if (d > hi) hi = d;
    }
    const double threshold = (hi - lo) * alpha + lo;
    candidates.clear();
    for (std::size_t j = 0; j < remaining.size(); ++j)
      if (dist[j] <= threshold) candidates.push_back(j);
    const std::size_t pick = candidates[static_cast<std::size_t>(rng.below(candidates.size()))];
    const std::uint64_t v = remaining[pick];
    remaining[pick] = remaining.back();
    remaining.pop_back();
    tour.push_back(v);
    current = v;
  }
  return tour;
}

namespace {

// max_stops plus half of it rounded up, saturating.
std::uint64_t widened_stop_cap(std::uint64_t max_stops) {
  if (max_stops == NO_LIMIT) return NO_LIMIT;
  const std::uint64_t half = max_stops / 2 + (max_stops % 2);  // floor((s + 1) / 2) without overflow
  return max_stops > NO_LIMIT - half ? NO_LIMIT : max_stops + half;
}

}  // namespace

std::optional<SplitResult> split_giant_tour(const VrpInstance& instance, Span<std::uint64_t> tour,
                                            const PenaltyWeights& weights, std::uint64_t max_routes,
                                            SearchWorkspace& ws) {
  const std::size_t n = tour.size();
  const double load_cap = std::isfinite(instance.capacity) ? 1.5 * instance.capacity + 1e-9 : INF;
  const double duration_cap = std::isfinite(instance.max_length) ? 1.5 * instance.max_length + 1e-9 : INF;
  const std::uint64_t stop_cap = widened_stop_cap(instance.max_stops);
  std::uint64_t levels = std::min<std::uint64_t>(n, max_routes);
  if (levels < 1) levels = 1;
  const std::size_t m = instance.depots.size();
  const std::uint64_t* depots = instance.depots.data();
  const double* dem = instance.demand.data();
  const double* srv = instance.service.data();

  // Every route t_i .. t_j with its cost and depot, for j from i up to the
  // last that the caps admit; a route over the duration cap before that has
  // an infinite cost, which no potential takes. None of it depends on the
  // number of routes before it, so it is priced once here and reused by
  // every level below. The routes from i are stored in order of j, so that
  // the place of an entry gives its end, and one depot needs no depots.
  ws.arc_start.assign(n + 1, 0);
  ws.arc_cost.clear();
  ws.arc_depot.clear();
  for (std::size_t i = 0; i < n; ++i) {
    ws.arc_start[i] = ws.arc_cost.size();
    const std::uint64_t first = tour[i];
    double z = INF;
    for (std::size_t d = 0; d < m; ++d) {
      const double to = instance.c(depots[d], first);
      if (d == 0 || to < z) z = to;
    }
    double inner = 0.0, load = 0.0, service = 0.0;
    std::size_t kept = ws.arc_cost.size();  // entries up to the last admitted route
    for (std::size_t j = i; j < n; ++j) {
      if (static_cast<std::uint64_t>(j - i + 1) > stop_cap) break;
      if (j > i) inner += instance.c(tour[j - 1], tour[j]);
      load += dem[tour[j]];
      if (load > load_cap) break;
      service += srv[tour[j]];
      std::size_t best_d = 0;
      double best_ends = 0.0;
      for (std::size_t d = 0; d < m; ++d) {
        const double ends = instance.c(depots[d], first) + instance.c(tour[j], depots[d]);
        if (d == 0 || ends < best_ends) {
          best_ends = ends;
          best_d = d;
        }
      }
      const double travel = best_ends + inner;
      const double duration = travel + service;
      if (duration > duration_cap) {
        if (inner + service + z > duration_cap) break;
        ws.arc_cost.push_back(INF);
        if (m > 1) ws.arc_depot.push_back(0);
        continue;
      }
      const double cost = route_cost(instance, weights, travel, load, service, static_cast<std::uint64_t>(j - i + 1));
      ws.arc_cost.push_back(cost);
      if (m > 1) ws.arc_depot.push_back(static_cast<std::uint32_t>(best_d));
      kept = ws.arc_cost.size();
    }
    ws.arc_cost.resize(kept);
    if (m > 1) ws.arc_depot.resize(kept);
  }
  ws.arc_start[n] = ws.arc_cost.size();

  // Route costs are never negative with non-negative weights, so once every
  // partial potential of a level is at least the best complete one, no later
  // level can do strictly better and the level loop may stop.
  const bool monotone = weights.load >= 0 && weights.duration >= 0 && weights.stops >= 0 &&
                        instance.fixed_cost >= 0;
  const std::size_t width = n + 1;
  ws.potential_before.assign(width, INF);
  ws.potential_before[0] = 0.0;
  ws.potential_now.resize(width);
  ws.predecessor.assign(width, 0);  // level 0 row, never read
  ws.chosen_depot.assign(width, 0);
  std::uint64_t best_level = 0;
  double best_value = INF;
  for (std::uint64_t k = 1; k <= levels; ++k) {
    if (best_level != 0 && ws.out_of_time()) break;
    std::fill(ws.potential_now.begin(), ws.potential_now.end(), INF);
    const std::size_t row = ws.predecessor.size();
    ws.predecessor.resize(row + width, 0);
    ws.chosen_depot.resize(row + width, 0);
    std::uint32_t* pred = ws.predecessor.data() + row;
    std::uint32_t* dep = ws.chosen_depot.data() + row;
    double* now = ws.potential_now.data();
    const double* before = ws.potential_before.data();
    // With costs that never fall along a path, a partial cut that already
    // costs the best complete one leads to nothing strictly better: it is
    // left out, and so is every route that takes a partial cut there. What
    // is left out would only hold values at or above the best, which neither
    // the best nor the stopping test below can take.
    const bool prune = monotone && best_level != 0;
    const double ceiling = prune ? best_value : INF;
    for (std::size_t i = 0; i < n; ++i) {
      const double base = before[i];
      if (!(std::fabs(base) < INF)) continue;
      if (prune && base >= ceiling) continue;
      const std::size_t from = ws.arc_start[i];
      for (std::size_t a = from; a < ws.arc_start[i + 1]; ++a) {
        const double cost = base + ws.arc_cost[a];
        const std::size_t e = i + 1 + (a - from);
        if (prune && cost >= ceiling) continue;
        if (now[e] > cost) {
          now[e] = cost;
          pred[e] = static_cast<std::uint32_t>(i);
          dep[e] = m > 1 ? ws.arc_depot[a] : 0;
        }
      }
    }
    if (std::fabs(now[n]) < INF && (best_level == 0 || now[n] < best_value)) {
      best_level = k;
      best_value = now[n];
    }
    double least = INF;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::fabs(now[i]) < INF) {
        any = true;
        if (now[i] < least) least = now[i];
      }
    }
    if (!any) break;
    if (monotone && best_level != 0 && least >= best_value) break;
    std::swap(ws.potential_before, ws.potential_now);
  }
  if (best_level == 0) return std::nullopt;

  SplitResult out;
  std::size_t position = n;
  std::uint64_t level = best_level;
  while (position > 0) {
    const std::size_t at = static_cast<std::size_t>(level) * width + position;
    const std::size_t i = ws.predecessor[at];
    out.routes.emplace_back(tour.begin() + i, tour.begin() + position);
    out.route_depot.push_back(ws.chosen_depot[at]);
    --level;
    position = i;
  }
  std::reverse(out.routes.begin(), out.routes.end());
  std::reverse(out.route_depot.begin(), out.route_depot.end());
  return out;
}

std::optional<SplitResult> split_giant_tour(const VrpInstance& instance, Span<std::uint64_t> tour,
                                            const PenaltyWeights& weights, std::uint64_t max_routes) {
  SearchWorkspace ws;
  return split_giant_tour(instance, tour, weights, max_routes, ws);
}

std::optional<Solution> build_individual(const VrpInstance& instance, std::vector<std::uint64_t> tour,
                                         const PenaltyWeights& weights, EngineRng& rng, SearchWorkspace& ws) {
  std::uint64_t fleet = 0;
  for (std::uint64_t r : instance.routes_available) fleet = (r > NO_LIMIT - fleet) ? NO_LIMIT : fleet + r;
  const std::uint64_t n = tour.size();
  std::optional<SplitResult> split;
  if (fleet < n) {
    split = split_giant_tour(instance, tour, weights, fleet, ws);
    if (!split) split = split_giant_tour(instance, tour, weights, n, ws);
  } else {
    split = split_giant_tour(instance, tour, weights, n, ws);
  }
  if (!split) return std::nullopt;
  Solution s = Solution::assemble(instance, std::move(split->routes), std::move(split->route_depot));
  improve_solution(instance, s, weights, rng, ws);
  return s;
}

std::optional<Solution> build_individual(const VrpInstance& instance, std::vector<std::uint64_t> tour,
                                         const PenaltyWeights& weights, EngineRng& rng) {
  SearchWorkspace ws;
  return build_individual(instance, std::move(tour), weights, rng, ws);
}
}  // namespace larkspur
