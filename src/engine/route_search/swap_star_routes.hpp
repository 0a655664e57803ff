// Swap-star over whole pairs of routes: every unit of one route against
// every unit of a neighbouring route, each going to its cheapest place in
// the other, and every unit alone moved to its cheapest place in the other;
// the best of these moves for the pair is applied. Two routes are neighbours when a unit of one counts a unit of
// the other among its five nearest: the search sees travel costs only, not the
// places' coordinates, so this stands in for overlapping sectors around the
// depot. A pair is tried again only after one of its routes changed.
// Defined inline and included by local_search.cpp alone.
#pragma once

#include "route_search/insertion_places.hpp"
#include "route_search/local_search_core.hpp"

namespace larkspur {

// A route is near another when one of its units is among the 5 nearest of
// one of the other's units.
constexpr std::size_t NEAR_ROUTE_UNITS = 5;

inline UnitAt LocalSearch::unit_at(std::size_t route, std::size_t position) const {
  const Route& ra = s_.routes[route];
  const RouteCache& ka = s_.caches[route];
  UnitAt at;
  at.u = ra[position];
  at.route = route;
  at.position = position;
  at.stops = ra.size();
  at.depot = s_.route_depot[route];
  at.depot_node = in_.depots[at.depot];
  at.prev = position == 0 ? at.depot_node : ra[position - 1];
  at.next = position + 1 == at.stops ? at.depot_node : ra[position + 1];
  at.old_cost = ws_.summary[route].cost;
  at.span = c(at.prev, at.next);
  at.row = in_.matrix->row(static_cast<std::size_t>(at.u));
  at.gain = c(at.prev, at.u) + c(at.u, at.next) - at.span;
  at.without = rcost(ka.travel - at.gain, ka.load - in_.demand[at.u], ka.service - in_.service[at.u], at.stops - 1);
  return at;
}

inline bool LocalSearch::swap_star_pair(std::size_t A, std::size_t B) {
  const double* dem = in_.demand.data();
  const double* srv = in_.service.data();
  const RouteCache& ka = s_.caches[A];
  const RouteCache& kb = s_.caches[B];
  const Route& ra = s_.routes[A];
  const Route& rb = s_.routes[B];
  const double threshold = ws_.summary[A].cost + ws_.summary[B].cost - 1e-9;
  if (in_.mirrored) {
    // One table of the travel between the two routes' stops prices every
    // place of each stop in the other route, and every bridge: the matrix
    // is read once per pair of stops instead of once per priced place.
    const std::size_t la = ra.size(), lb = rb.size();
    const std::uint64_t da = depot_node(A), db = depot_node(B);
    std::vector<double>& cross = ws_.star_cross;
    if (cross.size() < la * lb) cross.resize(la * lb);
    for (auto* v : {&ws_.star_depot_a, &ws_.star_gain_a, &ws_.star_span_a})
      if (v->size() < la) v->resize(la);
    for (auto* v : {&ws_.star_depot_b, &ws_.star_gain_b, &ws_.star_span_b})
      if (v->size() < lb) v->resize(lb);
    if (ws_.star_places_a.size() < la) ws_.star_places_a.resize(la);
    if (ws_.star_places_b.size() < lb) ws_.star_places_b.resize(lb);
    double* to_b_depot = ws_.star_depot_a.data();  // per stop of A: travel to B's depot
    double* to_a_depot = ws_.star_depot_b.data();  // per stop of B: travel to A's depot
    double* gain_a = ws_.star_gain_a.data();
    double* gain_b = ws_.star_gain_b.data();
    double* span_a = ws_.star_span_a.data();
    double* span_b = ws_.star_span_b.data();
    for (std::size_t i = 0; i < la; ++i) {
      const double* row = in_.matrix->row(static_cast<std::size_t>(ra[i]));
      double* out = cross.data() + i * lb;
      for (std::size_t j = 0; j < lb; ++j) out[j] = row[rb[j]];
      to_b_depot[i] = row[db];
      const std::uint64_t prev = i == 0 ? da : ra[i - 1], next = i + 1 == la ? da : ra[i + 1];
      span_a[i] = c(prev, next);
      gain_a[i] = ka.arc[i] + ka.arc[i + 1] - span_a[i];
    }
    for (std::size_t j = 0; j < lb; ++j) {
      to_a_depot[j] = c(rb[j], da);
      const std::uint64_t prev = j == 0 ? db : rb[j - 1], next = j + 1 == lb ? db : rb[j + 1];
      span_b[j] = c(prev, next);
      gain_b[j] = kb.arc[j] + kb.arc[j + 1] - span_b[j];
    }
    // Three cheapest places of each stop of A in B, and of each of B in A.
    for (std::size_t i = 0; i < la; ++i) {
      const double* x = cross.data() + i * lb;
      SearchWorkspace::Places& e = ws_.star_places_a[i];
      e.count = 0;
      for (std::size_t p = 0; p <= lb; ++p) {
        const double in = p == 0 ? to_b_depot[i] : x[p - 1];
        const double out = p == lb ? to_b_depot[i] : x[p];
        keep_place(e, in + out - kb.arc[p], static_cast<std::uint32_t>(p));
      }
    }
    for (std::size_t j = 0; j < lb; ++j) {
      SearchWorkspace::Places& e = ws_.star_places_b[j];
      e.count = 0;
      for (std::size_t p = 0; p <= la; ++p) {
        const double in = p == 0 ? to_a_depot[j] : cross[(p - 1) * lb + j];
        const double out = p == la ? to_a_depot[j] : cross[p * lb + j];
        keep_place(e, in + out - ka.arc[p], static_cast<std::uint32_t>(p));
      }
    }
    // The best move of the pair: a swap of u and v, each at its cheapest
    // place in the other route, or u or v alone moved to its cheapest
    // place in the other route (priced from the same places).
    enum class Kind { none, swap, u_to_b, v_to_a };
    Kind kind = Kind::none;
    double best_cost = threshold;
    std::size_t best_i = 0, best_j = 0;
    InsertionPoint best_u, best_v;
    for (std::size_t i = 0; i < la; ++i) {
      const std::uint64_t u = ra[i];
      const double* x = cross.data() + i * lb;
      for (std::size_t j = 0; j < lb; ++j) {
        const std::uint64_t v = rb[j];
        const double load_a = ka.load - dem[u] + dem[v], service_a = ka.service - srv[u] + srv[v];
        const double load_b = kb.load - dem[v] + dem[u], service_b = kb.service - srv[v] + srv[u];
        // Bound: both routes after the removals with the loads exchanged, as
        // if each insertion cost nothing.
        if (!(best_cost > rcost(ka.travel - gain_a[i], load_a, service_a, la) +
                              rcost(kb.travel - gain_b[j], load_b, service_b, lb)))
          continue;
        const double bridge_u = (j == 0 ? to_b_depot[i] : x[j - 1]) + (j + 1 == lb ? to_b_depot[i] : x[j + 1]) - span_b[j];
        const double bridge_v = (i == 0 ? to_a_depot[j] : cross[(i - 1) * lb + j]) +
                                (i + 1 == la ? to_a_depot[j] : cross[(i + 1) * lb + j]) - span_a[i];
        const InsertionPoint put_u = place_without(ws_.star_places_a[i], j, bridge_u);
        const InsertionPoint put_v = place_without(ws_.star_places_b[j], i, bridge_v);
        const double na = rcost(ka.travel - gain_a[i] + put_v.added, load_a, service_a, la);
        const double nb_cost = rcost(kb.travel - gain_b[j] + put_u.added, load_b, service_b, lb);
        if (!(best_cost > na + nb_cost)) continue;
        kind = Kind::swap;
        best_cost = na + nb_cost;
        best_i = i;
        best_j = j;
        best_u = put_u;
        best_v = put_v;
      }
    }
    if (la > 1) {
      for (std::size_t i = 0; i < la; ++i) {
        const std::uint64_t u = ra[i];
        const SearchWorkspace::Places& e = ws_.star_places_a[i];
        const double total = rcost(ka.travel - gain_a[i], ka.load - dem[u], ka.service - srv[u], la - 1) +
                             rcost(kb.travel + e.added[0], kb.load + dem[u], kb.service + srv[u], lb + 1);
        if (!(best_cost > total)) continue;
        kind = Kind::u_to_b;
        best_cost = total;
        best_i = i;
        best_u = InsertionPoint{e.position[0], e.added[0]};
      }
    }
    if (lb > 1) {
      for (std::size_t j = 0; j < lb; ++j) {
        const std::uint64_t v = rb[j];
        const SearchWorkspace::Places& e = ws_.star_places_b[j];
        const double total = rcost(ka.travel + e.added[0], ka.load + dem[v], ka.service + srv[v], la + 1) +
                             rcost(kb.travel - gain_b[j], kb.load - dem[v], kb.service - srv[v], lb - 1);
        if (!(best_cost > total)) continue;
        kind = Kind::v_to_a;
        best_cost = total;
        best_j = j;
        best_v = InsertionPoint{e.position[0], e.added[0]};
      }
    }
    if (kind == Kind::none) return false;
    Route& wa = s_.routes[A];
    Route& wb = s_.routes[B];
    const double change = best_cost - (ws_.summary[A].cost + ws_.summary[B].cost);
    if (kind == Kind::swap) {
      const std::uint64_t u = wa[best_i], v = wb[best_j];
      before(MoveKind::swap_star, change, A, B);
      erase_at(wa, best_i);
      insert_at(wa, best_v.position, v);
      erase_at(wb, best_j);
      insert_at(wb, best_u.position, u);
    } else if (kind == Kind::u_to_b) {
      const std::uint64_t u = wa[best_i];
      before(MoveKind::swap_star, change, A, B);
      erase_at(wa, best_i);
      insert_at(wb, best_u.position, u);
    } else {
      const std::uint64_t v = wb[best_j];
      before(MoveKind::swap_star, change, A, B);
      erase_at(wb, best_j);
      insert_at(wa, best_v.position, v);
    }
    touched(A);
    touched(B);
    after();
    return true;
  }
  for (std::size_t i = 0; i < ra.size(); ++i) {
    const UnitAt at = unit_at(A, i);
    for (std::size_t j = 0; j < rb.size(); ++j) {
      const std::uint64_t v = rb[j];
      NeighbourAt nb;
      nb.v = v;
      nb.route = B;
      nb.position = j;
      nb.stops = rb.size();
      nb.old_cost = ws_.summary[B].cost;
      nb.depot_node = ws_.summary[B].depot;
      nb.prev = j == 0 ? nb.depot_node : rb[j - 1];
      nb.next = j + 1 == nb.stops ? nb.depot_node : rb[j + 1];
      nb.threshold = threshold;
      nb.row = in_.matrix->row(static_cast<std::size_t>(v));
      // Bound: both routes after the removals with the loads exchanged, as
      // if each insertion cost nothing. Pairs that cannot gain even then are
      // not priced.
      const double gain_v = c(nb.prev, v) + c(v, nb.next) - c(nb.prev, nb.next);
      const double la = rcost(ka.travel - at.gain, ka.load - dem[at.u] + dem[v], ka.service - srv[at.u] + srv[v],
                              at.stops);
      const double lb = rcost(kb.travel - gain_v, kb.load - dem[v] + dem[at.u], kb.service - srv[v] + srv[at.u],
                              nb.stops);
      if (!(threshold > la + lb)) continue;
      if (swap_star(at, nb)) return true;
    }
  }
  return false;
}

inline bool LocalSearch::swap_star_routes() {
  const std::size_t m = s_.routes.size();
  const std::uint64_t since = ws_.star_since;
  ws_.star_since = ws_.last_version;
  ws_.near_route.assign(m, 0);
  bool improved = false;
  for (std::size_t A = 0; A < m; ++A) {
    if (s_.routes[A].empty()) continue;
    // The later routes near A, each once.
    ws_.near_list.clear();
    for (std::uint64_t u : s_.routes[A]) {
      const std::vector<std::uint64_t>& near = in_.neighbours[u];
      const std::size_t count = near.size() < NEAR_ROUTE_UNITS ? near.size() : NEAR_ROUTE_UNITS;
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t B = ws_.route_of[near[k]];
        if (B > A && !ws_.near_route[B]) {
          ws_.near_route[B] = 1;
          ws_.near_list.push_back(B);
        }
      }
    }
    for (std::uint32_t B : ws_.near_list) {
      ws_.near_route[B] = 0;
      if (ws_.out_of_time()) return improved;
      if (s_.routes[A].empty() || s_.routes[B].empty()) continue;
      if (ws_.version[A] <= since && ws_.version[B] <= since) continue;
      if (swap_star_pair(A, B)) {
        improved = true;
        for (std::uint32_t r : ws_.changed) map_route(r);
        ws_.changed.clear();
      }
    }
  }
  return improved;
}

}  // namespace larkspur
