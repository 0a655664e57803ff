/*
 * Prices routes with time windows under penalty weights and improves them by a first-improvement
 * local search. WindowedProblem::build fixes the windows and, for each unit, a neighbour list
 * ranked by travel and window friction; measure_route, windowed_route_cost, windowed_standing and
 * windowed_penalised_cost judge whole solutions from scratch. WindowedLocalSearch holds each route
 * as depot, stops, depot, with prefix and suffix segments and running travel and load kept by
 * refresh. load must run before any move, and store reads the result back. Each move method prices
 * a candidate from those caches, writes the new stop lists into next_a_ and next_b_, and hands
 * them to apply, which rebuilds the routes and advances step_.
 */
#include "route_search/windowed_local_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace larkspur {

namespace {

// Key given to a pair whose closeness is NaN, so that it sorts after every finite key.
constexpr double INF = std::numeric_limits<double>::infinity();

double positive(double x) { return x > 0.0 ? x : 0.0; }

}  // namespace

// Depots get zero service, so a route's segment and duration carry service only for its units.
WindowedProblem WindowedProblem::build(const VrpInstance& instance, Span<std::uint64_t> units,
                                       Span<double> earliest, Span<double> latest) {
  WindowedProblem p;
  p.instance = &instance;
  p.windows.earliest = earliest.to_vector();
  p.windows.latest = latest.to_vector();
  p.windows.service = instance.service;
  for (std::uint64_t d : instance.depots) p.windows.service[d] = 0.0;

  // Closeness of j to i: the travel between them plus the waiting (weighed
  // lightly) and the time warp (weighed fully) that visiting one right
  // after the other would cause, the better of the two orders.
  const std::size_t n = instance.node_count();
  p.neighbours.assign(n, {});
  // At most this many neighbours per unit; when there are fewer other units, each of them is kept.
  constexpr std::size_t LIST = 40;
  const TimeWindows& w = p.windows;
  // Key of j visited right after i. wait assumes i starts at its latest and warp that it starts at
  // its earliest, so each is the least the pair can force. Example: i with window [0, 10] and
  // service 2, j with window [30, 40], and travel 5 give wait 30 - 5 - 2 - 10 = 13, warp 0 and key
  // 5 + 2.6 = 7.6.
  auto after = [&](std::uint64_t i, std::uint64_t j) {
    const double t = instance.c(i, j);
    const double wait = positive(w.earliest[j] - t - w.service[i] - w.latest[i]);
    const double warp = positive(w.earliest[i] + w.service[i] + t - w.latest[j]);
    double key = t + 0.2 * wait + warp;
    // A NaN, which infinite windows can produce, compares false both ways and would break the
    // ordering partial_sort relies on.
    if (std::isnan(key)) key = INF;
    return key;
  };
  std::vector<std::pair<double, std::size_t>> candidates;
  candidates.reserve(units.size());
  for (std::uint64_t v : units) {
    candidates.clear();
    for (std::size_t k = 0; k < units.size(); ++k) {
      const std::uint64_t u = units[k];
      if (u == v) continue;
      // Each candidate takes the nearer of the two orders, paired with u's index in units, so ties
      // fall to the earlier unit.
      candidates.emplace_back(std::min(after(v, u), after(u, v)), k);
    }
    const std::size_t keep = std::min(LIST, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end());
    auto& list = p.neighbours[v];
    // Lists hold units only; depots and nodes outside units keep empty lists.
    for (std::size_t k = 0; k < keep; ++k) list.push_back(units[candidates[k].second]);
  }
  return p;
}

// An empty route returns before any measuring. Otherwise travel is summed arc by arc from depot
// back to depot, and duration and time warp come from the route's joined segment.
RouteMeasure measure_route(const WindowedProblem& problem, const Route& route, std::uint64_t depot_node) {
  RouteMeasure m;
  m.stops = route.size();
  if (route.empty()) return m;
  const TimeWindowSegment s = route_segment(*problem.instance->matrix, problem.windows, route, depot_node);
  std::uint64_t at = depot_node;
  for (std::uint64_t u : route) {
    m.travel += problem.c(at, u);
    m.load += problem.instance->demand[u];
    at = u;
  }
  m.travel += problem.c(at, depot_node);
  m.duration = s.duration;
  m.time_warp = s.time_warp;
  return m;
}

// Every term past fixed cost plus travel is a weight times an amount over a limit, so a route
// within every limit and window pays no penalty. An empty route costs nothing, not even the fixed
// cost. Example: capacity 100, load 120 and load weight 10 add 200.
double windowed_route_cost(const WindowedProblem& problem, const WindowedWeights& weights,
                           const RouteMeasure& r) {
  if (r.stops == 0) return 0.0;
  const VrpInstance& in = *problem.instance;
  double cost = in.fixed_cost + r.travel;
  if (in.capacity < r.load) cost += weights.limits.load * (r.load - in.capacity);
  if (in.max_stops != NO_LIMIT) {
    const double s = static_cast<double>(in.max_stops), k = static_cast<double>(r.stops);
    if (s < k) cost += weights.limits.stops * (k - s);
  }
  if (in.max_length < r.duration) cost += weights.limits.duration * (r.duration - in.max_length);
  return cost + weights.time_warp * r.time_warp;
}

