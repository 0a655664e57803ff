// The local search's state for one call and its move families. Private to
// the local search's sources; everyone else calls improve_solution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "rng.hpp"
#include "route_search/either.hpp"
#include "route_search/local_search.hpp"
#include "route_search/solution.hpp"
#include "route_search/workspace.hpp"

// The moves priced with every neighbour, and the route cost they are priced
// by, are compiled into the scan of one unit, whatever the compiler would
// judge of their size.
#if defined(__GNUC__)
#define LARKSPUR_PRICED_INLINE __attribute__((always_inline)) inline
#else
#define LARKSPUR_PRICED_INLINE inline
#endif

namespace larkspur {

// The place of the lowest set bit of a nonzero word.
inline std::size_t lowest_bit(std::uint64_t word) {
#if defined(__GNUC__)
  return static_cast<std::size_t>(__builtin_ctzll(word));
#else
  std::size_t k = 0;
  while ((word & 1) == 0) {
    word >>= 1;
    ++k;
  }
  return k;
#endif
}

// Unit u at its place in its route, with what every move of u out of that
// route reads.
struct UnitAt {
  std::uint64_t u = 0;
  std::size_t route = 0;          // its route
  std::size_t position = 0;       // its place in the route
  std::size_t stops = 0;          // the route's length
  std::size_t depot = 0;          // the route's depot index
  std::uint64_t depot_node = 0;   // and node
  std::uint64_t prev = 0;         // the node before u (the depot at the start)
  std::uint64_t next = 0;         // the node after u (the depot at the end)
  double old_cost = 0.0;          // the route's cost when the pass started
  double span = 0.0;              // c(prev, next), the arc that closes u's gap
  const double* row = nullptr;    // the matrix row of u
  double gain = 0.0;              // travel saved by taking u out
  double without = 0.0;           // the route's cost without u
};

// Neighbour v of u at its place in another route.
struct NeighbourAt {
  std::uint64_t v = 0;
  std::size_t route = 0;
  std::size_t position = 0;
  std::size_t stops = 0;
  std::uint64_t depot_node = 0;
  std::uint64_t prev = 0;
  std::uint64_t next = 0;
  double old_cost = 0.0;
  double threshold = 0.0;  // both routes' costs now, less the tolerance
  const double* row = nullptr;  // the matrix row of v
};

// The local search of one call: the solution, the instance, the weights and
// the reusable buffers.
class LocalSearch {
 public:
  LocalSearch(const VrpInstance& instance, Solution& solution, const PenaltyWeights& weights, SearchWorkspace& ws)
      : in_(instance), s_(solution), w_(weights), ws_(ws),
        rises_(weights.load >= 0 && weights.duration >= 0 && weights.stops >= 0),
        plain_(!(instance.max_length < std::numeric_limits<double>::infinity()) && instance.max_stops == NO_LIMIT),
        fixed_cost_(instance.fixed_cost), capacity_(instance.capacity), load_weight_(weights.load) {}

  void run(EngineRng& rng);

 private:
  double c(std::uint64_t i, std::uint64_t j) const { return in_.c(i, j); }
  // A hint that *p is read soon; no effect on any value.
  static void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
  }
  // c(y, x) given the row of x: from that row when the matrix mirrors (the
  // same value to the last bit), so that one unit's moves read few rows.
  double into(const double* row_x, std::uint64_t x, std::uint64_t y) const {
    return in_.mirrored ? row_x[y] : c(y, x);
  }

  // Route r changed: fresh cache, new version, no longer settled.
  void touched(std::size_t r) {
    refresh_route(s_, in_, r);
    ws_.version[r] = next_version();
    ws_.settled[r] = 0;
    if (ws_.keep_scanning) ws_.changed.push_back(static_cast<std::uint32_t>(r));
  }

  // Position map and summary of route r's stops.
  void map_route(std::size_t r);

  // remove_empty_routes, carrying the per-route side data along.
  void drop_empty_routes();

