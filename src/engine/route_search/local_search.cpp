#include "route_search/local_search.hpp"

#include <algorithm>
#include <vector>

#include "route_search/local_search_core.hpp"
#include "route_search/moves_chain.hpp"
#include "route_search/moves_exchange.hpp"
#include "route_search/moves_relocate.hpp"
#include "route_search/moves_two_opt_star.hpp"
#include "route_search/swap_star.hpp"
#include "route_search/swap_star_routes.hpp"

namespace larkspur {

InsertionPoint cheapest_position(const VrpInstance& instance, const Route& route, std::uint64_t x,
                                 std::uint64_t depot_node) {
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

void LocalSearch::run(EngineRng& rng) {
  const std::size_t n = in_.node_count();
  if (ws_.route_of.size() < n) {
    ws_.route_of.resize(n);
    ws_.position_of.resize(n);
  }
  ws_.settled.assign(s_.routes.size(), 0);
  ws_.version.resize(s_.routes.size());
  ws_.mapped.assign(s_.routes.size(), 0);
  call_start_ = next_version();
  for (std::uint64_t& v : ws_.version) v = next_version();
  counts_changed_ = ws_.last_version;
  std::size_t stops = 0;
  for (const Route& route : s_.routes) stops += route.size();
  ws_.slot_of.assign(s_.routes.size(), 0);
  ws_.slot_owner.assign(std::max<std::size_t>(1, stops / 12), 0);
  ws_.next_slot = 0;
  if (ws_.clean_since.size() < n) ws_.clean_since.resize(n, 0);
  if (ws_.swept_instance != &in_ || ws_.swept.size() < n) {
    ws_.swept_instance = &in_;
    ws_.swept.assign(n, 0);
    ws_.swept_next.assign(n, 0);
    ws_.swept_first.assign(n, 0);
    ws_.swept_depot.assign(n, 0);
    ws_.scanned.assign(n, 0);
    ws_.scanned_next.assign(n, 0);
    ws_.scanned_first.assign(n, 0);
    ws_.scanned_depot.assign(n, 0);
    ws_.scanned_place.assign(n, 0);
  }
  std::uint64_t passes = 0;
  for (;;) {
    if (ws_.out_of_time()) return;
    bool improved = false;
    // Each route alone. A route that came out of this unchanged and has
    // not changed since would come out unchanged again: skip it.
    for (std::size_t r = 0; r < s_.routes.size(); ++r) {
      if (ws_.settled[r]) continue;
      bool changed = false;
      const std::size_t len = s_.routes[r].size();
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
      for (std::size_t r = 0; r < s_.routes.size(); ++r) improved |= reassign_depot(r);
    }
    // Position map and route costs of the routes changed since they were
    // last taken, and the shuffled scan order.
    ws_.order.clear();
    ws_.summary.resize(s_.routes.size());
    ws_.mapped.resize(s_.routes.size(), 0);
    for (std::size_t r = 0; r < s_.routes.size(); ++r) {
      const Route& route = s_.routes[r];
      ws_.order.insert(ws_.order.end(), route.begin(), route.end());
      if (ws_.mapped[r] != ws_.version[r]) map_route(r);
    }
    ws_.changed.clear();
    rng.shuffle(ws_.order);
    for (std::uint64_t u : ws_.order) {
      if (move_between_routes(u)) {
        improved = true;
        if (!ws_.keep_scanning) break;
        ws_.summary.resize(s_.routes.size());
        ws_.mapped.resize(s_.routes.size(), 0);
        for (std::uint32_t r : ws_.changed) map_route(r);
        ws_.changed.clear();
      }
    }
    if (ws_.wide_moves && !ws_.out_of_time()) improved |= swap_star_routes();
    drop_empty_routes();
    if (improved && passes < 20000) {
      ++passes;
    } else {
      return;
    }
  }
}

void LocalSearch::map_route(std::size_t r) {
  const Route& route = s_.routes[r];
  for (std::size_t p = 0; p < route.size(); ++p) {
    ws_.route_of[route[p]] = static_cast<std::uint32_t>(r);
    ws_.position_of[route[p]] = static_cast<std::uint32_t>(p);
  }
  if (ws_.mapped.size() <= r) ws_.mapped.resize(r + 1, 0);
  ws_.mapped[r] = ws_.version[r];
  SearchWorkspace::RouteSummary& sum = ws_.summary[r];
  if (route.empty()) {
    // Emptied during a pass that goes on after its moves; it takes nothing.
    sum = SearchWorkspace::RouteSummary{};
    return;
  }
  const RouteCache& k = s_.caches[r];
  sum.cost = cost_of(r);
  sum.travel = k.travel;
  sum.load = k.load;
  sum.service = k.service;
  sum.first = route[0];
  sum.depot = depot_node(r);
  sum.depot_first = c(sum.depot, sum.first);
  sum.stops = route.size();
}

void LocalSearch::drop_empty_routes() {
  const std::size_t m = s_.routes.size();
  ws_.mapped.resize(m, 0);
  // Routes before the first empty one keep their places and side data.
  std::size_t kept = 0;
  while (kept < m && !s_.routes[kept].empty()) ++kept;
  if (kept == m) return;
  for (std::size_t i = kept; i < m; ++i) {
    const std::uint32_t slot = ws_.slot_of[i];
    if (s_.routes[i].empty()) {
      if (slot != 0) ws_.slot_owner[slot - 1] = 0;
      continue;
    }
    ws_.settled[kept] = ws_.settled[i];
    ws_.version[kept] = ws_.version[i];
    // A route that moves to another index is mapped again.
    ws_.mapped[kept] = kept == i ? ws_.mapped[i] : 0;
    ws_.slot_of[kept] = slot;
    if (slot != 0) ws_.slot_owner[slot - 1] = static_cast<std::uint32_t>(kept + 1);
    ++kept;
  }
  if (kept == m) return;
  for (std::size_t i = 0; i < m; ++i)
    if (s_.routes[i].empty()) counted(s_.route_depot[i]);
  remove_empty_routes(s_);
  ws_.settled.resize(kept);
  ws_.version.resize(kept);
  ws_.mapped.resize(kept);
  ws_.slot_of.resize(kept);
  // Versions travel with their routes: a version names one state of one
  // route wherever it stands, so nothing cached by version goes stale.
}

bool LocalSearch::move_between_routes(std::uint64_t u) {
  const double* dem = in_.demand.data();
  const double* srv = in_.service.data();
  UnitAt at;
  at.u = u;
  at.route = ws_.route_of[u];
  at.position = ws_.position_of[u];
  const Route& ra = s_.routes[at.route];
  const RouteCache& ka = s_.caches[at.route];
  at.stops = ra.size();
  at.depot = s_.route_depot[at.route];
  at.depot_node = in_.depots[at.depot];
  at.prev = at.position == 0 ? at.depot_node : ra[at.position - 1];
  at.next = at.position + 1 == at.stops ? at.depot_node : ra[at.position + 1];
  at.old_cost = ws_.summary[at.route].cost;
  // The route's arcs into and out of u are cached with the route.
  at.row = in_.matrix->row(static_cast<std::size_t>(u));
  at.span = ka.span[at.position];
  at.gain = ka.arc[at.position] + ka.arc[at.position + 1] - at.span;
  const std::uint64_t count_a = s_.routes_per_depot[at.depot];
  at.without = at.stops > 1 ? rcost(ka.travel - at.gain, ka.load - dem[u], ka.service - srv[u], at.stops - 1)
                            : 0.0 + (excess(at.depot, count_a - 1) - excess(at.depot, count_a));

  // When u found no move before and neither its route nor the depot
  // counts changed since, a move can only appear with a route that did
  // change: every other move would be priced exactly as before and fail
  // again. Skipping those keeps the first improving move the same.
  const std::uint64_t clean = ws_.clean_since[u];
  const bool partial = clean > call_start_ && counts_changed_ <= clean && ws_.version[at.route] <= clean;

  if (at.stops > 1 && !partial && new_route(at)) return true;
  if (!partial && swap_in_route(at)) return true;
  if (insert_first(at, partial, clean)) return true;

  // D1 to D5 with each neighbour in another route (of those changed since
  // when partial). While one neighbour's moves are priced, the matrix
  // reads of the next one's are under way.
  const std::uint64_t* near = in_.neighbours[u].data();
  const std::size_t count = in_.neighbours[u].size();
  const std::uint32_t* route_of = ws_.route_of.data();
  const std::uint64_t* version = ws_.version.data();
  const std::size_t nodes = in_.node_count();
  const bool mirrored = in_.mirrored;
  // The neighbours to price, one bit each, taken without a jump per
  // neighbour: which ones they are follows no pattern. Nothing read here
  // changes before a move is applied, and the scan ends at the first one.
  LARKSPUR_CHECK(count <= 64, "neighbour lists hold at most 64 units");
  std::uint64_t priced = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t B = route_of[near[k]];
    const bool open = (B != at.route) & !(partial & (version[B] <= clean));
    priced |= static_cast<std::uint64_t>(open) << k;
  }
  while (priced != 0) {
    const std::size_t k = lowest_bit(priced);
    priced &= priced - 1;
    const std::uint64_t v = near[k];
    const std::size_t following = priced != 0 ? lowest_bit(priced) : count;
    if (mirrored && following < count) {
      const std::uint64_t w = near[following];
      const double* row_w = in_.matrix->row(static_cast<std::size_t>(w));
      prefetch(at.row + w);
      prefetch(row_w + at.prev);
      prefetch(row_w + at.next);
    }
    const std::size_t B = route_of[v];
    // Swap-star looks up u's kept places in B and v's in u's route:
    // scattered entries, whose reads start while the cheaper moves are
    // priced.
    if (!ws_.wide_moves) {
      const std::uint32_t slot_b = ws_.slot_of[B], slot_a = ws_.slot_of[at.route];
      if (slot_b != 0) prefetch(ws_.insertions.data() + (slot_b - 1) * nodes + u);
      if (slot_a != 0) prefetch(ws_.insertions.data() + (slot_a - 1) * nodes + v);
    }
    const Route& rb = s_.routes[B];
    NeighbourAt nb;
    nb.v = v;
    nb.route = B;
    nb.position = ws_.position_of[v];
    nb.stops = rb.size();
    nb.old_cost = ws_.summary[B].cost;
    nb.depot_node = ws_.summary[B].depot;
    nb.prev = nb.position == 0 ? nb.depot_node : rb[nb.position - 1];
    nb.next = nb.position + 1 == nb.stops ? nb.depot_node : rb[nb.position + 1];
    nb.threshold = at.old_cost + nb.old_cost - 1e-9;
    nb.row = in_.matrix->row(static_cast<std::size_t>(v));
    // The wider neighbourhood tries swap-star over whole pairs of routes
    // after each pass instead of with each neighbour.
    if (insert_after(at, nb) || insert_before(at, nb) || swap_pair(at, nb) || exchange_tails(at, nb) ||
        (ws_.wide_moves ? relocate_pair(at, nb) || swap_pairs(at, nb) || exchange_tails_reversed(at, nb)
                        : swap_star(at, nb)))
      return true;
  }
  ws_.clean_since[u] = ws_.last_version;
  return false;
}

void improve_solution(const VrpInstance& instance, Solution& solution, const PenaltyWeights& weights,
                      EngineRng& rng, SearchWorkspace& workspace) {
  LocalSearch(instance, solution, weights, workspace).run(rng);
}

void improve_solution(const VrpInstance& instance, Solution& solution, const PenaltyWeights& weights,
                      EngineRng& rng) {
  SearchWorkspace ws;
  improve_solution(instance, solution, weights, rng, ws);
}

}  // namespace larkspur