// Clears a flag for each limit that some nonempty route, or some depot's count of nonempty routes,
// breaks. Real-valued measures get a tolerance of 1e-9; empty routes are neither checked nor
// counted.
WindowedStanding windowed_standing(const WindowedProblem& problem, const std::vector<Route>& routes,
                                   const std::vector<std::size_t>& route_depot) {
  const VrpInstance& in = *problem.instance;
  WindowedStanding st;
  std::vector<std::uint64_t> used(in.depots.size(), 0);
  for (std::size_t r = 0; r < routes.size(); ++r) {
    if (routes[r].empty()) continue;
    ++used[route_depot[r]];
    const RouteMeasure m = measure_route(problem, routes[r], in.depots[route_depot[r]]);
    if (m.load > in.capacity + 1e-9) st.load = false;
    if (m.duration > in.max_length + 1e-9) st.duration = false;
    if (in.max_stops != NO_LIMIT && m.stops > in.max_stops) st.stops = false;
    if (m.time_warp > 1e-9) st.windows = false;
  }
  for (std::size_t d = 0; d < used.size(); ++d) {
    if (in.routes_available[d] != NO_LIMIT && used[d] > in.routes_available[d]) st.depots = false;
  }
  return st;
}

// Sum of windowed_route_cost over the nonempty routes plus, for each depot, the depot weight times
// the routes used beyond its limit.
double windowed_penalised_cost(const WindowedProblem& problem, const WindowedWeights& weights,
                               const std::vector<Route>& routes, const std::vector<std::size_t>& route_depot) {
  const VrpInstance& in = *problem.instance;
  std::vector<std::uint64_t> used(in.depots.size(), 0);
  double total = 0.0;
  for (std::size_t r = 0; r < routes.size(); ++r) {
    if (routes[r].empty()) continue;
    ++used[route_depot[r]];
    total += windowed_route_cost(problem, weights, measure_route(problem, routes[r], in.depots[route_depot[r]]));
  }
  for (std::size_t d = 0; d < used.size(); ++d) {
    const std::uint64_t limit = in.routes_available[d];
    if (used[d] > limit) total += weights.limits.depot * static_cast<double>(used[d] - limit);
  }
  return total;
}

// ---- the local search ----

WindowedLocalSearch::WindowedLocalSearch(const WindowedProblem& problem)
    : p_(problem), in_(*problem.instance), depots_(problem.instance->depots.size()) {}

// The route cost without its duration and time-warp penalties, so it needs only travel, load and
// stops. full_cost adds those penalties on top, so with nonnegative weights this is a lower bound
// that the moves check before joining any segment.
double WindowedLocalSearch::base_cost(double travel, double load, std::uint64_t stops) const {
  if (stops == 0) return 0.0;
  double cost = in_.fixed_cost + travel;
  if (in_.capacity < load) cost += w_.limits.load * (load - in_.capacity);
  if (in_.max_stops != NO_LIMIT) {
    const double s = static_cast<double>(in_.max_stops), k = static_cast<double>(stops);
    if (s < k) cost += w_.limits.stops * (k - s);
  }
  return cost;
}

// Shape holds a candidate route's segment, travel, load and stops. A shape with no stops costs
// nothing, whatever segment it still carries.
double WindowedLocalSearch::full_cost(const Shape& s) const {
  if (s.stops == 0) return 0.0;
  double cost = base_cost(s.travel, s.load, s.stops);
  if (in_.max_length < s.segment.duration) cost += w_.limits.duration * (s.segment.duration - in_.max_length);
  return cost + w_.time_warp * s.segment.time_warp;
}

// Depot penalty for running `routes` routes from a depot. Example: limit 3, five routes and depot
// weight 50 give 100. Moves price the difference of two such calls.
double WindowedLocalSearch::excess(std::size_t depot, std::uint64_t routes) const {
  const std::uint64_t limit = in_.routes_available[depot];
  return routes > limit ? w_.limits.depot * static_cast<double>(routes - limit) : 0.0;
}

void WindowedLocalSearch::refresh(std::size_t r) {
  LsRoute& x = routes_[r];
  const std::size_t size = x.nodes.size();
  // Each LsRoute here is built with both depot ends, so size is at least 2 and k is the number of
  // stops.
  const std::size_t k = size - 2;
  x.pre.resize(size);
  x.suf.resize(size);
  x.stops_from.resize(size);
  x.travel_to.resize(size);
  x.back_travel_to.resize(size);
  x.load_to.resize(size);
  const double* dem = in_.demand.data();
  x.pre[0] = visit(x.depot_node);
  x.travel_to[0] = 0.0;
  x.back_travel_to[0] = 0.0;
  x.load_to[0] = 0.0;
  for (std::size_t p = 1; p < size; ++p) {
    x.pre[p] = join(x.pre[p - 1], visit(x.nodes[p]));
    // Example: nodes D, 3, 7, D give travel_to 0, c(D,3), c(D,3) + c(3,7) and then the full loop,
    // which becomes travel.
    x.travel_to[p] = x.travel_to[p - 1] + p_.c(x.nodes[p - 1], x.nodes[p]);
    x.back_travel_to[p] = x.back_travel_to[p - 1] + p_.c(x.nodes[p], x.nodes[p - 1]);
    // The closing depot adds no demand, so load_to[k + 1] equals load_to[k].
    x.load_to[p] = x.load_to[p - 1] + (p <= k ? dem[x.nodes[p]] : 0.0);
  }
  x.suf[size - 1] = visit(x.depot_node);
  for (std::size_t p = size - 1; p-- > 0;) x.suf[p] = join(visit(x.nodes[p]), x.suf[p + 1]);
  // A route with no stops leaves stops_from unfilled; tail_to returns before reading it there, and
  // change_depot skips such a route.
  if (k > 0) {
    x.stops_from[k] = visit(x.nodes[k]);
    for (std::size_t p = k; p-- > 1;) x.stops_from[p] = join(visit(x.nodes[p]), x.stops_from[p + 1]);
  }
  x.travel = x.travel_to[size - 1];
  x.load = x.load_to[k];
  x.cost = full_cost(Shape{x.pre[size - 1], x.travel, x.load, k});
  // Only stops are mapped; a unit's position is its index in nodes, so the first stop is position
  // 1.
  for (std::size_t p = 1; p <= k; ++p) {
    route_of_[x.nodes[p]] = static_cast<std::uint32_t>(r);
    position_of_[x.nodes[p]] = static_cast<std::uint32_t>(p);
  }
}