  // The route count of depot d changed. Only limited depots price it.
  void counted(std::size_t d) {
    if (in_.routes_available[d] != NO_LIMIT) counts_changed_ = next_version();
  }

  // A new version. Kept insertion places hold the low 32 bits of their
  // route's version: none is ever given whose low bits are 0, and when
  // they wrap every kept place is dropped, so no stale entry can match.
  std::uint64_t next_version() {
    if (static_cast<std::uint32_t>(++ws_.last_version) == 0) {
      for (SearchWorkspace::Insertions& e : ws_.insertions) e.version = 0;
      ++ws_.last_version;
    }
    return ws_.last_version;
  }

  // Observer hooks; a null check when nobody watches.
  void before(MoveKind kind, double change, std::size_t a, std::size_t b) {
    if (ws_.observer == nullptr) return;
    report_ = MoveReport{kind, change, a, b};
    if (ws_.observer->before) ws_.observer->before(ws_.observer->context, report_, s_);
  }
  void after() {
    if (ws_.observer != nullptr && ws_.observer->after) ws_.observer->after(ws_.observer->context, report_, s_);
  }

  std::uint64_t depot_node(std::size_t r) const { return in_.depots[s_.route_depot[r]]; }

  LARKSPUR_PRICED_INLINE double rcost(double travel, double load, double service, std::uint64_t stops) const {
    if (plain_) {
      // route_cost's sums, without the terms that cannot apply. Both sums
      // are formed and one is picked: whether a route is over capacity
      // follows no pattern a branch could learn.
      const double cost = fixed_cost_ + travel;
      const double over = cost + load_weight_ * (load - capacity_);
      return either_less(capacity_, load, over, cost);
    }
    return route_cost(in_, w_, travel, load, service, stops);
  }
  double cost_of(std::size_t r) const {
    const RouteCache& k = s_.caches[r];
    return rcost(k.travel, k.load, k.service, s_.routes[r].size());
  }
  double excess(std::size_t d, std::uint64_t routes) const {
    const std::uint64_t limit = in_.routes_available[d];
    return routes > limit ? w_.depot * static_cast<double>(routes - limit) : 0.0;
  }

  void insert_at(Route& route, std::size_t position, std::uint64_t x) {
    route.insert(route.begin() + static_cast<std::ptrdiff_t>(position), x);
  }
  void erase_at(Route& route, std::size_t position) {
    route.erase(route.begin() + static_cast<std::ptrdiff_t>(position));
  }

  // ---- moves inside one route (moves_in_route.cpp) ----

  // 2-opt reversals inside route r; true when the route changed.
  bool two_opt(std::size_t r);
  // Moves of segments of 1 to 3 stops to another place of route r, forward
  // or reversed; true when the route changed.
  bool segment_moves(std::size_t r);
  // The failed sweeps of segment moves the arcs of route s (depot d) were
  // in, into ws_.arc_sweep, with the sweep most of them were in and the
  // arcs that were not in it; and the record of route s as one.
  std::uint64_t arc_sweeps(const Route& s, std::uint64_t d);
  void record_sweep(const Route& s, std::uint64_t d);
  // Likewise for the 2-opt scans of a symmetric instance, into
  // ws_.arc_scan and ws_.arc_scan_place (arcs `from` to `to`).
  void scan_arcs(const Route& s, std::uint64_t d, std::size_t from, std::size_t to);
  void record_scan(const Route& s, std::uint64_t d);
  // Moves s[i .. i+g-1] to insertion place t of the route without it.
  void place_segment(Route& s, std::size_t i, std::size_t g, std::size_t t, bool reversed);

  // ---- depot change (move_depot.cpp) ----

  // Moves route r to the depot that lowers its cost most; true when moved.
  bool reassign_depot(std::size_t r);

  // ---- moves of one unit into or with another route ----

  // The first improving move of unit u into or with another route (or a
  // swap inside its own); applies it and returns true, else false.
  bool move_between_routes(std::uint64_t u);

