/*
 * Solves multi-depot vehicle routing by evolving giant tours: each tour is cut into routes by a
 * layered shortest-path split, improved by a local search, and stored in a feasible or an
 * infeasible subpopulation. A Solution keeps one RouteCache per route with prefix and suffix sums,
 * and any change to a route or to its depot must be followed by a cache refresh before its costs
 * are read again. A SearchWorkspace carries buffers, per-route versions and per-unit clean marks
 * across local-search calls, so one workspace can serve many calls. The driver picks parents by a
 * fitness that mixes cost rank with tour diversity, crosses their tours, rebuilds and stores the
 * child, trims a subpopulation that reaches 30 down to 10, and every 100 iterations adapts the
 * penalty weights to the share of children that kept each limit.
 */
#include "vrp.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "format.hpp"

namespace larkspur {

namespace {

// Marks "nothing found yet" in minimum searches, and stands in for a limit when the instance sets
// none.
constexpr double INF = std::numeric_limits<double>::infinity();

// A move inside one route is applied only when its computed gain exceeds
// what rounding can put into the sums that price it: `magnitude` is the sum
// of the absolute values of those sums' terms, and four units of roundoff
// per unit of magnitude bound the rounding of every grouping used here. At
// large cost scales (metres, seconds) the absolute tolerance alone lets a
// move that changes nothing, such as reversing a whole route of a symmetric
// matrix, pass for a gain forever. With this test every applied move lowers
// the route's exact travel, so no sequence of moves can return to a route.
constexpr double ROUNDING_SHARE = 2.0 * std::numeric_limits<double>::epsilon();

// Strict comparison: a gain equal to the bound is rejected. Example: terms whose absolute values
// sum to 1e6 need a gain above about 4.4e-10.
bool beyond_rounding(double gain, double magnitude) { return gain > ROUNDING_SHARE * magnitude; }

}  // namespace

// ---- route representation and evaluation ----

VrpInstance VrpInstance::build(const TravelMatrix& matrix, Span<std::uint64_t> depots,
                               Span<std::uint64_t> routes_available, double fixed_cost,
                               Span<std::uint64_t> units, Span<double> service, Span<double> demand,
                               const RouteLimits& limits, bool symmetric) {
  // Everything below reads depots[0], and the nearest-tour builder and the tour distances all
  // start from that depot.
  LARKSPUR_CHECK(!depots.empty(), "a search instance needs at least one depot");
  VrpInstance inst;
  inst.depots = depots.to_vector();
  inst.routes_available = routes_available.to_vector();
  inst.service = service.to_vector();
  inst.demand = demand.to_vector();
  // Only a pointer to the matrix is kept, so the matrix must outlive the instance and every search
  // that uses it.
  inst.matrix = &matrix;
  inst.first_depot = inst.depots[0];
  inst.fixed_cost = fixed_cost;
  inst.max_length = limits.max_length;
  inst.max_stops = limits.max_stops;
  inst.capacity = limits.capacity;
  inst.symmetric = symmetric;

  // Neighbour lists are indexed by node id across the whole matrix; only entries for the ids in
  // `units` are filled, and all other entries stay empty.
  const std::size_t n = static_cast<std::size_t>(matrix.n());
  inst.neighbours.assign(n, {});
  // Each unit keeps at most its 20 nearest other units. The local search tries inter-route moves
  // only with these, so this cap bounds the work spent per unit.
  constexpr std::size_t LIST = 20;
  // (key, place in `units`): sorting by both is the stable sort by key, so a
  // partial sort of the first 20 gives the same lists as a full stable sort.
  std::vector<std::pair<double, std::size_t>> candidates;
  candidates.reserve(units.size());
  // Orders candidates by key with NaN last, then by position in `units`, which makes the order
  // total and the partial sort deterministic.
  auto before = [](const std::pair<double, std::size_t>& a, const std::pair<double, std::size_t>& b) {
    // NaN keys (impossible in a validated matrix) sort last.
    const bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an != bn) return bn;
    if (!an && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  };
  // For each unit, every other unit is scored by its cheaper direction of travel, so the lists
  // stay meaningful for asymmetric matrices.
  for (std::size_t vi = 0; vi < units.size(); ++vi) {
    const std::uint64_t v = units[vi];
    candidates.clear();
    for (std::size_t ui = 0; ui < units.size(); ++ui) {
      const std::uint64_t u = units[ui];
      if (u == v) continue;
      // Example: out 5 and back 3 give key 3; out NaN and back 7 give key 7. When both directions
      // are NaN the key is NaN and the comparator places it last.
      const double out = inst.c(v, u), back = inst.c(u, v);
      double key;
      if (std::isnan(out)) {
        key = back;
      } else if (std::isnan(back)) {
        key = out;
      } else {
        key = back < out ? back : out;
      }
      candidates.emplace_back(key, ui);
    }
    // With fewer than 20 other units every one of them is kept; a single unit gets an empty list.
    const std::size_t keep = std::min(LIST, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                      before);
    auto& list = inst.neighbours[static_cast<std::size_t>(v)];
    list.reserve(keep);
    // The stored ids run from nearest to farthest, and equal keys keep the order of `units`.
    for (std::size_t k = 0; k < keep; ++k) list.push_back(units[candidates[k].second]);
  }
  return inst;
}

// Rebuilds the cache of one route against the given depot. prefix_travel[i] is the travel from the
// depot to stop i, suffix_travel[i] is the travel from stop i to the end and back to the depot.
// Example for route [x, y]: prefix = [c(d,x), c(d,x)+c(x,y)], suffix = [c(x,y)+c(y,d), c(y,d)],
// travel = c(d,x)+c(x,y)+c(y,d).
void RouteCache::evaluate_into(const VrpInstance& instance, const Route& route, std::uint64_t depot_node) {
  const std::size_t k = route.size();
  // The arrays are resized even for an empty route, so their lengths always equal the route's stop
  // count and the tail-exchange pricing can index them by stop position.
  prefix_travel.resize(k);
  suffix_travel.resize(k);
  prefix_load.resize(k);
  prefix_service.resize(k);
  // An empty route is priced as zero: it has no depot arcs at all.
  if (k == 0) {
    travel = load = service = 0.0;
    return;
  }
  // Demand and service are indexed directly by node id, so they must cover every id that occurs in
  // a route.
  const double* dem = instance.demand.data();
  const double* srv = instance.service.data();
  prefix_travel[0] = instance.c(depot_node, route[0]);
  prefix_load[0] = dem[route[0]];
  prefix_service[0] = srv[route[0]];
  for (std::size_t i = 1; i < k; ++i) {
    prefix_travel[i] = prefix_travel[i - 1] + instance.c(route[i - 1], route[i]);
    prefix_load[i] = prefix_load[i - 1] + dem[route[i]];
    prefix_service[i] = prefix_service[i - 1] + srv[route[i]];
  }
  suffix_travel[k - 1] = instance.c(route[k - 1], depot_node);
  // Counts i down from k-2 to 0; the post-decrement test ends the loop before an unsigned wrap,
  // and for a single stop the body never runs.
  for (std::size_t i = k - 1; i-- > 0;) suffix_travel[i] = suffix_travel[i + 1] + instance.c(route[i], route[i + 1]);
  // The route's total travel includes the arc back to the depot, which prefix_travel leaves out.
  travel = prefix_travel[k - 1] + instance.c(route[k - 1], depot_node);
  load = prefix_load[k - 1];
  service = prefix_service[k - 1];
}

// Convenience form that returns a freshly filled cache.
RouteCache RouteCache::evaluate(const VrpInstance& instance, const Route& route, std::uint64_t depot_node) {
  RouteCache cache;
  cache.evaluate_into(instance, route, depot_node);
  return cache;
}

// Builds a solution from routes and their depot indices, evaluates every route and counts routes
// per depot.
Solution Solution::assemble(const VrpInstance& instance, std::vector<Route> routes,
                            std::vector<std::size_t> route_depot) {
  Solution s;
  // When the two vectors differ in length, the extra entries of the longer one are dropped, so the
  // routes and their depots stay paired.
  const std::size_t m = std::min(routes.size(), route_depot.size());
  routes.resize(m);
  route_depot.resize(m);
  s.routes = std::move(routes);
  s.route_depot = std::move(route_depot);
  s.caches.resize(m);
  s.routes_per_depot.assign(instance.depots.size(), 0);
  for (std::size_t i = 0; i < m; ++i) {
    // The index is checked before it is used to look up the depot node for the cache.
    LARKSPUR_CHECK(s.route_depot[i] < instance.depots.size(), "route depot index out of range");
    s.caches[i].evaluate_into(instance, s.routes[i], instance.depots[s.route_depot[i]]);
  }
  // Empty routes are counted too; remove_empty_routes takes them back out of the counts.
  for (std::size_t d : s.route_depot) ++s.routes_per_depot[d];
  return s;
}

// Must run after any edit of route i or of its depot index; feasibility and costs read only the
// cache.
void refresh_route(Solution& solution, const VrpInstance& instance, std::size_t i) {
  solution.caches[i].evaluate_into(instance, solution.routes[i], instance.depots[solution.route_depot[i]]);
}

// Stable compaction: non-empty routes keep their relative order, and each dropped route lowers its
// depot's count by one.
void remove_empty_routes(Solution& solution) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < solution.routes.size(); ++i) {
    if (solution.routes[i].empty()) {
      --solution.routes_per_depot[solution.route_depot[i]];
      continue;
    }
    // Swapping instead of copying moves the vector buffers without allocating; the moved-out empty
    // routes land in the tail that the final resize discards.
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

// Reads the caches, so every route must have been refreshed since its last change. A route fails
// on its stop count, on duration (travel plus service) or on load, each with 1e-9 slack; a depot
// fails when it has more routes than its limit.
bool is_feasible(const Solution& solution, const VrpInstance& instance) {
  for (std::size_t i = 0; i < solution.routes.size(); ++i) {
    const RouteCache& c = solution.caches[i];
    if (instance.max_stops != NO_LIMIT && solution.routes[i].size() > instance.max_stops) return false;
    // Written as a negated >= so that a NaN duration counts as infeasible; an infinite max_length
    // passes every finite duration.
    if (!(instance.max_length + 1e-9 >= c.travel + c.service)) return false;
    if (!(instance.capacity + 1e-9 >= c.load)) return false;
  }
  for (std::size_t d = 0; d < instance.routes_available.size(); ++d) {
    const std::uint64_t limit = instance.routes_available[d];
    if (limit != NO_LIMIT && solution.routes_per_depot[d] > limit) return false;
  }
  return true;
}

// Sums each route's weighted cost and adds the depot weight for every route beyond a depot's
// limit. Example: limit 3, 5 routes in use, depot weight 10 adds 20.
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


// ---- initial routes ----

std::vector<std::uint64_t> randomized_nearest_tour(const VrpInstance& instance, Span<std::uint64_t> units,
                                                   double alpha, EngineRng& rng) {
  // Builds a giant tour of all units by repeatedly stepping from the current node to a random unit
  // close to it, starting at first_depot. alpha sets how close: 0 keeps only the nearest units, 1
  // keeps every unit with a known cost.
  std::vector<std::uint64_t> remaining = units.to_vector();
  std::vector<double> dist(remaining.size());
  std::vector<std::size_t> candidates;
  candidates.reserve(remaining.size());
  std::vector<std::uint64_t> tour;
  tour.reserve(remaining.size());
  std::uint64_t current = instance.first_depot;
  while (!remaining.empty()) {
    // Only costs leaving the current node are read: the tour is scored in the direction it will be
    // driven.
    const double* row = instance.matrix->row(static_cast<std::size_t>(current));
    double lo = INF, hi = -INF;
    for (std::size_t j = 0; j < remaining.size(); ++j) {
      const double d = row[remaining[j]];
      dist[j] = d;
      // NaN costs take no part in the range, and since NaN <= threshold is false they are never
      // candidates.
      if (std::isnan(d)) continue;
      if (d < lo) lo = d;
      if (d > hi) hi = d;
    }
    // Example: costs 4, 6 and 10 with alpha 0.5 give threshold 7, so the candidates are the units
    // at 4 and 6.
    const double threshold = (hi - lo) * alpha + lo;
    candidates.clear();
    for (std::size_t j = 0; j < remaining.size(); ++j)
      if (dist[j] <= threshold) candidates.push_back(j);
    const std::size_t pick = candidates[static_cast<std::size_t>(rng.below(candidates.size()))];
    const std::uint64_t v = remaining[pick];
    // The picked unit is removed by moving the last one into its place, which keeps each step
    // linear in the remaining units.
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
  // Widens the stop limit by half so the split may build routes a little over the limit and let
  // the penalty price them. Example: 5 becomes 8 and 4 becomes 6.
  if (max_stops == NO_LIMIT) return NO_LIMIT;
  const std::uint64_t half = max_stops / 2 + (max_stops % 2);  // floor((s + 1) / 2) without overflow
  // Saturates instead of wrapping when the sum would pass NO_LIMIT.
  return max_stops > NO_LIMIT - half ? NO_LIMIT : max_stops + half;
}

}  // namespace

// Cuts the tour into consecutive routes of minimum total weighted cost using at most max_routes
// routes. It first lists every acceptable route (an arc from start position i to end position
// j+1), then runs one relaxation per route count over those arcs, and finally walks the
// predecessor rows back from the best count.
std::optional<SplitResult> split_giant_tour(const VrpInstance& instance, Span<std::uint64_t> tour,
                                            const PenaltyWeights& weights, std::uint64_t max_routes,
                                            SearchWorkspace& ws) {
  const std::size_t n = tour.size();
  // Load and duration may exceed their limits by up to half during the split; the excess is priced
  // by the weights. With no limit the cap is infinite.
  const double load_cap = std::isfinite(instance.capacity) ? 1.5 * instance.capacity + 1e-9 : INF;
  const double duration_cap = std::isfinite(instance.max_length) ? 1.5 * instance.max_length + 1e-9 : INF;
  const std::uint64_t stop_cap = widened_stop_cap(instance.max_stops);
  // The number of levels is the largest route count tried; an empty tour still gets one level.
  std::uint64_t levels = std::min<std::uint64_t>(n, max_routes);
  if (levels < 1) levels = 1;
  const std::size_t m = instance.depots.size();
  const std::uint64_t* depots = instance.depots.data();
  const double* dem = instance.demand.data();
  const double* srv = instance.service.data();

  // Every acceptable route t_i .. t_j with its cost and depot. None of it
  // depends on the number of routes before it, so it is priced once here
  // and reused by every level below.
  ws.arc_start.assign(n + 1, 0);
  ws.arc_end.clear();
  ws.arc_cost.clear();
  ws.arc_depot.clear();
  for (std::size_t i = 0; i < n; ++i) {
    ws.arc_start[i] = ws.arc_end.size();
    const std::uint64_t first = tour[i];
    double z = INF;
    // z is the cheapest way from any depot to the route's first stop, a lower bound on the start
    // of every route that begins at i.
    for (std::size_t d = 0; d < m; ++d) {
      const double to = instance.c(depots[d], first);
      if (d == 0 || to < z) z = to;
    }
    double inner = 0.0, load = 0.0, service = 0.0;
    for (std::size_t j = i; j < n; ++j) {
      // Longer routes from this start only add stops, so nothing past this point can fit.
      if (static_cast<std::uint64_t>(j - i + 1) > stop_cap) break;
      if (j > i) inner += instance.c(tour[j - 1], tour[j]);
      load += dem[tour[j]];
      // Stops extending once the load passes its cap; this assumes later stops never lower the
      // load.
      if (load > load_cap) break;
      service += srv[tour[j]];
      std::size_t best_d = 0;
      double best_ends = 0.0;
      // Each route picks the depot with the cheapest pair of end arcs; on equal sums the lower
      // depot index wins.
      for (std::size_t d = 0; d < m; ++d) {
        const double ends = instance.c(depots[d], first) + instance.c(tour[j], depots[d]);
        if (d == 0 || ends < best_ends) {
          best_ends = ends;
          best_d = d;
        }
      }
      const double travel = best_ends + inner;
      const double duration = travel + service;
      // A route too long here may still fit further on only if a closer depot could serve it;
      // inner + service + z is a lower bound on every longer route's duration, so once that bound
      // passes the cap the scan of this start ends.
      if (duration > duration_cap) {
        if (inner + service + z > duration_cap) break;
        continue;
      }
      // The route's weighted cost is fixed here once and reused by every level.
      const double cost = route_cost(instance, weights, travel, load, service, static_cast<std::uint64_t>(j - i + 1));
      // Ends are stored exclusive, so potential index e means the first e units are covered.
      ws.arc_end.push_back(static_cast<std::uint32_t>(j + 1));
      ws.arc_cost.push_back(cost);
      ws.arc_depot.push_back(static_cast<std::uint32_t>(best_d));
    }
  }
  // Closing sentinel so the arcs of the last start can be read as [arc_start[i], arc_start[i+1]).
  ws.arc_start[n] = ws.arc_end.size();

  // Route costs are never negative with non-negative weights, so once every
  // partial potential of a level is at least the best complete one, no later
  // level can do strictly better and the level loop may stop.
  const bool monotone = weights.load >= 0 && weights.duration >= 0 && weights.stops >= 0 &&
                        instance.fixed_cost >= 0;
  // One potential per covered prefix length, from 0 to n.
  const std::size_t width = n + 1;
  ws.potential_before.assign(width, INF);
  ws.potential_before[0] = 0.0;
  ws.potential_now.resize(width);
  // Row k of predecessor and chosen_depot sits at offset k * width; row 0 only fills space so that
  // level k is found by plain multiplication.
  ws.predecessor.assign(width, 0);  // level 0 row, never read
  ws.chosen_depot.assign(width, 0);
  std::uint64_t best_level = 0;
  double best_value = INF;
  // Level k holds the cheapest cost of covering each prefix with exactly k routes, built from
  // level k-1 by adding one route.
  for (std::uint64_t k = 1; k <= levels; ++k) {
    std::fill(ws.potential_now.begin(), ws.potential_now.end(), INF);
    // Each level appends its own row so backtracking can read any level.
    const std::size_t row = ws.predecessor.size();
    ws.predecessor.resize(row + width, 0);
    ws.chosen_depot.resize(row + width, 0);
    std::uint32_t* pred = ws.predecessor.data() + row;
    std::uint32_t* dep = ws.chosen_depot.data() + row;
    double* now = ws.potential_now.data();
    const double* before = ws.potential_before.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double base = before[i];
      // Skips prefixes unreachable with k-1 routes; the fabs test also filters NaN.
      if (!(std::fabs(base) < INF)) continue;
      for (std::size_t a = ws.arc_start[i]; a < ws.arc_start[i + 1]; ++a) {
        const double cost = base + ws.arc_cost[a];
        const std::uint32_t e = ws.arc_end[a];
        // Strict comparison: among equal costs the earliest start and the first listed arc win.
        if (now[e] > cost) {
          now[e] = cost;
          pred[e] = static_cast<std::uint32_t>(i);
          dep[e] = ws.arc_depot[a];
        }
      }
    }
    // A strictly lower full cover wins, so among equal totals the smaller route count is kept.
    if (std::fabs(now[n]) < INF && (best_level == 0 || now[n] < best_value)) {
      best_level = k;
      best_value = now[n];
    }
    // The cheapest partial cover decides whether later levels can still beat the best full cover.
    double least = INF;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::fabs(now[i]) < INF) {
        any = true;
        if (now[i] < least) least = now[i];
      }
    }
    // No partial cover is reachable, so no further level can reach the end either.
    if (!any) break;
    if (monotone && best_level != 0 && least >= best_value) break;
    // The finished level becomes the base of the next one.
    std::swap(ws.potential_before, ws.potential_now);
  }
  // No route count up to the cap covers the tour, for example when one unit alone exceeds the
  // widened load cap.
  if (best_level == 0) return std::nullopt;

  SplitResult out;
  std::size_t position = n;
  std::uint64_t level = best_level;
  // Walks back one route per level: the predecessor of the end position at level k is where route
  // k starts.
  while (position > 0) {
    const std::size_t at = static_cast<std::size_t>(level) * width + position;
    const std::size_t i = ws.predecessor[at];
    out.routes.emplace_back(tour.begin() + i, tour.begin() + position);
    out.route_depot.push_back(ws.chosen_depot[at]);
    --level;
    position = i;
  }
  // Routes were collected from the end of the tour, so both lists are reversed into tour order.
  std::reverse(out.routes.begin(), out.routes.end());
  std::reverse(out.route_depot.begin(), out.route_depot.end());
  return out;
}