// Returns an existing empty route of the depot, or appends one stamped as changed at the current
// step. Appending can reallocate routes_, so callers take references into it only afterwards.
std::size_t WindowedLocalSearch::empty_route_of(std::size_t depot) {
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    if (routes_[r].depot == depot && routes_[r].stops() == 0) return r;
  }
  LsRoute x;
  x.depot = depot;
  x.depot_node = in_.depots[depot];
  x.nodes = {x.depot_node, x.depot_node};
  x.changed = step_;
  routes_.push_back(std::move(x));
  refresh(routes_.size() - 1);
  return routes_.size() - 1;
}

// Starts a search: copies the weights, clears the per-node marks, builds one LsRoute per nonempty
// input route and counts routes per depot in used_. With step_ at 1 and every tested_ mark at 0,
// each route counts as changed since each unit was last tested, so the first look at a unit tries
// all of its neighbours. The draws come in a fixed order: one shuffle of order_, then one for each
// unit in that shuffled order.
void WindowedLocalSearch::load(const std::vector<Route>& routes, const std::vector<std::size_t>& route_depot,
                               const WindowedWeights& weights, EngineRng& rng) {
  w_ = weights;
  const std::size_t n = in_.node_count();
  route_of_.assign(n, 0);
  position_of_.assign(n, 0);
  tested_.assign(n, 0);
  used_.assign(depots_, 0);
  step_ = 1;
  passes_ = 0;
  routes_.clear();
  order_.clear();
  for (std::size_t r = 0; r < routes.size(); ++r) {
    if (routes[r].empty()) continue;
    LsRoute x;
    x.depot = route_depot[r];
    x.depot_node = in_.depots[x.depot];
    x.nodes.reserve(routes[r].size() + 2);
    x.nodes.push_back(x.depot_node);
    x.nodes.insert(x.nodes.end(), routes[r].begin(), routes[r].end());
    x.nodes.push_back(x.depot_node);
    x.changed = step_;
    routes_.push_back(std::move(x));
    refresh(routes_.size() - 1);
    ++used_[route_depot[r]];
    order_.insert(order_.end(), routes[r].begin(), routes[r].end());
  }
  rng.shuffle(order_);
  // Lists are copied from the problem before shuffling, so the problem's own order stays as built.
  if (neighbours_.size() != n) neighbours_.assign(n, {});
  for (std::uint64_t u : order_) {
    neighbours_[u] = p_.neighbours[u];
    rng.shuffle(neighbours_[u]);
  }
}

// Writes back nonempty routes without their depot ends, in routes_ order, which can include routes
// opened by new-route or depot moves.
void WindowedLocalSearch::store(std::vector<Route>& routes, std::vector<std::size_t>& route_depot) {
  routes.clear();
  route_depot.clear();
  for (const LsRoute& x : routes_) {
    if (x.stops() == 0) continue;
    routes.emplace_back(x.nodes.begin() + 1, x.nodes.end() - 1);
    route_depot.push_back(x.depot);
  }
}

// Segment of x's nodes from position p to its last stop, closed at depot node d; past the last
// stop only d remains. Its own depot reads suf directly, while another depot needs stops_from and
// one join.
TimeWindowSegment WindowedLocalSearch::tail_to(const LsRoute& x, std::size_t p, std::uint64_t d) const {
  if (p > x.stops()) return visit(d);
  if (d == x.depot_node) return x.suf[p];
  return join(x.stops_from[p], visit(d));
}

// Travel from nodes[p] onward, with the final arc redirected to d. Example: nodes D, 3, 7, D with
// p = 2 and d = E give x.travel - travel_to[2] = c(7, D), which the last two terms turn into c(7,
// E).
double WindowedLocalSearch::tail_travel(const LsRoute& x, std::size_t p, std::uint64_t d) const {
  const std::size_t k = x.stops();
  if (p > k) return 0.0;
  if (d == x.depot_node) return x.travel - x.travel_to[p];
  return x.travel - x.travel_to[p] - p_.c(x.nodes[k], x.depot_node) + p_.c(x.nodes[k], d);
}

// Applies a priced move whose new stop lists the caller left in next_a_ for route a and next_b_
// for route b, unless b equals a. step_ advances first, so both routes carry a change stamp later
// than every tested_ mark. Costs and depot excess are taken before rebuilding, so an observer gets
// the predicted change beside the change actually realised.
void WindowedLocalSearch::apply(WindowedMove kind, double change, std::size_t a, std::size_t b) {
  const double before = routes_[a].cost + (b != a ? routes_[b].cost : 0.0);
  double counts_before = 0.0;
  for (std::size_t d = 0; d < depots_; ++d) counts_before += excess(d, used_[d]);
  auto place = [&](std::size_t r, const std::vector<std::uint64_t>& stops) {
    LsRoute& x = routes_[r];
    const bool was_used = x.stops() > 0;
    x.nodes.resize(stops.size() + 2);
    x.nodes[0] = x.depot_node;
    std::copy(stops.begin(), stops.end(), x.nodes.begin() + 1);
    x.nodes.back() = x.depot_node;
    const bool is_used = !stops.empty();
    // used_ counts nonempty routes per depot, so it moves only when a route empties or fills.
    if (was_used && !is_used) --used_[x.depot];
    if (!was_used && is_used) ++used_[x.depot];
    x.changed = step_;
    refresh(r);
  };
  ++step_;
  place(a, next_a_);
  if (b != a) place(b, next_b_);
  if (observer != nullptr && observer->seen != nullptr) {
    double counts_after = 0.0;
    for (std::size_t d = 0; d < depots_; ++d) counts_after += excess(d, used_[d]);
    const double after = routes_[a].cost + (b != a ? routes_[b].cost : 0.0);
    observer->seen(observer->context, kind, change, after - before + counts_after - counts_before);
  }
}