  // Relocations (moves_relocate.hpp). A: u alone in a new route at the depot
  // that suits it best. C: u as the first stop of another route; with
  // `partial`, only in routes changed after version `clean`. D1, D2: u just
  // after or just before v.
  bool new_route(const UnitAt& at);
  bool insert_first(const UnitAt& at, bool partial, std::uint64_t clean);
  bool insert_after(const UnitAt& at, const NeighbourAt& nb);
  bool insert_before(const UnitAt& at, const NeighbourAt& nb);

  // Exchanges (moves_exchange.hpp). B: u and a neighbour in the same route
  // swap places. D3: u and v swap places. D4: the tails after u and after v
  // swap routes.
  bool swap_in_route(const UnitAt& at);
  bool swap_pair(const UnitAt& at, const NeighbourAt& nb);
  bool exchange_tails(const UnitAt& at, const NeighbourAt& nb);

  // The thorough search's wider neighbourhood, tried with each neighbour
  // in place of swap-star: moves of two consecutive units (moves_chain.hpp) and
  // the reversing tail exchange (moves_two_opt_star.hpp).
  bool relocate_pair(const UnitAt& at, const NeighbourAt& nb);
  bool swap_pairs(const UnitAt& at, const NeighbourAt& nb);
  bool exchange_tails_reversed(const UnitAt& at, const NeighbourAt& nb);

  // Swap-star over neighbouring routes (swap_star_routes.hpp), after each
  // pass of the thorough search: true when a move was applied.
  bool swap_star_routes();
  bool swap_star_pair(std::size_t A, std::size_t B);
  UnitAt unit_at(std::size_t route, std::size_t position) const;

  // Swap-star (swap_star.hpp; its insertion cache in insertion_cache.cpp).
  // D5: u and v swap routes, each at its cheapest place in the other route.
  bool swap_star(const UnitAt& at, const NeighbourAt& nb);
  // The first cheapest place for x in route r with its stop at `skip` taken
  // out, from the route's three cheapest places for x (at most two of them
  // disappear with the stop) and the new place that bridges the gap between
  // prev and next (span = c(prev, next)). Same values and the same
  // first-place rule as a scan of the shortened route.
  InsertionPoint cheapest_without(std::size_t r, std::size_t skip, std::uint64_t x, std::uint64_t prev,
                                  std::uint64_t next, double span);
  // The same by a scan of the shortened route.
  InsertionPoint scan_without(std::size_t r, std::size_t skip, std::uint64_t x, std::uint64_t prev,
                              std::uint64_t next, double span);
  // Route r's three cheapest places for x, into e, with r's version.
  void keep_insertions(SearchWorkspace::Insertions& e, std::size_t r, std::uint64_t x, std::uint32_t version);
  // Whether ws_.least_added holds the least added travel of any insertion
  // on this instance; taken on the call that makes it worth its cost.
  bool insertion_floor() {
    return (ws_.floor_ready && ws_.floor_instance == &in_) || take_insertion_floor();
  }
  bool take_insertion_floor();
  // A slot of kept places for route r, lent from the pool (its number + 1).
  std::uint32_t lend_slot(std::size_t r);

  MoveReport report_;
  std::uint64_t call_start_ = 0;      // versions up to this belong to earlier calls
  std::uint64_t counts_changed_ = 0;  // version at the last change of routes_per_depot

  const VrpInstance& in_;
  Solution& s_;
  const PenaltyWeights& w_;
  SearchWorkspace& ws_;
  // Whether a route's cost never falls as its travel grows (no negative
  // weight), so that a lower travel bounds its cost from below.
  bool rises_;
  // Whether no duration or stop limit is set: a route's cost is then its
  // fixed cost, travel and weighted excess load alone (an infinite
  // duration limit is never exceeded, not even by an infinite duration).
  bool plain_;
  double fixed_cost_, capacity_, load_weight_;
};

}  // namespace larkspur
