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

namespace {

// The routes of one giant tour: its arcs, loads and depot legs read once,
// and the caps widened as the split admits them.
struct TourRoutes {
  const VrpInstance& instance;
  const PenaltyWeights& weights;
  std::size_t n = 0, m = 0;
  double load_cap = INF, duration_cap = INF;
  std::uint64_t stop_cap = NO_LIMIT;
  const double* step = nullptr;     // c(t_{j-1}, t_j)
  const double* load = nullptr;     // demand of t_j
  const double* service = nullptr;  // service of t_j
  const double* out = nullptr;      // c(depot d, t_j) at j * m + d
  const double* back = nullptr;     // c(t_j, depot d) at j * m + d
  const double* nearest = nullptr;  // least c(depot, t_j)

  // Calls visit(end, inner, cost, depot) for every route t_i .. t_{end-1}
  // in order of end, up to the last one the caps admit; `inner` is its
  // travel between stops, and a route over the duration cap before that
  // last one has an infinite cost. Stops early when visit returns false.
  template <class Visit>
  void from(std::size_t i, Visit&& visit) const {
    double inner = 0.0, loaded = 0.0, served = 0.0;
    const double z = nearest[i];
    const double* out_i = out + i * m;
    for (std::size_t j = i; j < n; ++j) {
      if (static_cast<std::uint64_t>(j - i + 1) > stop_cap) return;
      if (j > i) inner += step[j];
      loaded += load[j];
      if (loaded > load_cap) return;
      served += service[j];
      std::size_t best_d = 0;
      double best_ends = 0.0;
      const double* back_j = back + j * m;
      for (std::size_t d = 0; d < m; ++d) {
        const double ends = out_i[d] + back_j[d];
        if (d == 0 || ends < best_ends) {
          best_ends = ends;
          best_d = d;
        }
      }
      const double travel = best_ends + inner;
      const double duration = travel + served;
      double cost = INF;
      if (duration > duration_cap) {
        if (inner + served + z > duration_cap) return;
      } else {
        cost = route_cost(instance, weights, travel, loaded, served, static_cast<std::uint64_t>(j - i + 1));
      }
      if (!visit(j + 1, inner, cost, static_cast<std::uint32_t>(best_d))) return;
    }
  }
};

// Traces the cut back from the level tables.
SplitResult read_cut(Span<std::uint64_t> tour, const SearchWorkspace& ws, std::uint64_t best_level) {
  const std::size_t n = tour.size(), width = n + 1;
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

// The split of a tour into any number of routes, when no route costs less
// than nothing: the same cut, level for level and tie for tie, as relaxing
// every route at every level, with only the partial cuts that can still end
// in a cheapest complete one relaxed.
//
// A first pass from the end of the tour prices finish[i], the least cost of
// routes over t_i .. t_{n-1}, summed from the end. Sums of the same costs in
// the levels' order (from the start) differ from it by rounding only: by at
// most a relative n + 1 units of roundoff either way. A partial cut of
// value v at t_i is kept while v + finish[i] stays within the least
// complete cost known (finish[0] or a complete cut found) widened by far
// more than that rounding. A partial cut that is left out cannot be on a
// cheapest complete cut, nor tie with one of its partial cuts (it would then
// end in a complete cut as cheap, within the widening), so every value,
// predecessor and tie the result is read from is the one of the full
// relaxation. Needs no table of routes: the routes from a cut are priced
// again as it is relaxed, and only from the few cuts kept.
// Returns false (nothing decided) when a route costs less than nothing or
// the costs are too large for the widening; the caller then relaxes every
// level.
bool split_any_fleet(const TourRoutes& routes, SearchWorkspace& ws, std::uint64_t& best_level) {
  const std::size_t n = routes.n;
  std::vector<double>& finish = ws.finish;
  finish.assign(n + 1, INF);
  finish[n] = 0.0;
  bool negative = false;
  for (std::size_t i = n; i-- > 0;) {
    double least = INF;
    // A route's cost is at least its inner travel, which only grows with
    // its end: past `least` no later end can do better.
    routes.from(i, [&](std::size_t end, double inner, double cost, std::uint32_t) {
      if (!(inner < least)) return false;
      if (cost < 0) {
        negative = true;
        return false;
      }
      const double total = cost + finish[end];
      if (total < least) least = total;
      return true;
    });
    if (negative) return false;
    finish[i] = least;
  }
  if (!(finish[0] < 1e300)) return false;
  const double widen = 1.0 + static_cast<double>(n + 8) * 0x1p-49;
  double bound = finish[0] * widen;

  const std::size_t width = n + 1;
  ws.potential_before.assign(width, INF);
  ws.potential_before[0] = 0.0;
  ws.potential_now.resize(width);
  ws.predecessor.assign(width, 0);  // level 0 row, never read
  ws.chosen_depot.assign(width, 0);
  best_level = 0;
  double best_value = INF;
  for (std::uint64_t k = 1; k <= n; ++k) {
    if (best_level != 0 && ws.out_of_time()) break;
    std::fill(ws.potential_now.begin(), ws.potential_now.end(), INF);
    const std::size_t row = ws.predecessor.size();
    ws.predecessor.resize(row + width, 0);
    ws.chosen_depot.resize(row + width, 0);
    std::uint32_t* pred = ws.predecessor.data() + row;
    std::uint32_t* dep = ws.chosen_depot.data() + row;
    double* now = ws.potential_now.data();
    const double* before = ws.potential_before.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double base = before[i];
      if (!(base < INF) || base + finish[i] > bound) continue;
      routes.from(i, [&](std::size_t end, double inner, double cost, std::uint32_t depot) {
        if (base + inner > bound) return false;
        const double value = base + cost;
        if (now[end] > value) {
          now[end] = value;
          pred[end] = static_cast<std::uint32_t>(i);
          dep[end] = depot;
        }
        return true;
      });
    }
    if (std::fabs(now[n]) < INF && (best_level == 0 || now[n] < best_value)) {
      best_level = k;
      best_value = now[n];
      bound = std::min(bound, best_value * widen);
    }
    bool live = false;
    for (std::size_t i = 0; i < n && !live; ++i) live = now[i] < INF && now[i] + finish[i] <= bound;
    if (!live) break;
    std::swap(ws.potential_before, ws.potential_now);
  }
  return true;
}

}  // namespace