// Tries moves of unit u against its neighbours and returns after the first one applied. A
// neighbour is skipped when neither its route nor u's has changed since u was last tested, since
// every move there was then already priced without gain. tested_[u] is stamped only when nothing
// applies, so after an applied move u is looked at again in full.
bool WindowedLocalSearch::moves_of(std::uint64_t u) {
  const std::size_t a = route_of_[u];
  const std::uint64_t tested = tested_[u];
  for (std::uint64_t v : neighbours_[u]) {
    const std::size_t b = route_of_[v];
    if (routes_[a].changed <= tested && routes_[b].changed <= tested) continue;
    const std::size_t pu = position_of_[u], pv = position_of_[v];
    if (a == b ? within(a, pu, pv) : between(a, pu, b, pv)) return true;
  }
  if (routes_[a].changed > tested && into_new_route(a, position_of_[u])) return true;
  tested_[u] = step_;
  return false;
}

// Prices moves of u (position pu of route a) against v (position pv of a different route b) in a
// fixed order, and applies the first that improves. pa and x are u's neighbours in A, and pb and y
// are v's in B; x or y may be a closing depot, which x_stop and y_stop tell. sa and sb are reused
// from move to move.
bool WindowedLocalSearch::between(std::size_t a, std::size_t pu, std::size_t b, std::size_t pv) {
  const LsRoute& A = routes_[a];
  const LsRoute& B = routes_[b];
  const double* dem = in_.demand.data();
  const std::size_t ka = A.stops(), kb = B.stops();
  const std::uint64_t u = A.nodes[pu], x = A.nodes[pu + 1], pa = A.nodes[pu - 1];
  const std::uint64_t v = B.nodes[pv], y = B.nodes[pv + 1], pb = B.nodes[pv - 1];
  const bool x_stop = pu < ka, y_stop = pv < kb;
  const double old = A.cost + B.cost;
  // A route emptied by the move no longer counts for its depot.
  const double freed_a = excess(A.depot, used_[A.depot] - 1) - excess(A.depot, used_[A.depot]);
  const double freed_b = excess(B.depot, used_[B.depot] - 1) - excess(B.depot, used_[B.depot]);
  // The saving is charged only to a shape left with no stops. B never empties in the relocations
  // and exchanges, only in 2-opt*.
  auto counts = [&](std::uint64_t sa, std::uint64_t sb) {
    return (sa == 0 ? freed_a : 0.0) + (sb == 0 ? freed_b : 0.0);
  };
  // The cheap terms first: a move that cannot pay even before its window
  // terms is not joined at all.
  auto bound = [&](const Shape& sa, const Shape& sb) {
    return base_cost(sa.travel, sa.load, sa.stops) + base_cost(sb.travel, sb.load, sb.stops) + counts(sa.stops, sb.stops) - old;
  };
  auto change = [&](const Shape& sa, const Shape& sb) {
    return full_cost(sa) + full_cost(sb) + counts(sa.stops, sb.stops) - old;
  };
  const TimeWindowSegment U = visit(u), V = visit(v);
  const double du = dem[u], dv = dem[v];
  Shape sa, sb;

  // u after v, and u before v.
  sa.travel = A.travel - p_.c(pa, u) - p_.c(u, x) + p_.c(pa, x);
  sa.load = A.load - du;
  sa.stops = ka - 1;
  sb.load = B.load + du;
  sb.stops = kb + 1;
  sb.travel = B.travel - p_.c(v, y) + p_.c(v, u) + p_.c(u, y);
  // Each candidate checks its bound first and joins segments only when the bound gains more than
  // 1e-9. Here A without u is pre up to pa joined to suf from x, and B takes U between v and y.
  if (bound(sa, sb) < -1e-9) {
    // With no stops left, A costs zero and its segment is never read, so it is not joined.
    if (sa.stops > 0) sa.segment = join(A.pre[pu - 1], A.suf[pu + 1]);
    sb.segment = join(join(B.pre[pv], U), B.suf[pv + 1]);
    const double d = change(sa, sb);
    if (improves(d)) {
      next_a_.assign(A.nodes.begin() + 1, A.nodes.end() - 1);
      // next_a_ and next_b_ hold stops only, so node position p is index p - 1. u leaves index pu
      // - 1 and enters B at index pv, just after v.
      next_a_.erase(next_a_.begin() + static_cast<std::ptrdiff_t>(pu - 1));
      next_b_.assign(B.nodes.begin() + 1, B.nodes.end() - 1);
      next_b_.insert(next_b_.begin() + static_cast<std::ptrdiff_t>(pv), u);
      apply(WindowedMove::relocate_after, d, a, b);
      return true;
    }
  }
  // Only B's travel changes for u before v; sa still holds A without u from the move above.
  sb.travel = B.travel - p_.c(pb, v) + p_.c(pb, u) + p_.c(u, v);
  if (bound(sa, sb) < -1e-9) {
    if (sa.stops > 0) sa.segment = join(A.pre[pu - 1], A.suf[pu + 1]);
    sb.segment = join(join(B.pre[pv - 1], U), B.suf[pv]);
    const double d = change(sa, sb);
    if (improves(d)) {
      next_a_.assign(A.nodes.begin() + 1, A.nodes.end() - 1);
      next_a_.erase(next_a_.begin() + static_cast<std::ptrdiff_t>(pu - 1));
      next_b_.assign(B.nodes.begin() + 1, B.nodes.end() - 1);
      next_b_.insert(next_b_.begin() + static_cast<std::ptrdiff_t>(pv - 1), u);
      apply(WindowedMove::relocate_before, d, a, b);
      return true;
    }
  }

  // u and its successor x after v, in order or reversed.
  if (x_stop) {
    // xx follows x and may be A's closing depot; removing the pair replaces A's arcs to pa and xx
    // with a single arc.
    const std::uint64_t xx = A.nodes[pu + 2];
    const TimeWindowSegment X = visit(x);
    sa.travel = A.travel - p_.c(pa, u) - p_.c(u, x) - p_.c(x, xx) + p_.c(pa, xx);
    sa.load = A.load - du - dem[x];
    sa.stops = ka - 2;
    sb.load = B.load + du + dem[x];
    sb.stops = kb + 2;
    // Both orders of the pair are tried, u then x and x then u, each placed between v and y.
    for (int reversed = 0; reversed < 2; ++reversed) {
      const std::uint64_t first = reversed ? x : u, second = reversed ? u : x;
      sb.travel = B.travel - p_.c(v, y) + p_.c(v, first) + p_.c(first, second) + p_.c(second, y);
      if (!(bound(sa, sb) < -1e-9)) continue;
      if (sa.stops > 0) sa.segment = join(A.pre[pu - 1], A.suf[pu + 2]);
      sb.segment = reversed ? join(join(join(B.pre[pv], X), U), B.suf[pv + 1])
                            : join(join(join(B.pre[pv], U), X), B.suf[pv + 1]);
      const double d = change(sa, sb);
      if (improves(d)) {
        next_a_.assign(A.nodes.begin() + 1, A.nodes.end() - 1);
        next_a_.erase(next_a_.begin() + static_cast<std::ptrdiff_t>(pu - 1),
                      next_a_.begin() + static_cast<std::ptrdiff_t>(pu + 1));
        next_b_.assign(B.nodes.begin() + 1, B.nodes.end() - 1);
        const std::uint64_t pair[2] = {first, second};
        next_b_.insert(next_b_.begin() + static_cast<std::ptrdiff_t>(pv), pair, pair + 2);
        apply(reversed ? WindowedMove::relocate_reversed : WindowedMove::relocate_pair, d, a, b);
        return true;
      }
    }
  }

  // u and v exchanged.
  sa.travel = A.travel - p_.c(pa, u) - p_.c(u, x) + p_.c(pa, v) + p_.c(v, x);
  // Demands trade places and stop counts stay, so in the bound only travel and the load penalties
  // can shift.
  sa.load = A.load - du + dv;
  sa.stops = ka;
  sb.travel = B.travel - p_.c(pb, v) - p_.c(v, y) + p_.c(pb, u) + p_.c(u, y);
  sb.load = B.load - dv + du;
  sb.stops = kb;
  if (bound(sa, sb) < -1e-9) {
    sa.segment = join(join(A.pre[pu - 1], V), A.suf[pu + 1]);
    sb.segment = join(join(B.pre[pv - 1], U), B.suf[pv + 1]);
    const double d = change(sa, sb);
    if (improves(d)) {
      next_a_.assign(A.nodes.begin() + 1, A.nodes.end() - 1);
      next_b_.assign(B.nodes.begin() + 1, B.nodes.end() - 1);
      // Each unit takes the other's index: pu - 1 in A and pv - 1 in B.
      next_a_[pu - 1] = v;
      next_b_[pv - 1] = u;
      apply(WindowedMove::swap, d, a, b);
      return true;
    }
  }

  // u and x exchanged with v, and with v and y.
  if (x_stop) {
    // u and x leave A and v takes their place, while v's place in B takes u then x, so A loses a
    // stop and B gains one.
    const std::uint64_t xx = A.nodes[pu + 2];
    const TimeWindowSegment X = visit(x);
    const double dx = dem[x];
    sa.travel = A.travel - p_.c(pa, u) - p_.c(u, x) - p_.c(x, xx) + p_.c(pa, v) + p_.c(v, xx);
    sa.load = A.load - du - dx + dv;
    sa.stops = ka - 1;
    sb.travel = B.travel - p_.c(pb, v) - p_.c(v, y) + p_.c(pb, u) + p_.c(u, x) + p_.c(x, y);
    sb.load = B.load - dv + du + dx;
    sb.stops = kb + 1;
    if (bound(sa, sb) < -1e-9) {
      sa.segment = join(join(A.pre[pu - 1], V), A.suf[pu + 2]);
      sb.segment = join(join(join(B.pre[pv - 1], U), X), B.suf[pv + 1]);
      const double d = change(sa, sb);
      if (improves(d)) {
        next_a_.assign(A.nodes.begin() + 1, A.nodes.end() - 1);
        next_a_[pu - 1] = v;
        // After v overwrites u at index pu - 1, x sits at index pu and is removed; in B, x goes in
        // right after u.
        next_a_.erase(next_a_.begin() + static_cast<std::ptrdiff_t>(pu));
        next_b_.assign(B.nodes.begin() + 1, B.nodes.end() - 1);
        next_b_[pv - 1] = u;
        next_b_.insert(next_b_.begin() + static_cast<std::ptrdiff_t>(pv), x);
        apply(WindowedMove::swap_pair_one, d, a, b);
        return true;
      }
    }
    // With y a stop too, the pairs (u, x) and (v, y) trade places whole, keeping both orders and
    // both stop counts.
    if (y_stop) {
      const std::uint64_t yy = B.nodes[pv + 2];
      const TimeWindowSegment Y = visit(y);
      const double dy = dem[y];
      sa.travel = A.travel - p_.c(pa, u) - p_.c(u, x) - p_.c(x, xx) + p_.c(pa, v) + p_.c(v, y) + p_.c(y, xx);
      sa.load = A.load - du - dx + dv + dy;
      sa.stops = ka;
      sb.travel = B.travel - p_.c(pb, v) - p_.c(v, y) - p_.c(y, yy) + p_.c(pb, u) + p_.c(u, x) + p_.c(x, yy);
      sb.load = B.load - dv - dy + du + dx;
      sb.stops = kb;
      if (bound(sa, sb) < -1e-9) {
        sa.segment = join(join(join(A.pre[pu - 1], V), Y), A.suf[pu + 2]);
        sb.segment = join(join(join(B.pre[pv - 1], U), X), B.suf[pv + 2]);
        const double d = change(sa, sb);
        if (improves(d)) {
          next_a_.assign(A.nodes.begin() + 1, A.nodes.end() - 1);
          next_b_.assign(B.nodes.begin() + 1, B.nodes.end() - 1);
          next_a_[pu - 1] = v;
          next_a_[pu] = y;
          next_b_[pv - 1] = u;
          next_b_[pv] = x;
          apply(WindowedMove::swap_pair_pair, d, a, b);
          return true;
        }
      }
    }
  }

  // 2-opt*: the tails after u and after v (or from v on) change routes.
  for (int from_v = 0; from_v < 2; ++from_v) {
    // With from_v at 0, B's tail after v moves into A after u; with 1, B's tail from v on does.
    // Either way A's tail after u goes to B after its cut. Each route keeps its own depot, so each
    // tail ends at the depot of the route that takes it.
    const std::size_t cut_b = from_v ? pv - 1 : pv;  // B keeps nodes[1 .. cut_b]
    if (!from_v && pu == ka && pv == kb) continue;    // nothing would change
    const std::uint64_t after_cut_b = B.nodes[cut_b + 1];
    const std::uint64_t before_cut_b = B.nodes[cut_b];
    // A up to u, then the arc from u to B's first moved node (or straight to A's depot when that
    // tail is empty), then B's tail redirected to A's depot.
    sa.travel = A.travel_to[pu] + p_.c(u, cut_b + 1 <= kb ? after_cut_b : A.depot_node) +
                tail_travel(B, cut_b + 1, A.depot_node);
    // Example: A's stop loads 4, 6 with pu 1 and B's 3, 5, 2 with cut_b 1 give sa.load 4 + (10 -
    // 3) = 11.
    sa.load = A.load_to[pu] + B.load - B.load_to[cut_b];
    sa.stops = pu + (kb - cut_b);
    // before_cut_b is B's opening depot when cut_b is 0. When x is not a stop, A's tail is empty
    // and B runs home straight to its depot.
    sb.travel = B.travel_to[cut_b] + p_.c(before_cut_b, x_stop ? x : B.depot_node) +
                tail_travel(A, pu + 1, B.depot_node);
    sb.load = B.load_to[cut_b] + A.load - A.load_to[pu];
    sb.stops = cut_b + (ka - pu);
    if (!(bound(sa, sb) < -1e-9)) continue;
    sa.segment = join(A.pre[pu], tail_to(B, cut_b + 1, A.depot_node));
    // B can end with no stops when cut_b is 0 and A's tail is empty; A always keeps u, so its
    // segment is joined unconditionally.
    if (sb.stops > 0) sb.segment = join(B.pre[cut_b], tail_to(A, pu + 1, B.depot_node));
    const double d = change(sa, sb);
    if (improves(d)) {
      next_a_.assign(A.nodes.begin() + 1, A.nodes.begin() + static_cast<std::ptrdiff_t>(pu + 1));
      next_a_.insert(next_a_.end(), B.nodes.begin() + static_cast<std::ptrdiff_t>(cut_b + 1), B.nodes.end() - 1);
      next_b_.assign(B.nodes.begin() + 1, B.nodes.begin() + static_cast<std::ptrdiff_t>(cut_b + 1));
      next_b_.insert(next_b_.end(), A.nodes.begin() + static_cast<std::ptrdiff_t>(pu + 1), A.nodes.end() - 1);
      apply(from_v ? WindowedMove::tails_before : WindowedMove::tails_after, d, a, b);
      return true;
    }
  }
  return false;
}