// Convenience form with a fresh workspace.
std::optional<SplitResult> split_giant_tour(const VrpInstance& instance, Span<std::uint64_t> tour,
                                            const PenaltyWeights& weights, std::uint64_t max_routes) {
  SearchWorkspace ws;
  return split_giant_tour(instance, tour, weights, max_routes, ws);
}

// Splits the tour, assembles the routes into a solution and improves it by local search. It first
// tries to fit within the summed fleet; only when that fails does it allow one route per unit,
// leaving the excess to the depot penalty. Example: routes_available [2, 3] gives fleet 5, so 8
// units are first split into at most 5 routes.
std::optional<Solution> build_individual(const VrpInstance& instance, std::vector<std::uint64_t> tour,
                                         const PenaltyWeights& weights, EngineRng& rng, SearchWorkspace& ws) {
  std::uint64_t fleet = 0;
  // Saturating sum: once an addition would pass NO_LIMIT the fleet stays at NO_LIMIT.
  for (std::uint64_t r : instance.routes_available) fleet = (r > NO_LIMIT - fleet) ? NO_LIMIT : fleet + r;
  const std::uint64_t n = tour.size();
  std::optional<SplitResult> split;
  if (fleet < n) {
    split = split_giant_tour(instance, tour, weights, fleet, ws);
    if (!split) split = split_giant_tour(instance, tour, weights, n, ws);
  } else {
    split = split_giant_tour(instance, tour, weights, n, ws);
  }
  // No split at any route count: the tour yields no individual.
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


// ---- route improvement ----

InsertionPoint cheapest_position(const VrpInstance& instance, const Route& route, std::uint64_t x,
                                 std::uint64_t depot_node) {
  // Returns the first place with the least added travel for x; place p means before route[p], and
  // p equal to the length means just before the return to the depot. An empty route has only place
  // 0.
  InsertionPoint best;
  const std::size_t len = route.size();
  for (std::size_t p = 0; p <= len; ++p) {
    const std::uint64_t prev = p == 0 ? depot_node : route[p - 1];
    const std::uint64_t next = p == len ? depot_node : route[p];
    const double added = instance.c(prev, x) + instance.c(x, next) - instance.c(prev, next);
    if (p == 0 || added < best.added) {
      best.position = p;
      best.added = added;
    }
  }
  return best;
}

namespace {

// The local search of one call: the solution, the instance, the weights and
// the reusable buffers.
class LocalSearch {
 public:
  // Holds references only; the solution is edited in place and the workspace carries state between
  // calls.
  LocalSearch(const VrpInstance& instance, Solution& solution, const PenaltyWeights& weights, SearchWorkspace& ws)
      : in_(instance), s_(solution), w_(weights), ws_(ws) {}

  // Repeats passes until one changes nothing: optimise each unsettled route alone, drop empty
  // routes, try moving routes to other depots, rebuild the position map and route summaries, then
  // scan the units in random order and apply the first improving move between routes. At most
  // 20000 improving passes run after the first.
  void run(EngineRng& rng) {
    const std::size_t n = in_.node_count();
    // Position maps are indexed by node id and only ever grow.
    if (ws_.route_of.size() < n) {
      ws_.route_of.resize(n);
      ws_.position_of.resize(n);
    }
    ws_.settled.assign(s_.routes.size(), 0);
    ws_.version.resize(s_.routes.size());
    // Every route gets a version above call_start_, so marks left by earlier calls in clean_since
    // and in the insertion cache are older than every route of this call.
    call_start_ = ++ws_.last_version;
    for (std::uint64_t& v : ws_.version) v = ++ws_.last_version;
    // Setting this to the newest version makes every unit's first scan in this call a full one.
    counts_changed_ = ws_.last_version;
    std::size_t stops = 0;
    for (const Route& route : s_.routes) stops += route.size();
    ws_.slot_of.assign(s_.routes.size(), 0);
    // One cached insertion slot per twelve stops, at least one. Example: 120 stops give 10 slots
    // shared by the long routes.
    ws_.slot_owner.assign(std::max<std::size_t>(1, stops / 12), 0);
    ws_.next_slot = 0;
    // New entries start at 0, older than any version, so those units are never treated as clean.
    if (ws_.clean_since.size() < n) ws_.clean_since.resize(n, 0);
    std::uint64_t passes = 0;
    for (;;) {
      bool improved = false;
      // Each route alone. A route that came out of this unchanged and has
      // not changed since would come out unchanged again: skip it.
      for (std::size_t r = 0; r < s_.routes.size(); ++r) {
        if (ws_.settled[r]) continue;
        bool changed = false;
        const std::size_t len = s_.routes[r].size();
        // 2-opt needs three stops to reverse a useful segment; segment moves need two.
        if (len >= 3) changed |= two_opt(r);
        if (len >= 2) changed |= segment_moves(r);
        if (changed) {
          touched(r);
          improved = true;
        } else {
          ws_.settled[r] = 1;
        }
      }
      drop_empty_routes();
      if (in_.depots.size() > 1) {
        // Routes are non-empty here, which reassign_depot needs for front() and back().
        for (std::size_t r = 0; r < s_.routes.size(); ++r) improved |= reassign_depot(r);
      }
      // Position map, route costs and the shuffled scan order.
      ws_.order.clear();
      // The summaries are a snapshot for this scan; the scan stops at the first applied move, so
      // they are never read after a change.
      ws_.summary.resize(s_.routes.size());
      for (std::size_t r = 0; r < s_.routes.size(); ++r) {
        const Route& route = s_.routes[r];
        for (std::size_t p = 0; p < route.size(); ++p) {
          ws_.route_of[route[p]] = static_cast<std::uint32_t>(r);
          ws_.position_of[route[p]] = static_cast<std::uint32_t>(p);
          ws_.order.push_back(route[p]);
        }
        SearchWorkspace::RouteSummary& sum = ws_.summary[r];
        const RouteCache& k = s_.caches[r];
        sum.cost = cost_of(r);
        sum.travel = k.travel;
        sum.load = k.load;
        sum.service = k.service;
        // route[0] is safe because drop_empty_routes ran just before and depot moves never empty a
        // route.
        sum.first = route[0];
        sum.depot = depot_node(r);
        sum.depot_first = c(sum.depot, sum.first);
        sum.stops = route.size();
      }
      rng.shuffle(ws_.order);
      for (std::uint64_t u : ws_.order) {
        // Positions and summaries change with the move, so the scan ends and the next pass
        // rebuilds them.
        if (move_between_routes(u)) {
          improved = true;
          break;
        }
      }
      drop_empty_routes();
      // Caps the number of improving passes so that a cycle of moves cannot run forever.
      if (improved && passes < 20000) {
        ++passes;
      } else {
        return;
      }
    }
  }

 private:
  double c(std::uint64_t i, std::uint64_t j) const { return in_.c(i, j); }

  // Route r changed: fresh cache, new version, no longer settled.
  void touched(std::size_t r) {
    refresh_route(s_, in_, r);
    // A fresh version invalidates cached insertions for this route and makes the route newer than
    // every unit's clean mark.
    ws_.version[r] = ++ws_.last_version;
    ws_.settled[r] = 0;
  }

  // remove_empty_routes, carrying the per-route side data along.
  void drop_empty_routes() {
    // Compacts settled, version and slot_of in the same order remove_empty_routes will compact the
    // routes, and frees the slots of the routes that vanish.
    std::size_t kept = 0;
    const std::size_t m = s_.routes.size();
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t slot = ws_.slot_of[i];
      if (s_.routes[i].empty()) {
        // An owner of 0 marks a free slot; owners are stored as route index + 1.
        if (slot != 0) ws_.slot_owner[slot - 1] = 0;
        continue;
      }
      ws_.settled[kept] = ws_.settled[i];
      ws_.version[kept] = ws_.version[i];
      ws_.slot_of[kept] = slot;
      // The slot now belongs to the route's new index.
      if (slot != 0) ws_.slot_owner[slot - 1] = static_cast<std::uint32_t>(kept + 1);
      ++kept;
    }
    // Nothing was empty, so the solution and depot counts stay as they are.
    if (kept == m) return;
    // Counted before the removal, while the empty routes' depot indices can still be read.
    for (std::size_t i = 0; i < m; ++i)
      if (s_.routes[i].empty()) counted(s_.route_depot[i]);
    remove_empty_routes(s_);
    ws_.settled.resize(kept);
    ws_.version.resize(kept);
    ws_.slot_of.resize(kept);
    // Versions travel with their routes: a version names one state of one
    // route wherever it stands, so nothing cached by version goes stale.
  }

  // The route count of depot d changed. Only limited depots price it.
  void counted(std::size_t d) {
    // Unlimited depots never pay an excess, so a change in their count cannot alter any move's
    // price.
    if (in_.routes_available[d] != NO_LIMIT) counts_changed_ = ++ws_.last_version;
  }

  // The first cheapest place for x in route r with its stop at `skip` taken
  // out, from the route's three cheapest places for x (at most two of them
  // disappear with the stop) and the new place that bridges the gap. Same
  // values and the same first-place rule as a scan of the shortened route.
  InsertionPoint cheapest_without(std::size_t r, std::size_t skip, std::uint64_t x) {
    // Short routes are scanned directly; long routes read a cache of the three cheapest places for
    // x, kept per slot and node and keyed by the route's version.
    const Route& route = s_.routes[r];
    const std::size_t len = route.size();
    const std::uint64_t d = depot_node(r);
    if (len <= 12) {
      // Short routes: scanning the shortened route costs less than a trip
      // to the cache in memory.
      InsertionPoint best;
      std::uint64_t prev = d;
      for (std::size_t p = 0; p < len; ++p) {
        // Walks the places of the route with the stop at `skip` taken out. Example: route [a, b,
        // c] with skip 1 gives the places before a, before c and before the depot.
        const std::uint64_t next = p + 1 == len ? d : route[p < skip ? p : p + 1];
        const double added = c(prev, x) + c(x, next) - c(prev, next);
        if (p == 0 || added < best.added) {
          best.position = p;
          best.added = added;
        }
        prev = next;
      }
      return best;
    }
    std::uint32_t slot = ws_.slot_of[r];
    // Slot 0 means the route has none; slots are lent round-robin and the previous owner loses its
    // slot.
    if (slot == 0) {
      // The pool is allocated on the first long route, once per workspace.
      const std::size_t pool = ws_.slot_owner.size() * in_.node_count();
      if (ws_.insertions.size() < pool) ws_.insertions.resize(pool);
      const std::size_t lent = ws_.next_slot;
      ws_.next_slot = (lent + 1) % ws_.slot_owner.size();
      // The evicted route forgets its slot and will borrow another on its next use.
      if (ws_.slot_owner[lent] != 0) ws_.slot_of[ws_.slot_owner[lent] - 1] = 0;
      ws_.slot_owner[lent] = static_cast<std::uint32_t>(r + 1);
      slot = static_cast<std::uint32_t>(lent + 1);
      ws_.slot_of[r] = slot;
    }
    // Entries left by an earlier owner carry its versions, never this route's.
    SearchWorkspace::Insertions& e = ws_.insertions[(slot - 1) * in_.node_count() + static_cast<std::size_t>(x)];
    // A version mismatch means the entry belongs to another route or to an older state of this
    // one, so the three best places are computed again from the full route.
    if (e.version != ws_.version[r]) {
      e.version = ws_.version[r];
      e.count = 0;
      std::uint64_t prev = d;
      for (std::size_t p = 0; p <= len; ++p) {
        const std::uint64_t next = p == len ? d : route[p];
        const double added = c(prev, x) + c(x, next) - c(prev, next);
        // Keep the three best by (added, place): a later place must be strictly smaller.
        std::uint32_t k = e.count;
        while (k > 0 && added < e.added[k - 1]) --k;
        // Insertion sort into the top three. A strictly smaller value is needed to move ahead, so
        // among equal values the earlier place stays first. Example: values 5, 3, 3, 4 keep places
        // 1, 2 and 3 in that order.
        if (k < 3) {
          // Shifts the entries behind k down by one, dropping the third when the list is full.
          for (std::uint32_t m = e.count < 3 ? e.count : 2; m > k; --m) {
            e.added[m] = e.added[m - 1];
            e.position[m] = e.position[m - 1];
          }
          e.added[k] = added;
          e.position[k] = static_cast<std::uint32_t>(p);
          if (e.count < 3) ++e.count;
        }
        prev = next;
      }
    }
    InsertionPoint best;
    bool found = false;
    // Places skip and skip+1 sit on the two arcs that touch the removed stop and vanish with it;
    // later places move down by one in the shortened route.
    for (std::uint32_t k = 0; k < e.count; ++k) {
      const std::size_t p = e.position[k];
      if (p == skip || p == skip + 1) continue;
      best.position = p < skip ? p : p - 1;
      best.added = e.added[k];
      found = true;
      break;
    }
    const std::uint64_t prev = skip == 0 ? d : route[skip - 1];
    const std::uint64_t next = skip + 1 == len ? d : route[skip + 1];
    // The arc that closes the gap is a new place, numbered skip in the shortened route.
    const double bridge = c(prev, x) + c(x, next) - c(prev, next);
    // Ties are broken by the lower place number, matching the first-place rule of a direct scan.
    if (!found || bridge < best.added || (bridge == best.added && skip < best.position)) {
      best.position = skip;
      best.added = bridge;
    }
    return best;
  }

  // Observer hooks; a null check when nobody watches.
  MoveReport report_;
  // Builds the report only when an observer is set. The before hook sees the solution before the
  // move, and the stored report is handed to the after hook.
  void before(MoveKind kind, double change, std::size_t a, std::size_t b) {
    if (ws_.observer == nullptr) return;
    report_ = MoveReport{kind, change, a, b};
    if (ws_.observer->before) ws_.observer->before(ws_.observer->context, report_, s_);
  }
  void after() {
    if (ws_.observer != nullptr && ws_.observer->after) ws_.observer->after(ws_.observer->context, report_, s_);
  }

  std::uint64_t depot_node(std::size_t r) const { return in_.depots[s_.route_depot[r]]; }

  double rcost(double travel, double load, double service, std::uint64_t stops) const {
    return route_cost(in_, w_, travel, load, service, stops);
  }
  // Reads the cache, so it is current only once the route has been refreshed.
  double cost_of(std::size_t r) const {
    const RouteCache& k = s_.caches[r];
    return rcost(k.travel, k.load, k.service, s_.routes[r].size());
  }
  // Example: limit 2, 3 routes and depot weight w give w; at or under the limit it is zero.
  double excess(std::size_t d, std::uint64_t routes) const {
    const std::uint64_t limit = in_.routes_available[d];
    return routes > limit ? w_.depot * static_cast<double>(routes - limit) : 0.0;
  }

  // 2-opt reversals inside route r; true when the route changed.
  bool two_opt(std::size_t r) {
    // Repeats full scans until one finds no improving reversal. In a symmetric matrix only the two
    // end arcs change, so the scan can go on after a reversal; otherwise the reversed inner arcs
    // change too and the scan restarts.
    Route& s = s_.routes[r];
    const std::uint64_t d = depot_node(r);
    const std::size_t len = s.size();
    bool changed = false;
    for (;;) {
      bool reversed = false;
      if (in_.symmetric) {
        for (std::size_t i = 0; i + 1 < len; ++i) {
          for (std::size_t j = i + 1; j < len; ++j) {
            const std::uint64_t p = i == 0 ? d : s[i - 1];
            const std::uint64_t q = j == len - 1 ? d : s[j + 1];
            // Reversing s[i..j] turns p, s[i] .. s[j], q into p, s[j] .. s[i], q; delta is the
            // change of the two end arcs.
            const double delta = c(p, s[j]) + c(s[i], q) - c(p, s[i]) - c(s[j], q);
            // Both an absolute tolerance and the rounding bound must be passed before a reversal
            // is applied.
            if (delta < -1e-12 && beyond_rounding(-delta, c(p, s[j]) + c(s[i], q) + c(p, s[i]) + c(s[j], q))) {
              before(MoveKind::two_opt, delta, r, r);
              std::reverse(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(j) + 1);
              after();
              reversed = true;
            }
          }
        }
      } else {
        // Forward and backward sums along the route, stale after a reversal:
        // the scan stops at its first one.
        std::vector<double>& F = ws_.forward;
        std::vector<double>& B = ws_.backward;
        F.resize(len);
        B.resize(len);
        F[0] = B[0] = 0.0;
        for (std::size_t k = 1; k < len; ++k) {
          F[k] = F[k - 1] + c(s[k - 1], s[k]);
          B[k] = B[k - 1] + c(s[k], s[k - 1]);
        }
        for (std::size_t i = 0; i + 1 < len && !reversed; ++i) {
          for (std::size_t j = i + 1; j < len; ++j) {
            const std::uint64_t p = i == 0 ? d : s[i - 1];
            const std::uint64_t q = j == len - 1 ? d : s[j + 1];
            double delta = c(p, s[j]) + c(s[i], q) - c(p, s[i]) - c(s[j], q);
            // B[j]-B[i] is the cost of driving s[i..j] backwards and F[j]-F[i] forwards, so this
            // adds the change of the inner arcs.
            delta += (B[j] - B[i]) - (F[j] - F[i]);
            // The prefix sums carry up to one rounding per arc of the route.
            const double magnitude = c(p, s[j]) + c(s[i], q) + c(p, s[i]) + c(s[j], q) +
                                     static_cast<double>(len) * (B[j] + F[j]);
            if (delta < -1e-12 && beyond_rounding(-delta, magnitude)) {
              before(MoveKind::two_opt, delta, r, r);
              std::reverse(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(j) + 1);
              after();
              reversed = true;
              break;
            }
          }
        }
      }
      // A scan without a reversal ends the search for this route.
      if (!reversed) return changed;
      changed = true;
    }
  }

  // Moves of segments of 1 to 3 stops to another place of route r, forward
  // or reversed; true when the route changed.
  bool segment_moves(std::size_t r) {
    // For each segment length g (never the whole route) and each start i, prices every place in
    // the route without the segment, forward then reversed, and applies the first improving one.
    // The route's length never changes, so len stays valid after a move; the whole sweep repeats
    // until no length finds a move.
    Route& s = s_.routes[r];
    const std::uint64_t d = depot_node(r);
    const std::size_t len = s.size();
    const std::size_t longest = std::min<std::size_t>(len - 1, 3);
    bool changed = false;
    for (;;) {
      bool moved = false;
      for (std::size_t g = 1; g <= longest; ++g) {
        const std::size_t rest = len - g;
        bool applied = false;
        for (std::size_t i = 0; i <= rest && !applied; ++i) {
          const std::uint64_t f = s[i], l = s[i + g - 1];
          const std::uint64_t p = i == 0 ? d : s[i - 1];
          const std::uint64_t q = i + g == len ? d : s[i + g];
          // What removing the segment saves: the arcs p->f and l->q are replaced by p->q.
          const double gain = c(p, f) + c(l, q) - c(p, q);
          const double gain_size = c(p, f) + c(l, q) + c(p, q);
          double turn = 0.0;       // change of the segment's inner arcs when reversed
          double turn_size = 0.0;  // and the size of its terms
          if (!in_.symmetric)
            for (std::size_t k = i; k + 1 < i + g; ++k) {
              turn += c(s[k + 1], s[k]) - c(s[k], s[k + 1]);
              turn_size += c(s[k + 1], s[k]) + c(s[k], s[k + 1]);
            }
          // The route without the segment is s[0 .. i-1] followed by s[i+g ..].
          std::uint64_t x = d;
          // t runs over the rest + 1 places of the shortened route. At t = i the forward move puts
          // the segment back where it was, so its price equals the gain and it is never applied.
          for (std::size_t t = 0; t <= rest; ++t) {
            const std::uint64_t y = t == rest ? d : s[t < i ? t : t + g];
            const double forward = c(x, f) + c(l, y) - c(x, y);
            const double place_size = c(x, f) + c(l, y) + c(x, y);
            // The move is taken when the insertion costs less than the removal saves, by more than
            // both tolerances.
            if (gain - 1e-12 > forward && beyond_rounding(gain - forward, gain_size + place_size)) {
              before(MoveKind::segment, forward - gain, r, r);
              place_segment(s, i, g, t, false);
              after();
              applied = true;
              break;
            }
            double backward = c(x, l) + c(f, y) - c(x, y);
            if (!in_.symmetric) backward += turn;
            if (gain - 1e-12 > backward &&
                beyond_rounding(gain - backward, gain_size + (c(x, l) + c(f, y) + c(x, y)) + turn_size)) {
              before(MoveKind::segment, backward - gain, r, r);
              place_segment(s, i, g, t, true);
              after();
              applied = true;
              break;
            }
            x = y;
          }
        }
        // After a move the scan goes on with the next length on the changed route.
        if (applied) moved = changed = true;
      }
      if (!moved) return changed;
    }
  }

  // Moves s[i .. i+g-1] to insertion place t of the route without it.
  void place_segment(Route& s, std::size_t i, std::size_t g, std::size_t t, bool reversed) {
    // Builds the new order in the scratch buffer and copies it back; the route keeps its length.
    // Example: [a,b,c,d,e] with i=1, g=2, t=2 becomes [a,d,b,c,e].
    Route& out = ws_.scratch;
    out.clear();
    const std::size_t rest = s.size() - g;
    for (std::size_t k = 0; k < t; ++k) out.push_back(s[k < i ? k : k + g]);
    if (reversed) {
      for (std::size_t k = i + g; k-- > i;) out.push_back(s[k]);
    } else {
      for (std::size_t k = i; k < i + g; ++k) out.push_back(s[k]);
    }
    for (std::size_t k = t; k < rest; ++k) out.push_back(s[k < i ? k : k + g]);
    std::copy(out.begin(), out.end(), s.begin());
  }

  // Moves route r to the depot that lowers its cost most; true when moved.
  bool reassign_depot(std::size_t r) {
    // Compares the route's weighted cost plus its depot's excess with the same route at each other
    // depot; only the end arcs and the two depots' excess change. The first depot with a strictly
    // lower price is replaced only by a strictly cheaper one.
    const Route& s = s_.routes[r];
    const RouteCache& k = s_.caches[r];
    const std::size_t a = s_.route_depot[r];
    const std::uint64_t an = in_.depots[a];
    const std::uint64_t first = s.front(), last = s.back();
    const std::uint64_t ra = s_.routes_per_depot[a];
    const std::uint64_t stops = s.size();
    // Lowering the current price by 1e-9 means a candidate must be more than that much cheaper to
    // count.
    const double current = rcost(k.travel, k.load, k.service, stops) + excess(a, ra) - 1e-9;
    std::size_t best = a;
    double best_cost = 0.0;
    for (std::size_t b = 0; b < in_.depots.size(); ++b) {
      if (b == a) continue;
      const std::uint64_t bn = in_.depots[b];
      const std::uint64_t rb = s_.routes_per_depot[b];
      // Swaps the arcs to and from the old depot for those of the new one.
      const double tb = k.travel - c(an, first) - c(last, an) + c(bn, first) + c(last, bn);
      const double candidate =
          rcost(tb, k.load, k.service, stops) + excess(a, ra - 1) + (excess(b, rb + 1) - excess(b, rb));
      if (current > candidate && (best == a || candidate < best_cost)) {
        best = b;
        best_cost = candidate;
      }
    }
    if (best == a) return false;
    // The reported change adds back the margin, so it is the true price difference.
    before(MoveKind::depot, best_cost - (current + 1e-9), r, r);
    --s_.routes_per_depot[a];
    ++s_.routes_per_depot[best];
    s_.route_depot[r] = best;
    // The refresh must follow the depot change, because the cache is built against the route's
    // current depot.
    touched(r);
    counted(a);
    counted(best);
    after();
    return true;
  }

  void insert_at(Route& route, std::size_t position, std::uint64_t x) {
    route.insert(route.begin() + static_cast<std::ptrdiff_t>(position), x);
  }
  void erase_at(Route& route, std::size_t position) {
    route.erase(route.begin() + static_cast<std::ptrdiff_t>(position));
  }

  // The first improving move of unit u into or with another route (or a
  // swap inside its own); applies it and returns true, else false.
  bool move_between_routes(std::uint64_t u) {
    // Tries, in order: u alone in a new route, a swap with a neighbour in its own route, u as the
    // first stop of another route, then five moves with each neighbour in another route. The first
    // move whose price beats the old one by more than 1e-9 is applied; when none does, u is marked
    // clean.
    const double* dem = in_.demand.data();
    const double* srv = in_.service.data();
    // The position maps are valid because no move has been applied since they were built in this
    // pass.
    const std::size_t A = ws_.route_of[u];
    const std::size_t i = ws_.position_of[u];
    Route& ra = s_.routes[A];
    const RouteCache& ka = s_.caches[A];
    const std::size_t pa = ra.size();
    const std::size_t a = s_.route_depot[A];
    const std::uint64_t an = in_.depots[a];
    const std::uint64_t prev_u = i == 0 ? an : ra[i - 1];
    const std::uint64_t next_u = i + 1 == pa ? an : ra[i + 1];
    const double old_a = ws_.summary[A].cost;
    // What removing u saves in travel: its two arcs are replaced by prev->next.
    const double gain_u = c(prev_u, u) + c(u, next_u) - c(prev_u, next_u);
    const std::uint64_t count_a = s_.routes_per_depot[a];
    // With other stops left, A's new cost is priced without u; when u is A's only stop the route
    // disappears, so its cost is zero plus the drop in its depot's excess.
    const double a_minus = pa > 1 ? rcost(ka.travel - gain_u, ka.load - dem[u], ka.service - srv[u], pa - 1)
                                  : 0.0 + (excess(a, count_a - 1) - excess(a, count_a));

    // When u found no move before and neither its route nor the depot
    // counts changed since, a move can only appear with a route that did
    // change: every other move would be priced exactly as before and fail
    // again. Skipping those keeps the first improving move the same.
    const std::uint64_t clean = ws_.clean_since[u];
    // Partial mode: u's last scan failed after this call began, and since then neither u's route
    // nor a limited depot's count changed.
    const bool partial = clean > call_start_ && counts_changed_ <= clean && ws_.version[A] <= clean;
    // In partial mode only routes changed after u's clean mark are worth pricing.
    auto worth = [&](std::size_t r) { return !partial || ws_.version[r] > clean; };

    // A: u alone in a new route at the depot that suits it best.
    if (pa > 1 && !partial) {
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
      if (old_a - 1e-9 > a_minus + best) {
        before(MoveKind::new_route, (a_minus + best) - old_a, A, s_.routes.size());
        erase_at(ra, i);
        // The new route goes at the end, and every per-route workspace array grows by one in step
        // with it.
        s_.routes.push_back(Route{u});
        s_.route_depot.push_back(best_d);
        s_.caches.emplace_back();
        ws_.settled.push_back(0);
        // A placeholder version that touched() replaces right away.
        ws_.version.push_back(0);
        ws_.slot_of.push_back(0);
        ++s_.routes_per_depot[best_d];
        touched(A);
        touched(s_.routes.size() - 1);
        counted(best_d);
        after();
        return true;
      }
    }

    const std::vector<std::uint64_t>& near = in_.neighbours[u];

    // B: swap with a neighbour in the same route.
    for (std::uint64_t v : near) {
      // A swap inside A depends only on A, which partial mode says is unchanged.
      if (partial) break;
      if (ws_.route_of[v] != A) continue;
      const std::size_t j = ws_.position_of[v];
      if (j == i) continue;
      const std::uint64_t prev_v = j == 0 ? an : ra[j - 1];
      const std::uint64_t next_v = j + 1 == pa ? an : ra[j + 1];
      double delta;
      // Adjacent stops share an arc, so the general formula would count it twice. Example: prev,
      // u, v, next becomes prev, v, u, next.
      if (j == i + 1) {  // prev(u) u v next(v) -> prev(u) v u next(v)
        delta = c(prev_u, v) + c(v, u) + c(u, next_v) - (c(prev_u, u) + c(u, v) + c(v, next_v));
      } else if (i == j + 1) {  // prev(v) v u next(u) -> prev(v) u v next(u)
        delta = c(prev_v, u) + c(u, v) + c(v, next_u) - (c(prev_v, v) + c(v, u) + c(u, next_u));
      } else {
        delta = c(prev_u, v) + c(v, next_u) + c(prev_v, u) + c(u, next_v) -
                (c(prev_u, u) + c(u, next_u) + c(prev_v, v) + c(v, next_v));
      }
      // Only travel is compared: A keeps its stops, load and service.
      if (delta < -1e-9) {
        before(MoveKind::swap_in_route, delta, A, A);
        std::swap(ra[i], ra[j]);
        touched(A);
        after();
        return true;
      }
    }

    // C: u as the first stop of another route.
    for (std::size_t B = 0; B < s_.routes.size(); ++B) {
      if (B == A || !worth(B)) continue;
      const SearchWorkspace::RouteSummary& sb = ws_.summary[B];
      // u goes between the depot and the route's first stop, replacing the arc depot->first.
      const double nb = rcost(sb.travel + c(sb.depot, u) + c(u, sb.first) - sb.depot_first, sb.load + dem[u],
                              sb.service + srv[u], sb.stops + 1);
      if (old_a + sb.cost - 1e-9 > a_minus + nb) {
        before(MoveKind::insert_first, (a_minus + nb) - (old_a + sb.cost), A, B);
        erase_at(ra, i);
        insert_at(s_.routes[B], 0, u);
        touched(A);
        touched(B);
        after();
        return true;
      }
    }

    // D1 to D5 with each neighbour in another route.
    for (std::uint64_t v : near) {
      const std::size_t B = ws_.route_of[v];
      if (B == A || !worth(B)) continue;
      const std::size_t j = ws_.position_of[v];
      Route& rb = s_.routes[B];
      const RouteCache& kb = s_.caches[B];
      const std::size_t pb = rb.size();
      const double old_b = ws_.summary[B].cost;
      const std::uint64_t bn = ws_.summary[B].depot;
      const std::uint64_t prev_v = j == 0 ? bn : rb[j - 1];
      const std::uint64_t next_v = j + 1 == pb ? bn : rb[j + 1];
      // Excess is left out because these moves keep every route count, except that a_minus already
      // holds A's drop in excess when u was its only stop.
      const double threshold = old_a + old_b - 1e-9;

      // D1: u just after v.
      {
        const double nb = rcost(kb.travel + c(v, u) + c(u, next_v) - c(v, next_v), kb.load + dem[u],
                                kb.service + srv[u], pb + 1);
        if (threshold > a_minus + nb) {
          before(MoveKind::insert_after, (a_minus + nb) - (old_a + old_b), A, B);
          erase_at(ra, i);
          // The erase and the insert edit different routes, so v's position still holds.
          insert_at(rb, j + 1, u);
          touched(A);
          touched(B);
          after();
          return true;
        }
      }
      // D2: u just before v.
      {
        const double nb = rcost(kb.travel + c(prev_v, u) + c(u, v) - c(prev_v, v), kb.load + dem[u],
                                kb.service + srv[u], pb + 1);
        if (threshold > a_minus + nb) {
          before(MoveKind::insert_before, (a_minus + nb) - (old_a + old_b), A, B);
          erase_at(ra, i);
          insert_at(rb, j, u);
          touched(A);
          touched(B);
          after();
          return true;
        }
      }
      // D3: u and v exchange places.
      {
        // The two units trade places, so both routes keep their stop counts.
        const double na = rcost(ka.travel - c(prev_u, u) - c(u, next_u) + c(prev_u, v) + c(v, next_u),
                                ka.load - dem[u] + dem[v], ka.service - srv[u] + srv[v], pa);
        const double nb = rcost(kb.travel - c(prev_v, v) - c(v, next_v) + c(prev_v, u) + c(u, next_v),
                                kb.load - dem[v] + dem[u], kb.service - srv[v] + srv[u], pb);
        if (threshold > na + nb) {
          before(MoveKind::swap, (na + nb) - (old_a + old_b), A, B);
          ra[i] = v;
          rb[j] = u;
          touched(A);
          touched(B);
          after();
          return true;
        }
      }
      // D4: exchange the tails after u and after v.
      {
        // Tail exchange: A keeps stops up to u and takes B's stops after v; B keeps stops up to v
        // and takes A's stops after u; each tail then returns to its new route's depot.
        double tail_a;  // from u through B's stops after v to depot a
        if (j + 1 == pb) {
          tail_a = c(u, an);
        } else {
          // suffix_travel[j+1] ends at B's depot, so the last arc is swapped for one to A's depot.
          // Example: B = [v, w, x] gives u->w, w->x, x->an.
          tail_a = c(u, next_v) + kb.suffix_travel[j + 1] - c(rb.back(), bn) + c(rb.back(), an);
        }
        double tail_b;
        if (i + 1 == pa) {
          tail_b = c(v, bn);
        } else {
          tail_b = c(v, next_u) + ka.suffix_travel[i + 1] - c(ra.back(), an) + c(ra.back(), bn);
        }
        const double ta = ka.prefix_travel[i] + tail_a;
        const double tb = kb.prefix_travel[j] + tail_b;
        // Loads and service come from prefix sums: each route's head plus the other route's
        // remainder.
        const double la = ka.prefix_load[i] + (kb.load - kb.prefix_load[j]);
        const double lb = kb.prefix_load[j] + (ka.load - ka.prefix_load[i]);
        const double sa = ka.prefix_service[i] + (kb.service - kb.prefix_service[j]);
        const double sb = kb.prefix_service[j] + (ka.service - ka.prefix_service[i]);
        const double na = rcost(ta, la, sa, (i + 1) + (pb - j - 1));
        const double nb = rcost(tb, lb, sb, (j + 1) + (pa - i - 1));
        if (threshold > na + nb) {
          before(MoveKind::tails, (na + nb) - (old_a + old_b), A, B);
          // Scratch holds A's old tail while A takes B's.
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
      }
      // D5: swap-star, each unit at its cheapest place in the other route.
      {
        // Each unit leaves its route and goes to its cheapest place in the other route with the
        // other unit already taken out.
        const double gain_v = c(prev_v, v) + c(v, next_v) - c(prev_v, next_v);
        const InsertionPoint put_u = cheapest_without(B, j, u);
        const InsertionPoint put_v = cheapest_without(A, i, v);
        const double tb = kb.travel - gain_v + put_u.added;
        const double ta = ka.travel - gain_u + put_v.added;
        const double na = rcost(ta, ka.load - dem[u] + dem[v], ka.service - srv[u] + srv[v], pa);
        const double nb = rcost(tb, kb.load - dem[v] + dem[u], kb.service - srv[v] + srv[u], pb);
        if (threshold > na + nb) {
          before(MoveKind::swap_star, (na + nb) - (old_a + old_b), A, B);
          // The insertion places refer to the shortened routes, so each erase comes before its
          // insert.
          erase_at(ra, i);
          insert_at(ra, put_v.position, v);
          erase_at(rb, j);
          insert_at(rb, put_u.position, u);
          touched(A);
          touched(B);
          after();
          return true;
        }
      }
    }
    // Every route with a version up to this one was priced against u and failed.
    ws_.clean_since[u] = ws_.last_version;
    return false;
  }

  std::uint64_t call_start_ = 0;      // versions up to this belong to earlier calls
  std::uint64_t counts_changed_ = 0;  // version at the last change of routes_per_depot

  // References only: the instance, solution, weights and workspace must outlive the search object.
  const VrpInstance& in_;
  Solution& s_;
  const PenaltyWeights& w_;
  SearchWorkspace& ws_;
};

}  // namespace

// One search object per call; the workspace carries the buffers and versions from call to call.
void improve_solution(const VrpInstance& instance, Solution& solution, const PenaltyWeights& weights,
                      EngineRng& rng, SearchWorkspace& workspace) {
  LocalSearch(instance, solution, weights, workspace).run(rng);
}

// Convenience form with a fresh workspace.
void improve_solution(const VrpInstance& instance, Solution& solution, const PenaltyWeights& weights,
                      EngineRng& rng) {
  SearchWorkspace ws;
  improve_solution(instance, solution, weights, rng, ws);
}


// ---- population ----

bool insert_individual(const VrpInstance& instance, Solution solution, std::uint64_t iteration,
                       Subpopulation& feasible, Subpopulation& infeasible, std::optional<BestSolution>& best,
                       const PenaltyWeights& weights) {
  const bool ok = is_feasible(solution, instance);
  double travel = 0.0;
  for (const RouteCache& k : solution.caches) travel += k.travel;
  // The plain cost is travel plus fixed cost per route: service and penalties are not part of it.
  const double cost = travel + instance.fixed_cost * static_cast<double>(solution.routes.size());
  Individual ind;
  ind.penalised_cost = penalised_cost(solution, instance, weights);
  std::size_t total = 0;
  for (const Route& r : solution.routes) total += r.size();
  ind.giant_tour.reserve(total);
  // The giant tour is all routes joined in order, with depots and route breaks dropped.
  for (const Route& r : solution.routes) ind.giant_tour.insert(ind.giant_tour.end(), r.begin(), r.end());
  if (ok) {
    // Within 1e-9 of the best, the older best is kept along with its iteration.
    if (!best || cost < best->cost - 1e-9) {
      if (!best) best.emplace();
      best->routes = solution.routes;
      best->route_depot = solution.route_depot;
      best->cost = cost;
      best->iteration = iteration;
    }
  }
  // The routes are moved only after the best has copied them.
  ind.routes = std::move(solution.routes);
  ind.route_depot = std::move(solution.route_depot);
  (ok ? feasible : infeasible).push_back(std::move(ind));
  return ok;
}

namespace {

// Successor of every node on tour y read as a cycle through first_depot.
void fill_successors(std::vector<std::uint64_t>& successor, Span<std::uint64_t> y, std::uint64_t first_depot) {
  // Example: y = [a, b] gives successor[d] = a, successor[a] = b, successor[b] = d. The table must
  // cover every id in y and the depot.
  std::uint64_t previous = first_depot;
  for (std::uint64_t t : y) {
    successor[previous] = t;
    previous = t;
  }
  successor[previous] = first_depot;
}

// Arcs of x (as a cycle through first_depot) that y's successor table lacks.
std::size_t arcs_missing(Span<std::uint64_t> x, const std::vector<std::uint64_t>& successor,
                         std::uint64_t first_depot) {
  // Counts directed arcs, the depot arcs at both ends included.
  std::size_t count = 0;
  std::uint64_t previous = first_depot;
  for (std::uint64_t t : x) {
    if (successor[previous] != t) ++count;
    previous = t;
  }
  if (successor[previous] != first_depot) ++count;
  return count;
}

// Marks an unset successor.
constexpr std::uint64_t NO_NODE = NO_LIMIT;

}  // namespace

// Share of x's arcs, depot arcs included, that y lacks, from 0 to 1. Example: x = [a, b, c] and y
// = [a, c, b] share only d->a, so 3 of 4 arcs are missing and the result is 0.75.
double arc_difference(Span<std::uint64_t> x, Span<std::uint64_t> y, std::size_t node_count,
                      std::uint64_t first_depot) {
  std::vector<std::uint64_t> successor(node_count, NO_NODE);
  fill_successors(successor, y, first_depot);
  return static_cast<double>(arcs_missing(x, successor, first_depot)) / static_cast<double>(x.size() + 1);
}

namespace {

// Pairwise tour distances of one subpopulation, kept in step with it so that
// each pair is measured once, when its younger member arrives. The distance
// is symmetric (both tours hold the same units, so they share as many arcs
// one way as the other).
class TourDistances {
 public:
  // The successor table starts fully unset, and sync returns it to that state after each use.
  TourDistances(std::size_t node_count, std::uint64_t first_depot)
      : successor_(node_count, NO_NODE), first_depot_(first_depot) {}

  // Row-major matrix with stride_ columns; entries beyond size_ are meaningless.
  double at(std::size_t i, std::size_t j) const { return d_[i * stride_ + j]; }

  // Measures the individuals appended since the last call.
  void sync(const Subpopulation& pop) {
    // Grows to at least twice the population or 32 entries per row, so appending one individual at
    // a time seldom reallocates. The population may only have been appended to since the last
    // sync; each removal must be mirrored by remove().
    if (pop.size() > stride_) grow(std::max<std::size_t>(2 * pop.size(), 32));
    for (std::size_t i = size_; i < pop.size(); ++i) {
      fill_successors(successor_, pop[i].giant_tour, first_depot_);
      for (std::size_t j = 0; j < i; ++j) {
        const Span<std::uint64_t> x = pop[j].giant_tour;
        const double d = static_cast<double>(arcs_missing(x, successor_, first_depot_)) /
                         static_cast<double>(x.size() + 1);
        d_[i * stride_ + j] = d;
        d_[j * stride_ + i] = d;
      }
      d_[i * stride_ + i] = 0.0;
      // Unsets only the entries the fill set, so the table needs no full clear.
      for (std::uint64_t t : pop[i].giant_tour) successor_[t] = NO_NODE;
      successor_[first_depot_] = NO_NODE;
    }
    size_ = pop.size();
  }

  // The last individual took the victim's place.
  void remove(std::size_t victim) {
    // Mirrors the population moving its last individual into the victim's place: the last row and
    // column are copied into the victim's.
    const std::size_t last = size_ - 1;
    if (victim != last) {
      for (std::size_t k = 0; k < last; ++k) {
        // At the victim's own column the moved individual meets itself, so the distance is 0.
        const double d = k == victim ? 0.0 : d_[last * stride_ + k];
        d_[victim * stride_ + k] = d;
        d_[k * stride_ + victim] = d;
      }
    }
    size_ = last;
  }

  // The next sync measures the whole population again.
  void clear() { size_ = 0; }

 private:
  // Copies the measured size_ by size_ block into the wider matrix.
  void grow(std::size_t stride) {
    std::vector<double> d(stride * stride, 0.0);
    for (std::size_t i = 0; i < size_; ++i)
      for (std::size_t j = 0; j < size_; ++j) d[i * stride + j] = d_[i * stride_ + j];
    d_.swap(d);
    stride_ = stride;
  }

  std::vector<double> d_;
  std::size_t stride_ = 0;
  std::size_t size_ = 0;
  std::vector<std::uint64_t> successor_;
  std::uint64_t first_depot_;
};

// Biased fitness from measured distances; the buffers are reused.
struct FitnessBuffers {
  // Index orders and ranks reused across fitness calls to avoid reallocating.
  std::vector<std::size_t> by_cost, cost_rank, by_diversity;
  std::vector<double> diversity, row;
};

// Fitness is (cost rank + factor * diversity rank) / (m - 1); lower is better. Diversity is the
// mean distance to the closest three others, and rank 0 is the most diverse. Example: m = 10 gives
// factor 0.6, so cost rank 2 with diversity rank 5 scores 5/9. With fewer than two individuals
// every fitness is 0.
void fitness_into(std::vector<double>& fitness, const Subpopulation& pop, const TourDistances& dist,
                  FitnessBuffers& b) {
  const std::size_t m = pop.size();
  fitness.assign(m, 0.0);
  if (m < 2) return;
  b.by_cost.resize(m);
  std::iota(b.by_cost.begin(), b.by_cost.end(), 0);
  // Stable sort: equal costs rank by position in the population.
  std::stable_sort(b.by_cost.begin(), b.by_cost.end(),
                   [&](std::size_t x, std::size_t y) { return pop[x].penalised_cost < pop[y].penalised_cost; });
  b.cost_rank.resize(m);
  for (std::size_t k = 0; k < m; ++k) b.cost_rank[b.by_cost[k]] = k;
  b.diversity.resize(m);
  // With few individuals all others count as the closest.
  const std::size_t closest = std::min<std::size_t>(3, m - 1);
  for (std::size_t i = 0; i < m; ++i) {
    b.row.clear();
    for (std::size_t j = 0; j < m; ++j)
      if (j != i) b.row.push_back(dist.at(i, j));
    std::partial_sort(b.row.begin(), b.row.begin() + static_cast<std::ptrdiff_t>(closest), b.row.end());
    double sum = 0.0;
    for (std::size_t k = 0; k < closest; ++k) sum += b.row[k];
    b.diversity[i] = sum / static_cast<double>(closest);
  }
  b.by_diversity.resize(m);
  std::iota(b.by_diversity.begin(), b.by_diversity.end(), 0);
  std::stable_sort(b.by_diversity.begin(), b.by_diversity.end(),
                   [&](std::size_t x, std::size_t y) { return b.diversity[x] > b.diversity[y]; });
  const double factor = 1.0 - 4.0 / static_cast<double>(m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = b.by_diversity[k];
    fitness[i] = (static_cast<double>(b.cost_rank[i]) + factor * static_cast<double>(k)) / static_cast<double>(m - 1);
  }
}

// Removes one individual at a time until 10 remain, never the one with the lowest penalised cost
// (the first on ties). A copy of another tour goes first; otherwise the worst fitness goes, the
// later index on ties.
void survivors_with(Subpopulation& pop, TourDistances& dist, FitnessBuffers& b, std::vector<double>& fitness) {
  while (pop.size() > 10) {
    // Ranks shift after each removal, so fitness is computed again.
    fitness_into(fitness, pop, dist, b);
    const std::size_t m = pop.size();
    std::size_t guarded = 0;
    for (std::size_t k = 1; k < m; ++k)
      if (pop[k].penalised_cost < pop[guarded].penalised_cost) guarded = k;
    std::size_t victim = m;
    for (std::size_t l = 0; l < m && victim == m; ++l) {
      if (l == guarded) continue;
      for (std::size_t o = 0; o < m; ++o) {
        // Equal tours are at distance 0; the tours themselves decide.
        if (o != l && dist.at(l, o) == 0.0 && pop[o].giant_tour == pop[l].giant_tour) {
          victim = l;
          break;
        }
      }
    }
    if (victim == m) {
      for (std::size_t l = 0; l < m; ++l) {
        if (l == guarded) continue;
        if (victim == m || fitness[l] >= fitness[victim]) victim = l;
      }
    }
    // The last individual fills the gap, and the distances are moved to match.
    if (victim != m - 1) pop[victim] = std::move(pop[m - 1]);
    pop.pop_back();
    dist.remove(victim);
  }
}

}  // namespace

// One-off fitness with freshly measured distances.
std::vector<double> biased_fitness(const Subpopulation& pop, std::size_t node_count, std::uint64_t first_depot) {
  TourDistances dist(node_count, first_depot);
  dist.sync(pop);
  FitnessBuffers b;
  std::vector<double> fitness;
  fitness_into(fitness, pop, dist, b);
  return fitness;
}

// Binary tournament over both subpopulations taken as one index range, feasible first; the lower
// fitness wins and a tie keeps the first draw. The two fitness scales are compared directly, and
// the total must be non-zero.
Selected tournament_select(const Subpopulation& feasible, const Subpopulation& infeasible,
                           const std::vector<double>& fitness_feasible,
                           const std::vector<double>& fitness_infeasible, EngineRng& rng) {
  const std::size_t f = feasible.size();
  const std::uint64_t total = f + infeasible.size();
  const std::size_t first = static_cast<std::size_t>(rng.below(total));
  const std::size_t second = static_cast<std::size_t>(rng.below(total));
  auto fitness_of = [&](std::size_t k) { return k < f ? fitness_feasible[k] : fitness_infeasible[k - f]; };
  const std::size_t pick = fitness_of(second) < fitness_of(first) ? second : first;
  return pick < f ? Selected{true, pick} : Selected{false, pick - f};
}

// Keeps p's stops from lo to hi in place and fills the other places, starting after hi and
// wrapping, with q's stops in q's order from after hi, skipping those already placed. Example: p =
// [1,2,3,4,5], q = [3,1,5,4,2], lo 1, hi 2 give [5,2,3,4,1].
std::vector<std::uint64_t> order_crossover(Span<std::uint64_t> p, Span<std::uint64_t> q, EngineRng& rng) {
  const std::size_t len = p.size();
  std::vector<std::uint64_t> child(len, 0);
  if (len == 0) return child;
  const std::size_t a = static_cast<std::size_t>(rng.below(len));
  const std::size_t b = static_cast<std::size_t>(rng.below(len));
  const std::size_t lo = std::min(a, b), hi = std::max(a, b);
  std::uint64_t largest = 0;
  for (std::uint64_t x : p) largest = std::max(largest, x);
  // Sized by p's largest id; a larger id in q cannot be in p's kept segment, so it is never
  // skipped.
  std::vector<bool> marked(static_cast<std::size_t>(largest) + 1, false);
  for (std::size_t k = lo; k <= hi; ++k) {
    child[k] = p[k];
    marked[p[k]] = true;
  }
  std::size_t place = (hi + 1) % len;
  for (std::size_t k = 0; k < len; ++k) {
    const std::uint64_t x = q[(hi + 1 + k) % len];
    if (x <= largest && marked[x]) continue;
    child[place] = x;
    // Marks each placed id so a repeat in q is skipped.
    if (x <= largest) marked[x] = true;
    place = (place + 1) % len;
  }
  return child;
}

// One-off trim with freshly measured distances.
void select_survivors(Subpopulation& pop, std::size_t node_count, std::uint64_t first_depot) {
  TourDistances dist(node_count, first_depot);
  dist.sync(pop);
  FitnessBuffers b;
  std::vector<double> fitness;
  survivors_with(pop, dist, b, fitness);
}

// ---- search driver ----

namespace {

// The value of LARKSPUR_DEBUG when it is set to valid UTF-8 text.
bool debug_requested() {
  // True only when the variable is set and its bytes are valid UTF-8; its content is not otherwise
  // read.
  const char* value = std::getenv("LARKSPUR_DEBUG");
  if (value == nullptr) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
  while (*p) {
    const unsigned char b = *p;
    std::size_t extra;
    std::uint32_t code;
    // The lead byte's high bits give the number of continuation bytes; any other lead byte is
    // invalid.
    if (b < 0x80) {
      ++p;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      code = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      code = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      code = b & 0x07;
    } else {
      return false;
    }
    ++p;
    for (std::size_t k = 0; k < extra; ++k, ++p) {
      // A sequence cut short by the string's end meets the terminating zero here and fails.
      if ((*p & 0xC0) != 0x80) return false;
      code = (code << 6) | (*p & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return false;
  }
  return true;
}

template <class T, class F>
std::string list_text(const std::vector<T>& values, F format) {
  std::string out = "[";
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k > 0) out += ", ";
    out += format(values[k]);
  }
  return out + "]";
}

void write_stderr(const std::string& line) {
  // The engine's only output: the search trace. Written in one piece, with
  // the C library's standard error stream left to its owner.
  std::size_t done = 0;
  // write may take part of the buffer, so the loop resumes where it stopped; an error or a
  // zero-byte write drops the rest.
  while (done < line.size()) {
#ifdef _WIN32
    const int wrote = _write(2, line.data() + done, static_cast<unsigned>(line.size() - done));
#else
    const ssize_t wrote = ::write(2, line.data() + done, line.size() - done);
#endif
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

// Whether a child kept each kind of limit: load, duration, stops, depots.
struct Standing {
  bool load = true, duration = true, stops = true, depots = true;
};

// The same tests as is_feasible, recorded per kind of limit so each weight can adapt on its own.
Standing standing_of(const Solution& s, const VrpInstance& in) {
  Standing st;
  for (std::size_t r = 0; r < s.routes.size(); ++r) {
    const RouteCache& k = s.caches[r];
    if (k.load > in.capacity + 1e-9) st.load = false;
    if (k.travel + k.service > in.max_length + 1e-9) st.duration = false;
    if (in.max_stops != NO_LIMIT && s.routes[r].size() > in.max_stops) st.stops = false;
  }
  for (std::size_t d = 0; d < in.routes_available.size(); ++d) {
    const std::uint64_t limit = in.routes_available[d];
    if (limit != NO_LIMIT && s.routes_per_depot[d] > limit) st.depots = false;
  }
  return st;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // Whole seconds and the remainder are converted apart so large counts keep their nanoseconds.
  const std::int64_t secs = ns / 1000000000;
  const std::int64_t nanos = ns % 1000000000;
  return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

// Adapts one weight to the share of recent children that kept its limit.
void adapt(double& weight, std::vector<bool>& history, bool have_feasible) {
  if (history.empty()) return;
  std::size_t kept = 0;
  for (bool b : history) kept += b ? 1 : 0;
  const double f = static_cast<double>(kept) / static_cast<double>(history.size());
  if (have_feasible) {
    if (f < 0.2 - 0.05) {
      weight = std::min(weight * 1.2, 1000000.0);
    } else if (f > 0.25) {
      weight = std::max(weight * 0.85, 0.001);
    }
  } else if (f < 1.0) {
    weight = std::min(weight * 2.0, 1000000.0);
  }
  // Each adjustment reads only the children since the last one.
  history.clear();
}

// Describes the infeasible individual with the lowest penalised cost; the caller ensures the
// infeasible subpopulation is not empty.
std::string trace_line(const VrpInstance& in, std::uint64_t m, const Subpopulation& feasible,
                       const Subpopulation& infeasible, const std::optional<BestSolution>& best,
                       const PenaltyWeights& w) {
  std::size_t z = 0;
  for (std::size_t k = 1; k < infeasible.size(); ++k)
    if (infeasible[k].penalised_cost < infeasible[z].penalised_cost) z = k;
  // Individuals keep no caches, so the routes are evaluated again.
  const Solution sz = Solution::assemble(in, infeasible[z].routes, infeasible[z].route_depot);
  // Excesses start at minus infinity and stay there when there are no routes; negative values mean
  // slack.
  double dur_excess = -INF, load_excess = -INF, travel = 0.0;
  for (const RouteCache& k : sz.caches) {
    dur_excess = std::max(dur_excess, k.travel + k.service - in.max_length);
    load_excess = std::max(load_excess, k.load - in.capacity);
    travel += k.travel;
  }
  std::string line = "it " + format_u64(m);
  line += ": feas " + format_u64(feasible.size());
  line += " infeas " + format_u64(infeasible.size());
  line += " best ";
  line += best ? "Some(" + format_double_debug(best->cost) + ")" : std::string("None");
  line += " pen " + list_text(std::vector<double>{w.load, w.duration, w.stops, w.depot}, format_double_debug);
  line += " | best infeasible: routes " + format_u64(sz.routes.size());
  line += " per depot " + list_text(sz.routes_per_depot, format_u64);
  line += " fleet " + list_text(in.routes_available, format_u64);
  line += " max dur excess " + format_fixed(dur_excess, 1);
  line += " max load excess " + format_fixed(load_excess, 1);
  line += " travel " + format_fixed(travel, 1);
  line += "\n";
  return line;
}

}  // namespace

// Builds ten initial individuals, then each iteration selects two parents, crosses their tours,
// builds and possibly repairs the child, and trims the subpopulations. It stops on the iteration
// count, or on the time limit when one is set, or when the monitor's poll asks it to. Returns the
// best feasible solution, or nothing if none was found or an initial individual failed.
std::optional<BestSolution> hybrid_genetic_search(const VrpInstance& instance, Span<std::uint64_t> units,
                                                  std::uint64_t iterations, double alpha, double time_limit,
                                                  EngineRng& rng, const SearchMonitor* monitor) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t node_count = instance.node_count();

  // Initial weights from the largest travel cost and the largest demand.
  double max_t = 0.0, max_d = 0.0;
  // The largest cost is taken over depot arcs and neighbour arcs only, not over every pair.
  for (std::uint64_t u : units) {
    for (std::uint64_t d : instance.depots) {
      const double there = instance.c(d, u), back = instance.c(u, d);
      if (!std::isnan(there) && there > max_t) max_t = there;
      if (!std::isnan(back) && back > max_t) max_t = back;
    }
    for (std::uint64_t v : instance.neighbours[u]) {
      const double t = instance.c(u, v);
      if (!std::isnan(t) && t > max_t) max_t = t;
    }
    const double dem = instance.demand[u];
    if (!std::isnan(dem) && dem > max_d) max_d = dem;
  }
  // Floors keep the weight ratios finite when every cost or demand is zero or NaN.
  if (!(max_t > 1e-9)) max_t = 1e-9;
  if (!(max_d > 1e-9)) max_d = 1e-9;
  PenaltyWeights weights;
  // Makes one unit of excess load cost about as much as the longest arc, clamped. Example: max_t
  // 500 and max_d 20 give 25.
  weights.load = std::min(std::max(max_t / max_d, 0.1), 10000.0);
  weights.duration = 1.0;
  weights.stops = max_t;
  weights.depot = 2.0 * max_t + instance.fixed_cost;
  // Example: 10000 iterations restart after 2500 stale iterations; any count up to 2000 gives 500.
  const std::uint64_t restart_after = std::max<std::uint64_t>(500, iterations / 4);

  SearchWorkspace ws;
  Subpopulation feasible, infeasible;
  // A subpopulation is trimmed once it reaches 30 and gains at most one individual between trims.
  feasible.reserve(31);
  infeasible.reserve(31);
  std::optional<BestSolution> best;
  // One distance matrix per subpopulation, each kept in step with it by sync and remove.
  TourDistances far_feasible(node_count, instance.first_depot), far_infeasible(node_count, instance.first_depot);
  FitnessBuffers buffers;
  std::vector<double> fit_feasible, fit_infeasible, fit_scratch;

  // Initial population: ten tours, built with near-hard limits.
  for (int k = 0; k < 10; ++k) {
    // The first tour is purely greedy; the others are randomised with alpha at least 0.2.
    const double a = k == 0 ? 0.0 : (alpha > 0.2 ? alpha : 0.2);
    std::vector<std::uint64_t> tour = randomized_nearest_tour(instance, units, a, rng);
    std::optional<Solution> child = build_individual(instance, std::move(tour), weights.scaled(1e9), rng, ws);
    // A failed initial individual aborts the whole search.
    if (!child) return std::nullopt;
    insert_individual(instance, std::move(*child), 0, feasible, infeasible, best, weights);
  }

  std::vector<bool> kept_load, kept_duration, kept_stops, kept_depots;
  // With an infinite time limit the search counts iterations; otherwise the iteration count is
  // ignored.
  const bool timed = !(time_limit == INF);
  std::uint64_t last_reset = 0;
  for (std::uint64_t m = 1;; ++m) {
    if (!timed) {
      if (m > iterations) break;
    }
    if (timed || (monitor != nullptr && monitor->poll != nullptr)) {
      const double elapsed = seconds_since(start);
      if (timed && time_limit <= elapsed) break;
      if (monitor != nullptr && monitor->poll != nullptr) {
        SearchProgress progress;
        progress.iteration = m;
        progress.elapsed_seconds = elapsed;
        progress.has_best = best.has_value();
        if (best) {
          progress.best_cost = best->cost;
          progress.best_iteration = best->iteration;
        }
        // A true answer from the poll stops the search.
        if (monitor->poll(monitor->context, progress)) break;
      }
    }

    // Restart when the best has not moved for a while.
    if (best && m - std::max(best->iteration, last_reset) > restart_after) {
      feasible.clear();
      infeasible.clear();
      far_feasible.clear();
      far_infeasible.clear();
      // The best is rebuilt from its stored routes and reinserted at this iteration, so it starts
      // the new population.
      Solution kept = Solution::assemble(instance, best->routes, best->route_depot);
      insert_individual(instance, std::move(kept), m, feasible, infeasible, best, weights);
      for (int k = 0; k < 9; ++k) {
        // Restart tours use alpha at least 0.3; a tour that cannot be split is skipped instead of
        // aborting.
        std::vector<std::uint64_t> tour = randomized_nearest_tour(instance, units, alpha > 0.3 ? alpha : 0.3, rng);
        std::optional<Solution> child = build_individual(instance, std::move(tour), weights.scaled(1e9), rng, ws);
        if (!child) continue;
        insert_individual(instance, std::move(*child), m, feasible, infeasible, best, weights);
      }
      last_reset = m;
    }

    // Measures the individuals added since the last sync before fitness is read.
    far_feasible.sync(feasible);
    far_infeasible.sync(infeasible);
    fitness_into(fit_feasible, feasible, far_feasible, buffers);
    fitness_into(fit_infeasible, infeasible, far_infeasible, buffers);
    // The two draws are independent, so both parents may be the same individual.
    const Selected first = tournament_select(feasible, infeasible, fit_feasible, fit_infeasible, rng);
    const Selected second = tournament_select(feasible, infeasible, fit_feasible, fit_infeasible, rng);
    const Individual& p1 = (first.feasible ? feasible : infeasible)[first.index];
    const Individual& p2 = (second.feasible ? feasible : infeasible)[second.index];
    std::vector<std::uint64_t> tour = order_crossover(p1.giant_tour, p2.giant_tour, rng);

    std::optional<Solution> child = build_individual(instance, std::move(tour), weights, rng, ws);
    if (child) {
      // The standing is recorded before any repair, so the weights adapt to the raw children.
      const Standing st = standing_of(*child, instance);
      kept_load.push_back(st.load);
      kept_duration.push_back(st.duration);
      kept_stops.push_back(st.stops);
      kept_depots.push_back(st.depots);
      if (!(st.load && st.duration && st.stops && st.depots)) {
        bool repair = true;
        // Repair is always tried while no feasible individual exists, otherwise half the time.
        if (!feasible.empty()) repair = rng.next_f64() < 0.5;
        if (repair) {
          Solution copy = *child;
          // Repair works on a copy with heavier weights, once more with heavier ones when still
          // infeasible and no feasible individual exists; the copy replaces the child only when it
          // became feasible.
          improve_solution(instance, copy, weights.scaled(10.0), rng, ws);
          if (!is_feasible(copy, instance) && feasible.empty())
            improve_solution(instance, copy, weights.scaled(100.0), rng, ws);
          if (is_feasible(copy, instance)) *child = std::move(copy);
        }
      }
      const bool had_best = best.has_value();
      const double best_before = had_best ? best->cost : 0.0;
      const std::uint64_t best_iteration_before = had_best ? best->iteration : 0;
      const bool ok = insert_individual(instance, std::move(*child), m, feasible, infeasible, best, weights);
      // insert_individual changes the best only when it improves, so any change in cost or
      // iteration means this child is the new best.
      const bool became_best = ok && best &&
                               (!had_best || best->cost != best_before || best->iteration != best_iteration_before);
      if (became_best) last_reset = m;
    }

    far_feasible.sync(feasible);
    far_infeasible.sync(infeasible);
    // Trimming at 30 brings the subpopulation back to 10.
    if (feasible.size() >= 30) survivors_with(feasible, far_feasible, buffers, fit_scratch);
    if (infeasible.size() >= 30) survivors_with(infeasible, far_infeasible, buffers, fit_scratch);

    // Every 100 iterations: optional trace, weight adaptation, then all penalised costs are priced
    // again with the new weights.
    if (m % 100 == 0) {
      if (!infeasible.empty() && debug_requested()) {
        const std::string line = trace_line(instance, m, feasible, infeasible, best, weights);
        if (monitor != nullptr && monitor->trace != nullptr) {
          monitor->trace(monitor->context, line.c_str());
        } else {
          write_stderr(line);
        }
      }
      const bool have_feasible = !feasible.empty();
      adapt(weights.load, kept_load, have_feasible);
      adapt(weights.duration, kept_duration, have_feasible);
      adapt(weights.stops, kept_stops, have_feasible);
      adapt(weights.depot, kept_depots, have_feasible);
      for (Subpopulation* pop : {&feasible, &infeasible}) {
        for (Individual& ind : *pop) {
          // Individuals hold no caches, so each one is reassembled to be priced again.
          const Solution s = Solution::assemble(instance, ind.routes, ind.route_depot);
          ind.penalised_cost = penalised_cost(s, instance, weights);
        }
      }
    }
  }
  // Empty only if no feasible individual was ever stored.
  return best;
}

}  // namespace larkspur