std::optional<SplitResult> split_giant_tour(const VrpInstance& instance, Span<std::uint64_t> tour,
                                            const PenaltyWeights& weights, std::uint64_t max_routes,
                                            SearchWorkspace& ws) {
  const std::size_t n = tour.size();
  const std::size_t m = instance.depots.size();
  const std::uint64_t* depots = instance.depots.data();
  TourRoutes routes{instance, weights};
  routes.n = n;
  routes.m = m;
  routes.load_cap = std::isfinite(instance.capacity) ? 1.5 * instance.capacity + 1e-9 : INF;
  routes.duration_cap = std::isfinite(instance.max_length) ? 1.5 * instance.max_length + 1e-9 : INF;
  routes.stop_cap = widened_stop_cap(instance.max_stops);
  ws.tour_step.resize(n);
  ws.tour_load.resize(n);
  ws.tour_service.resize(n);
  ws.leg_out.resize(n * m);
  ws.leg_back.resize(n * m);
  ws.leg_nearest.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t u = tour[j];
    ws.tour_step[j] = j > 0 ? instance.c(tour[j - 1], u) : 0.0;
    ws.tour_load[j] = instance.demand[u];
    ws.tour_service[j] = instance.service[u];
    double z = INF;
    for (std::size_t d = 0; d < m; ++d) {
      const double to = instance.c(depots[d], u);
      ws.leg_out[j * m + d] = to;
      ws.leg_back[j * m + d] = instance.c(u, depots[d]);
      if (d == 0 || to < z) z = to;
    }
    ws.leg_nearest[j] = z;
  }
  routes.step = ws.tour_step.data();
  routes.load = ws.tour_load.data();
  routes.service = ws.tour_service.data();
  routes.out = ws.leg_out.data();
  routes.back = ws.leg_back.data();
  routes.nearest = ws.leg_nearest.data();

  // Route costs are never negative with non-negative weights, so once every
  // partial potential of a level is at least the best complete one, no later
  // level can do strictly better and the level loop may stop.
  const bool monotone = weights.load >= 0 && weights.duration >= 0 && weights.stops >= 0 &&
                        instance.fixed_cost >= 0;
  std::uint64_t best_level = 0;
  if (monotone && n > 0 && max_routes >= n && split_any_fleet(routes, ws, best_level)) {
    if (best_level == 0) return std::nullopt;
    return read_cut(tour, ws, best_level);
  }

  std::uint64_t levels = std::min<std::uint64_t>(n, max_routes);
  if (levels < 1) levels = 1;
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
    routes.from(i, [&](std::size_t, double, double cost, std::uint32_t depot) {
      ws.arc_cost.push_back(cost);
      if (m > 1) ws.arc_depot.push_back(depot);
      return true;
    });
  }
  ws.arc_start[n] = ws.arc_cost.size();

  const std::size_t width = n + 1;
  ws.potential_before.assign(width, INF);
  ws.potential_before[0] = 0.0;
  ws.potential_now.resize(width);
  ws.predecessor.assign(width, 0);  // level 0 row, never read
  ws.chosen_depot.assign(width, 0);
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
  return read_cut(tour, ws, best_level);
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