// Joins nodes i through j one visit at a time, so it costs j - i joins. The within moves use it
// for the middle stretch that neither pre nor suf covers.
TimeWindowSegment WindowedLocalSearch::stretch(const LsRoute& x, std::size_t i, std::size_t j) const {
  TimeWindowSegment s = visit(x.nodes[i]);
  for (std::size_t p = i + 1; p <= j; ++p) s = join(s, visit(x.nodes[p]));
  return s;
}

// The same nodes joined from j down to i: the segment of that stretch once it is reversed.
TimeWindowSegment WindowedLocalSearch::reversed(const LsRoute& x, std::size_t i, std::size_t j) const {
  TimeWindowSegment s = visit(x.nodes[j]);
  for (std::size_t p = j; p-- > i;) s = join(s, visit(x.nodes[p]));
  return s;
}

// Prices moves of u and v inside route a in a fixed order and applies the first that improves.
// Load and stop count stay, so worth bounds a move by its new travel alone before any segment is
// joined. v is never u, since build leaves each unit out of its own list. at(p) maps node position
// p to index p - 1 of the copy that stops() makes.
bool WindowedLocalSearch::within(std::size_t a, std::size_t pu, std::size_t pv) {
  const LsRoute& A = routes_[a];
  const std::size_t k = A.stops();
  const std::vector<std::uint64_t>& s = A.nodes;
  // The route's new travel first; only a move that could pay for itself is
  // joined and priced in full.
  auto worth = [&](double travel) { return base_cost(travel, A.load, k) - A.cost < -1e-9; };
  auto price = [&](const TimeWindowSegment& seg, double travel) {
    return full_cost(Shape{seg, travel, A.load, k}) - A.cost;
  };
  auto take = [&](WindowedMove kind, double d) {
    apply(kind, d, a, a);
    return true;
  };
  // The route's stops, ready to be rearranged; at(p) is position p.
  auto at = [&](std::size_t p) { return next_a_.begin() + static_cast<std::ptrdiff_t>(p - 1); };
  auto stops = [&]() { next_a_.assign(s.begin() + 1, s.end() - 1); };
  const std::uint64_t u = s[pu], pa = s[pu - 1], x = s[pu + 1];
  const std::uint64_t v = s[pv], y = s[pv + 1];
  const TimeWindowSegment U = visit(u);

  // u after v.
  if (pv + 1 != pu) {
    // Skipped when v already precedes u. The formula still holds when x is v: pa, u, v, y becomes
    // pa, v, u, y.
    const double travel = A.travel - p_.c(pa, u) - p_.c(u, x) + p_.c(pa, x) - p_.c(v, y) + p_.c(v, u) + p_.c(u, y);
    if (worth(travel)) {
      const TimeWindowSegment seg =
          pu < pv ? join(join(join(A.pre[pu - 1], stretch(A, pu + 1, pv)), U), A.suf[pv + 1])
                  : join(join(join(A.pre[pv], U), stretch(A, pv + 1, pu - 1)), A.suf[pu + 1]);
      const double d = price(seg, travel);
      if (improves(d)) {
        stops();
        if (pu < pv) {
          // Rotating u to the end of positions pu..pv puts it right after v. Example: stops a, u,
          // b, v, c with pu 2 and pv 4 become a, b, v, u, c.
          std::rotate(at(pu), at(pu + 1), at(pv + 1));
        } else {
          // Rotating u to the front of positions pv + 1..pu puts it right after v.
          std::rotate(at(pv + 1), at(pu), at(pu + 1));
        }
        return take(WindowedMove::relocate_after, d);
      }
    }
  }
  // u and its successor after v.
  if (pu < k && pv != pu + 1 && pv + 1 != pu) {
    // Needs x to be a stop, v not to be x, and v not already right before u; u and x keep their
    // order and land between v and y.
    const std::uint64_t xx = s[pu + 2];
    const double travel =
        A.travel - p_.c(pa, u) - p_.c(x, xx) + p_.c(pa, xx) - p_.c(v, y) + p_.c(v, u) + p_.c(x, y);
    if (worth(travel)) {
      const TimeWindowSegment X = visit(x);
      const TimeWindowSegment seg =
          pu < pv ? join(join(join(join(A.pre[pu - 1], stretch(A, pu + 2, pv)), U), X), A.suf[pv + 1])
                  : join(join(join(join(A.pre[pv], U), X), stretch(A, pv + 1, pu - 1)), A.suf[pu + 2]);
      const double d = price(seg, travel);
      if (improves(d)) {
        stops();
        if (pu < pv) {
          std::rotate(at(pu), at(pu + 2), at(pv + 1));
        } else {
          std::rotate(at(pv + 1), at(pu), at(pu + 2));
        }
        return take(WindowedMove::relocate_pair, d);
      }
    }
  }
  // u and v exchanged.
  {
    // i and j order the two positions. Adjacent ones are priced apart, because the general formula
    // would remove and add the arc between them twice.
    const std::size_t i = std::min(pu, pv), j = std::max(pu, pv);
    const std::uint64_t first = s[i], second = s[j], before = s[i - 1], after = s[j + 1];
    const TimeWindowSegment F = visit(first), S = visit(second);
    double travel;
    TimeWindowSegment seg;
    if (j == i + 1) {
      travel = A.travel - p_.c(before, first) - p_.c(first, second) - p_.c(second, after) + p_.c(before, second) +
               p_.c(second, first) + p_.c(first, after);
    } else {
      travel = A.travel - p_.c(before, first) - p_.c(first, s[i + 1]) - p_.c(s[j - 1], second) -
               p_.c(second, after) + p_.c(before, second) + p_.c(second, s[i + 1]) + p_.c(s[j - 1], first) +
               p_.c(first, after);
    }
    if (worth(travel)) {
      seg = j == i + 1 ? join(join(join(A.pre[i - 1], S), F), A.suf[j + 1])
                       : join(join(join(join(A.pre[i - 1], S), stretch(A, i + 1, j - 1)), F), A.suf[j + 1]);
      const double d = price(seg, travel);
      if (improves(d)) {
        stops();
        std::iter_swap(at(i), at(j));
        return take(WindowedMove::swap, d);
      }
    }
  }
  // 2-opt: u followed by v (or v by u), the stretch between reversed.
  {
    std::size_t i = 0, j = 0;
    // With u earlier, positions pu + 1..pv are reversed so that v follows u; with v earlier,
    // pv..pu - 1 are reversed so that v ends right before u. Adjacent positions leave i and j at
    // 0, and nothing is tried.
    if (pu + 1 < pv) {
      i = pu + 1;
      j = pv;
    } else if (pv + 1 < pu) {
      i = pv;
      j = pu - 1;
    }
    if (j > i) {
      // Inner arcs are priced in their new direction: the forward sum travel_to[j] - travel_to[i]
      // is swapped for back_travel_to[j] - back_travel_to[i], and on a symmetric matrix the two
      // cancel.
      const double travel = A.travel - p_.c(s[i - 1], s[i]) - p_.c(s[j], s[j + 1]) + p_.c(s[i - 1], s[j]) +
                            p_.c(s[i], s[j + 1]) - (A.travel_to[j] - A.travel_to[i]) +
                            (A.back_travel_to[j] - A.back_travel_to[i]);
      if (worth(travel)) {
        const TimeWindowSegment seg = join(join(A.pre[i - 1], reversed(A, i, j)), A.suf[j + 1]);
        const double d = price(seg, travel);
        if (improves(d)) {
          stops();
          std::reverse(at(i), at(j + 1));
          return take(WindowedMove::reverse, d);
        }
      }
    }
  }
  return false;
}

// Tries u alone in a new route of each depot with room, in depot order, and applies the first that
// improves. A route of the same depot holding only u is skipped, as the move would rebuild it
// unchanged. A try may open an empty route that stays in routes_ when the move is not taken; later
// calls reuse it and store drops it.
bool WindowedLocalSearch::into_new_route(std::size_t a, std::size_t pu) {
  for (std::size_t depot = 0; depot < depots_; ++depot) {
    const std::uint64_t limit = in_.routes_available[depot];
    if (limit != NO_LIMIT && used_[depot] >= limit) continue;
    if (routes_[a].stops() == 1 && routes_[a].depot == depot) continue;
    const std::size_t b = empty_route_of(depot);  // may grow routes_
    // A and B are taken only after that call, since growing routes_ can move its elements.
    const LsRoute& A = routes_[a];
    const LsRoute& B = routes_[b];
    const std::uint64_t u = A.nodes[pu], x = A.nodes[pu + 1], pa = A.nodes[pu - 1];
    const double du = in_.demand[u];
    Shape sa, sb;
    sa.travel = A.travel - p_.c(pa, u) - p_.c(u, x) + p_.c(pa, x);
    sa.load = A.load - du;
    sa.stops = A.stops() - 1;
    sb.travel = p_.c(B.depot_node, u) + p_.c(u, B.depot_node);
    sb.load = du;
    sb.stops = 1;
    // When this depot has a limit, the check above leaves room for one more route, so this term is
    // zero.
    double counts = excess(depot, used_[depot] + 1) - excess(depot, used_[depot]);
    if (sa.stops == 0) {
      // Another depot, or the check above would have skipped it.
      counts += excess(A.depot, used_[A.depot] - 1) - excess(A.depot, used_[A.depot]);
    }
    const double old = A.cost;
    if (!(base_cost(sa.travel, sa.load, sa.stops) + base_cost(sb.travel, sb.load, 1) + counts - old < -1e-9)) continue;
    if (sa.stops > 0) sa.segment = join(A.pre[pu - 1], A.suf[pu + 1]);
    // B is empty, so pre[0] and suf[1] are its two depot visits, and u is joined between them.
    sb.segment = join(join(B.pre[0], visit(u)), B.suf[1]);
    const double d = full_cost(sa) + full_cost(sb) + counts - old;
    if (improves(d)) {
      next_a_.assign(A.nodes.begin() + 1, A.nodes.end() - 1);
      next_a_.erase(next_a_.begin() + static_cast<std::ptrdiff_t>(pu - 1));
      next_b_.assign(1, u);
      apply(WindowedMove::new_route, d, a, b);
      return true;
    }
  }
  return false;
}

// Prices moving all of route r to each other depot with room, and applies the first that improves.
// Only the two depot arcs change travel; the stops keep their order, so the new segment is
// stops_from[1] between two visits of the new depot.
bool WindowedLocalSearch::change_depot(std::size_t r) {
  if (routes_[r].stops() == 0) return false;
  for (std::size_t depot = 0; depot < depots_; ++depot) {
    const LsRoute& R = routes_[r];
    if (depot == R.depot) continue;
    const std::uint64_t limit = in_.routes_available[depot];
    if (limit != NO_LIMIT && used_[depot] >= limit) continue;
    const std::uint64_t node = in_.depots[depot];
    const std::size_t k = R.stops();
    Shape s;
    s.travel = R.travel - p_.c(R.depot_node, R.nodes[1]) - p_.c(R.nodes[k], R.depot_node) + p_.c(node, R.nodes[1]) +
               p_.c(R.nodes[k], node);
    s.load = R.load;
    s.stops = k;
    // Leaving frees one route at r's depot and adds one at the new depot, both priced through
    // excess.
    const double counts = excess(depot, used_[depot] + 1) - excess(depot, used_[depot]) +
                          excess(R.depot, used_[R.depot] - 1) - excess(R.depot, used_[R.depot]);
    if (!(base_cost(s.travel, s.load, k) + counts - R.cost < -1e-9)) continue;
    s.segment = join(visit(node), R.stops_from[1]);
    s.segment = join(s.segment, visit(node));
    const double d = full_cost(s) + counts - R.cost;
    if (improves(d)) {
      // The route's stops move to an empty route of the other depot.
      const std::size_t b = empty_route_of(depot);
      // place never changes a route's depot, so route r is emptied and its stops are written to b.
      // R is not read after empty_route_of, since growing routes_ can move it.
      next_a_.clear();
      next_b_.assign(routes_[r].nodes.begin() + 1, routes_[r].nodes.end() - 1);
      apply(WindowedMove::depot, d, r, b);
      return true;
    }
  }
  return false;
}

}  // namespace larkspur
